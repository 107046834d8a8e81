# Code-page translation: process-wide state, converters and the Unicode route.
velorn_part(velorn_xlate
  ${CMAKE_CURRENT_LIST_DIR}/ldap_charset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_xlate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_uconvert.cpp)
target_link_libraries(velorn_xlate PUBLIC velorn_common velorn_registry zepldapiconv)
