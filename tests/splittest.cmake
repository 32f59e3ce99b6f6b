# Run once a test executable is built (cmake -P): lists its functions, or their data rows, and
# writes one CTest entry for each into OUT, so that ctest -j runs the parts of a long test side by
# side. Every function the executable has gets an entry, whatever is added later.
#   EXE; PARAMS, a file that sets NAME, MODE (FUNCTIONS or ROWS), OUT, TIMEOUT, ENV (the
#   environment's list), RUNTIME (the test's runtime folder) and FIXTURES (the fixtures each entry
#   requires)
cmake_minimum_required(VERSION 3.16) # the policies of the project, IN_LIST among them
include(${PARAMS})
set(env "${ENV}")
if(MODE STREQUAL "ROWS")
  set(listing -datatags)
else()
  set(listing -functions)
endif()
# Qt Test lists and ends with exit(), past the test object's destructor: what its members made in
# the temporary folder stays. A folder of the listing's own, removed after it, takes that.
set(scratch "${OUT}.tmp")
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${scratch}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=${RUNTIME}
                        TMPDIR=${scratch} ASAN_OPTIONS=detect_leaks=0
                        ${EXE} ${listing}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${scratch}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} ${listing} failed (${rc})")
endif()
string(REPLACE ";" "\\;" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(entries "")
set(runtimes "")
set(index 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(MODE STREQUAL "ROWS")
    # "Class function row", the row with spaces of its own
    if(NOT line MATCHES "^[^ ]+ ([^ ]+)( (.*))?$")
      message(FATAL_ERROR "unexpected line from ${EXE} -datatags: ${line}")
    endif()
    set(function "${CMAKE_MATCH_1}")
    set(row "${CMAKE_MATCH_3}")
  else()
    string(REGEX REPLACE "\\(\\)$" "" function "${line}")
    set(row "")
  endif()
  if(row STREQUAL "")
    set(arg "${function}")
    set(entry "${NAME}/${function}")
  else()
    set(arg "${function}:${row}")
    set(entry "${NAME}/${function}/${row}")
  endif()
  # Each entry its own runtime folder: entries of one test run side by side.
  math(EXPR index "${index} + 1")
  set(runtime "${RUNTIME}/${index}")
  file(MAKE_DIRECTORY "${runtime}")
  list(APPEND runtimes "${runtime}")
  set(entry_env "${env}")
  list(FILTER entry_env EXCLUDE REGEX "^XDG_RUNTIME_DIR=")
  list(APPEND entry_env "XDG_RUNTIME_DIR=${runtime}")
  string(APPEND entries "add_test([==[${entry}]==] [==[${EXE}]==] [==[${arg}]==])\n")
  string(APPEND entries "set_tests_properties([==[${entry}]==] PROPERTIES TIMEOUT ${TIMEOUT} "
                        "ENVIRONMENT [==[${entry_env}]==] FIXTURES_REQUIRED [==[${FIXTURES}]==])\n")
endforeach()
# Private, as Qt wants a runtime folder (see orvik_test).
if(runtimes)
  execute_process(COMMAND chmod 0700 ${runtimes})
endif()
file(WRITE "${OUT}" "${entries}")
