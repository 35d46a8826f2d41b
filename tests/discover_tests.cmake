# Run after a test executable is built: lists its tests and writes the ctest tests that run them.
#
# Under the sanitizers, starting a test process costs about as much as most tests take, so each
# gtest suite runs in one process. A parameterized test runs alone: that is how the long crash
# sweeps are dealt into shards, which must run side by side, and they start first.
#
# Expects TEST_EXECUTABLE, TEST_PREFIX (put before every test name), WORKING_DIRECTORY (where the
# tests run), CTEST_FILE (written) and TIMEOUT (seconds, for each ctest test).

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
endif()

# Parameter values are printed as comments after the names; they may hold any character.
string(REGEX REPLACE "  #[^\n]*" "" output "${output}")
string(REPLACE ";" "" output "${output}")
string(REPLACE "\n" ";" lines "${output}")

set(script "")
set(count 0)

function(add_ctest name filter cost)
  string(APPEND script "add_test([==[${TEST_PREFIX}${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${TEST_PREFIX}${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${cost}")
  string(APPEND script " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
  string(APPEND script " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

# Flushes the suite read so far: one test for the whole suite, or one per parameterized test.
macro(flush_suite)
  if(suite AND suite_tests)
    list(LENGTH suite_tests suite_count)
    math(EXPR count "${count} + ${suite_count}")
    if(parameterized)
      foreach(test IN LISTS suite_tests)
        add_ctest("${suite}.${test}" "${suite}.${test}" 1000)
      endforeach()
    else()
      add_ctest("${suite}" "${suite}.*" ${suite_count})
    endif()
  endif()
  set(suite_tests "")
  set(parameterized FALSE)
endmacro()

set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)")
    list(APPEND suite_tests "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_1 MATCHES "/")
      set(parameterized TRUE)
    endif()
  elseif(line MATCHES "^([^ ]+)\\.$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
  endif()
endforeach()
flush_suite()

if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} listed no tests:\n${output}")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
