# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread model, whose
# libstdc++ has std::thread, std::jthread and std::stop_token):
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# `scripts/deps --windows` installs the compiler, Wine and the libraries that Debian has no
# Windows build of (PCRE2, GoogleTest) into TESS_WINDOWS_DEPS. Everything links statically,
# so the executables need no DLL beside them but Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESS_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESS_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESS_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TESS_MINGW_TRIPLET}-windres)

# Where scripts/deps --windows installs what it builds: the same default in both places.
if(DEFINED ENV{TESS_WINDOWS_DEPS})
  set(TESS_WINDOWS_DEPS_DEFAULT "$ENV{TESS_WINDOWS_DEPS}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(TESS_WINDOWS_DEPS_DEFAULT "$ENV{XDG_CACHE_HOME}/tessarine/${TESS_MINGW_TRIPLET}")
else()
  set(TESS_WINDOWS_DEPS_DEFAULT "$ENV{HOME}/.cache/tessarine/${TESS_MINGW_TRIPLET}")
endif()
set(TESS_WINDOWS_DEPS "${TESS_WINDOWS_DEPS_DEFAULT}" CACHE PATH
    "Libraries built for Windows by scripts/deps --windows")

# Headers and libraries come only from the MinGW tree and TESS_WINDOWS_DEPS, never from the
# build machine's /usr/include and /usr/lib. (Boost's headers are reached through a folder
# of their own; see CMakeLists.txt.)
set(CMAKE_FIND_ROOT_PATH /usr/${TESS_MINGW_TRIPLET} "${TESS_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${TESS_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ZLIB_USE_STATIC_LIBS ON)

# libstdc++, libgcc and winpthreads go into each executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and test discovery run the executables under Wine (see cmake/wine-run).
# A Wine prefix of the build folder's own unless WINEPREFIX is set.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;--prefix;${CMAKE_BINARY_DIR}/wine")
