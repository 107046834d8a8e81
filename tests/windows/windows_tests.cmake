# The tests of the Windows cross build, run under Wine by CTest.
#
# Every test binary is one CTest test (Wine's start costs up to a second,
# discovering each GoogleTest case would start it once per case), with the
# binary's labels plus "wine". The programs run through wine_run.sh in a
# private prefix inside the build tree. Binaries and cases that cannot run
# under Windows are listed with their reason in excluded.cmake; the list is
# printed at configure time.
#
# Integration tests (binaries linking velorn_slapd_fixture) require the
# fixture wine_slapd: slapd runs on the Linux side, started and stopped by
# tests/windows/slapd_fixture.sh, and its facts files reach the Windows
# programs through the environment.

set(VELORN_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
set(VELORN_WINE_SLAPD_STATE ${PROJECT_BINARY_DIR}/wine-slapd)
# The referral tests ask for this many entries on instance 2 of the pair.
set(VELORN_WINE_PAIR_BULK 2000)
# A whole binary per test: its limit is the sum of its cases' limits.
set(VELORN_WINE_TEST_TIMEOUT 900 CACHE STRING "Time limit of one Windows test binary under Wine (seconds)")
set(CMAKE_CROSSCOMPILING_EMULATOR bash ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh ${VELORN_WINE_PREFIX})

# velorn_windows_skip(<binary> <reason>): the binary is not built for Windows.
function(velorn_windows_skip binary reason)
  set_property(GLOBAL APPEND PROPERTY VELORN_WINDOWS_SKIPPED ${binary})
  set_property(GLOBAL PROPERTY VELORN_WINDOWS_SKIP_REASON_${binary} "${reason}")
endfunction()

# velorn_windows_skip_cases(<binary> <gtest pattern> <reason>): the binary
# runs without the cases the pattern (a GoogleTest filter, ':' between
# patterns) matches.
function(velorn_windows_skip_cases binary pattern reason)
  set_property(GLOBAL APPEND PROPERTY VELORN_WINDOWS_CASES_${binary} "${pattern}")
  set_property(GLOBAL APPEND PROPERTY VELORN_WINDOWS_CASE_BINARIES ${binary})
  set_property(GLOBAL APPEND PROPERTY VELORN_WINDOWS_CASE_LINES "${binary}: ${pattern}: ${reason}")
endfunction()

# velorn_windows_skip_sources(<binary> <source> <reason>): the binary is
# built without that source file (and the cases it holds).
function(velorn_windows_skip_sources binary source reason)
  set_property(GLOBAL APPEND PROPERTY VELORN_WINDOWS_SOURCES_${binary} ${source})
  set_property(GLOBAL APPEND PROPERTY VELORN_WINDOWS_CASE_BINARIES ${binary})
  set_property(GLOBAL APPEND PROPERTY VELORN_WINDOWS_CASE_LINES "${binary}: ${source}: ${reason}")
endfunction()

# velorn_windows_skip_group(<what> <reason>): tests that are not GoogleTest
# binaries (corpus replays, scripts) and stay in the Linux build.
function(velorn_windows_skip_group what reason)
  set_property(GLOBAL APPEND PROPERTY VELORN_WINDOWS_GROUP_LINES "${what}: ${reason}")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/excluded.cmake)

# True in <out> when <binary> is listed as not built.
function(velorn_windows_skipped binary out)
  get_property(_skipped GLOBAL PROPERTY VELORN_WINDOWS_SKIPPED)
  if(binary IN_LIST _skipped)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Registers <binary> as one CTest test with <labels>; called at the end of
