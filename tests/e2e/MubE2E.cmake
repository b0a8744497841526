# mub_add_e2e(NAME SCRIPT [TIMEOUT SECONDS] [COST SECONDS] [LABELS NAMES...]
#             [LOCKS NAMES...] [ARGS ARGUMENTS...]):
# one end-to-end test, a Python script (Debian's /usr/bin/python3, standard
# library only) that runs the real programs under Wine and drives them
# through bin/uidriver.exe with tests/e2e/harness.py. ARGS go to the script
# after --bin-dir (unittest's test names, the script's own options). COST is
# about how long the suite runs here: ctest starts the costliest first, so
# that a long suite does not begin last (after a run, ctest goes by the
# times it measured). LABELS come after the label e2e (docs/testing.md).
# Include this file from any folder that adds such tests;
# tests/e2e/CMakeLists.txt does.
#
# Every such test runs in a Wine session of its own (scripts/wine-session.sh:
# a copy of the template prefix, its own wineserver, X display and virtual
# desktop), with its work folders under e2e-work/NAME: the tool is
# single-instance per session, focus and foreground are per desktop, and COM
# port mappings per prefix, so the tests run side by side. LOCKS names
# resources that a test still shares with others.
include_guard(GLOBAL)

set(MUB_PYTHON /usr/bin/python3 CACHE FILEPATH "Python for the end-to-end tests")

function(mub_add_e2e name script)
  cmake_parse_arguments(E "" "TIMEOUT;COST" "LABELS;LOCKS;ARGS" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 300)
  endif()
  set(labels e2e ${E_LABELS})
  add_test(NAME ${name}
           COMMAND /bin/bash ${CMAKE_SOURCE_DIR}/scripts/wine-session.sh
                   ${CMAKE_BINARY_DIR}/wine-sessions/${name}
                   ${MUB_PYTHON} ${script} --bin-dir ${CMAKE_BINARY_DIR}/bin ${E_ARGS}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${E_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/e2e;PYTHONDONTWRITEBYTECODE=1;MUB_E2E_WORK=${CMAKE_BINARY_DIR}/e2e-work/${name}"
    LABELS "${labels}")
  if(E_COST)
    set_tests_properties(${name} PROPERTIES COST ${E_COST})
  endif()
  if(E_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${E_LOCKS}")
  endif()
endfunction()
