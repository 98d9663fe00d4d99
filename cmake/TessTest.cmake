find_package(GTest REQUIRED)
include(GoogleTest)

# tess_test(path/to/unit_test.cpp [TIMEOUT seconds]): one test executable per test file,
# named after the file, linking the library and the shared test support. The tests run with
# the build folder as their working folder, where the executable and its web folder live.
# Each test may take 300 seconds unless TIMEOUT gives it more.
function(tess_test file)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIMEOUT" "")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  get_filename_component(name ${file} NAME_WE)
  add_executable(${name} ${file})
  target_compile_options(${name} PRIVATE ${TESS_WARNINGS})
  target_link_libraries(${name} PRIVATE tess_test_support GTest::gtest_main)
  if(TARGET tessarine)
    add_dependencies(${name} tessarine)
  endif()
  # A cross build lists its tests when ctest runs (under the emulator, in the Wine prefix of
  # that run) rather than when it builds.
  if(CMAKE_CROSSCOMPILING)
    set(discovery_mode PRE_TEST)
  else()
    set(discovery_mode POST_BUILD)
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_TIMEOUT 60
                       DISCOVERY_MODE ${discovery_mode} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
