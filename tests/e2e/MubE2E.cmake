# mub_add_e2e(NAME SCRIPT [TIMEOUT SECONDS] [LOCKS NAMES...]): one end-to-end test, a Python
# script (Debian's /usr/bin/python3, standard library only) that runs the
# real programs under Wine and drives them through bin/uidriver.exe with
# tests/e2e/harness.py. Include this file from any folder that adds such
# tests; tests/e2e/CMakeLists.txt does.
#
# Every such test holds the lock app_window: the tool is single-instance,
# and all of them share one virtual desktop, whose focus and foreground
# window a parallel test would disturb. LOCKS adds more: com_ports for a
# test that changes the prefix's COM ports, as the serial tests do.
include_guard(GLOBAL)

set(MUB_PYTHON /usr/bin/python3 CACHE FILEPATH "Python for the end-to-end tests")

function(mub_add_e2e name script)
  cmake_parse_arguments(E "" "TIMEOUT" "LOCKS" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 300)
  endif()
  set(locks app_window ${E_LOCKS})
  add_test(NAME ${name}
           COMMAND ${MUB_PYTHON} ${script} --bin-dir ${CMAKE_BINARY_DIR}/bin
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES
    RESOURCE_LOCK "${locks}"
    TIMEOUT ${E_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/e2e;PYTHONDONTWRITEBYTECODE=1")
endfunction()
