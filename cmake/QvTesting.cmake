# qv_test(name SOURCES ... DEPS ... [THREADED_FILTER pattern] [TIMEOUT seconds])
# One GoogleTest executable per subsystem, registered with CTest as one test.
# THREADED_FILTER registers a second CTest entry with the label "threaded" that runs only
# the matching cases; the ThreadSanitizer pass of scripts/test runs exactly those.
function(qv_test name)
  cmake_parse_arguments(ARG "" "THREADED_FILTER;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNING_FLAGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "unit")
  if(ARG_THREADED_FILTER)
    add_test(NAME ${name}_threaded COMMAND ${name} --gtest_filter=${ARG_THREADED_FILTER})
    set_tests_properties(${name}_threaded PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "threaded")
  endif()
endfunction()

find_package(Threads REQUIRED)
