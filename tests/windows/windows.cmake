# The checks of the Windows build, included from the top-level CMakeLists.txt
# after tests/. Read once: tests/CMakeLists.txt may include it first, at its
# end, so that the Windows test below is made in the directory whose test
# settings (the Wine runner) it should share.
include_guard(GLOBAL)
#
# Windows build: the trust rule for loaded code and configuration and the
# logon domain from netapi32, a unit test like the others (run under Wine).
#
# Linux build: the export table of each Windows DLL against the matching
# shared object. Give a Windows build directory with
# -DVELORN_WINDOWS_BUILD_DIR=...; without one the comparisons are skipped
# (and say so). The check itself is proven on a planted difference.
if(WIN32)
  # Registered like every other unit test of the Windows build.
  velorn_unit_test(test_trust_win ${CMAKE_CURRENT_LIST_DIR}/test_trust_win.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/test_logon_win.cpp LABELS unit)
  target_link_libraries(test_trust_win PRIVATE advapi32)
else()
  set(VELORN_WINDOWS_BUILD_DIR "" CACHE PATH "A Windows build of this tree, for the export-table check")
  set(_pairs
    "velornldap:libraries/libvelornldap.dll"
    "velornldapdbg:platform/debug/libvelornldapdbg.dll"
    "zepldapiconv:platform/iconv/libzepldapiconv.dll")
  foreach(p IN LISTS _pairs)
    string(REPLACE ":" ";" p "${p}")
    list(GET p 0 _target)
    list(GET p 1 _dll)
    set(_where "${VELORN_WINDOWS_BUILD_DIR}")
    if(NOT _where)
      set(_where "${PROJECT_BINARY_DIR}/no-windows-build")
    endif()
    add_test(NAME windows_exports_${_target}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh --skip-missing $<TARGET_FILE:${_target}> ${_where}/${_dll})
    set_tests_properties(windows_exports_${_target} PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
  endforeach()
  add_test(NAME windows_exports_selftest COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_exports_selftest.sh)
  set_tests_properties(windows_exports_selftest PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
endif()