# the directory that made it, when its links are known.
function(velorn_windows_add_test binary labels)
  get_property(_cases GLOBAL PROPERTY VELORN_WINDOWS_CASES_${binary})
  set(_args)
  if(_cases)
    list(JOIN _cases ":" _filter)
    set(_args "--gtest_filter=-${_filter}")
  endif()
  add_test(NAME ${binary} COMMAND ${binary} ${_args})
  set(_labels ${labels} wine)
  set_tests_properties(${binary} PROPERTIES LABELS "${_labels}" TIMEOUT ${VELORN_WINE_TEST_TIMEOUT})
  # The library's own DLLs (trace and code pages) stay in their build
  # directories; the runner points Wine at them.
  set(_env "VELORN_WINE_DLL_DIRS=$<TARGET_FILE_DIR:velornldapdbg>:$<TARGET_FILE_DIR:zepldapiconv>")
  get_target_property(_links ${binary} LINK_LIBRARIES)
  if("velorn_slapd_fixture" IN_LIST _links)
    set_tests_properties(${binary} PROPERTIES FIXTURES_REQUIRED wine_slapd)
    set_property(GLOBAL APPEND PROPERTY VELORN_WINDOWS_SLAPD_USERS ${binary})
    list(APPEND _env "VELORN_SLAPD_ENV=${VELORN_WINE_SLAPD_STATE}/${binary}/slapd.env"
                     "VELORN_SLAPD_PAIR_ONE_ENV=${VELORN_WINE_SLAPD_STATE}/pair-one.env"
                     "VELORN_SLAPD_PAIR_TWO_ENV=${VELORN_WINE_SLAPD_STATE}/pair-two.env")
  endif()
  set_tests_properties(${binary} PROPERTIES ENVIRONMENT "${_env}")
  set_property(GLOBAL APPEND PROPERTY VELORN_WINDOWS_TESTS ${binary})
endfunction()

# The fixture: one instance per integration binary (as on Linux, where each
# binary starts its own) and the referral pair. Made once every directory
# has registered its tests.
function(velorn_windows_slapd_fixture)
  get_property(_users GLOBAL PROPERTY VELORN_WINDOWS_SLAPD_USERS)
  if(NOT _users)
    return()
  endif()
  add_test(NAME wine_slapd_start COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/slapd_fixture.sh start
           ${VELORN_WINE_SLAPD_STATE} ${VELORN_WINE_PAIR_BULK} ${_users})
  add_test(NAME wine_slapd_stop COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/slapd_fixture.sh stop
           ${VELORN_WINE_SLAPD_STATE})
  set_tests_properties(wine_slapd_start PROPERTIES FIXTURES_SETUP wine_slapd LABELS "integration;wine" TIMEOUT 120)
  set_tests_properties(wine_slapd_stop PROPERTIES FIXTURES_CLEANUP wine_slapd LABELS "integration;wine" TIMEOUT 60)
endfunction()

# Prints what the Windows build leaves out, and fails on list entries that
# name no test binary (a renamed test must not leave a stale reason).
function(velorn_windows_report)
  velorn_windows_slapd_fixture()
  get_property(_skipped GLOBAL PROPERTY VELORN_WINDOWS_SKIPPED)
  get_property(_tests GLOBAL PROPERTY VELORN_WINDOWS_TESTS)
  get_property(_case_binaries GLOBAL PROPERTY VELORN_WINDOWS_CASE_BINARIES)
  file(GLOB_RECURSE _lists ${PROJECT_SOURCE_DIR}/tests/*/CMakeLists.txt)
  set(_all_text "")
  foreach(f IN LISTS _lists)
    file(READ ${f} _t)
    string(APPEND _all_text "${_t}")
  endforeach()
  list(LENGTH _tests _ntests)
  list(LENGTH _skipped _nskipped)
  message(STATUS "Windows tests under Wine: ${_ntests} binaries; not built for Windows: ${_nskipped}")
  foreach(b IN LISTS _skipped)
    get_property(_why GLOBAL PROPERTY VELORN_WINDOWS_SKIP_REASON_${b})
    message(STATUS "  not built: ${b}: ${_why}")
    string(REGEX MATCH "[( \n]${b}[ )\n]" _named "${_all_text}")
    if(NOT _named)
      message(FATAL_ERROR "tests/windows/excluded.cmake lists ${b}, which no tests/ CMakeLists.txt names")
    endif()
  endforeach()
  get_property(_groups GLOBAL PROPERTY VELORN_WINDOWS_GROUP_LINES)
  foreach(l IN LISTS _groups)
    message(STATUS "  not built: ${l}")
  endforeach()
  get_property(_lines GLOBAL PROPERTY VELORN_WINDOWS_CASE_LINES)
  foreach(l IN LISTS _lines)
    message(STATUS "  cases left out: ${l}")
  endforeach()
  foreach(b IN LISTS _case_binaries)
    if(NOT b IN_LIST _tests)
      message(FATAL_ERROR "tests/windows/excluded.cmake leaves out cases of ${b}, which is not a Windows test")
    endif()
  endforeach()
endfunction()
