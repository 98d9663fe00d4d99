# Which units build for which host. A unit named "<name>_windows.cpp" builds for Windows only,
# "<name>_posix.cpp" for macOS and Linux only; so do the units listed below, which are host
# code under a plain name (the Windows counterpart of a POSIX unit, where there is one, is a
# unit of its own). The same rules pick the tests ("<name>_windows_test.cpp",
# "<name>_posix_test.cpp").
set(TESS_POSIX_UNITS
    src/platform/process.cpp          # process_windows.cpp
    src/platform/host.cpp             # host_windows.cpp
    src/platform/digest_openssl.cpp   # digest_windows.cpp
    src/platform/volume_host.cpp      # the macOS and Linux hosts' view of the machine
    src/platform/mac_host.cpp         # macOS: diskutil, osascript, libplist
    src/platform/linux_host.cpp
    tests/platform/process_test.cpp   # process_windows_test.cpp
    tests/platform/volume_host_test.cpp
    tests/platform/mac_host_test.cpp
    tests/platform/linux_host_test.cpp)
set(TESS_WINDOWS_UNITS
    src/platform/windows_host.cpp
    tests/platform/windows_host_test.cpp)

# FIXME: tests that do not build for Windows yet, as patterns of their paths: the test
# support starts the server and its tools with POSIX calls, and the tests below need it. The
# Windows build leaves them out until this list is empty; a source unit listed here would
# leave out the program itself.
set(TESS_WINDOWS_PENDING
    "^tests/(psp|server|support)/"
    "^tests/platform/(fs|path_text|file|folder)_test\\.cpp$")

# tess_host_sources(<list variable>): removes from the list the files that do not build for
# this host.
function(tess_host_sources var)
  set(kept)
  foreach(file ${${var}})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    if(WIN32)
      if(rel MATCHES "_posix(_test)?\\.cpp$" OR rel IN_LIST TESS_POSIX_UNITS)
        continue()
      endif()
      set(pending FALSE)
      foreach(pattern ${TESS_WINDOWS_PENDING})
        if(rel MATCHES "${pattern}")
          set(pending TRUE)
        endif()
      endforeach()
      if(pending)
        continue()
      endif()
    elseif(rel MATCHES "_windows(_test)?\\.cpp$" OR rel IN_LIST TESS_WINDOWS_UNITS)
      continue()
    endif()
    list(APPEND kept ${file})
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
