# DN parsing, the DN utilities built on it, and the DN partition hash.
velorn_ldap_part(velorn_dn
  ${CMAKE_CURRENT_LIST_DIR}/ldap_dn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_dnhash.cpp)
target_link_libraries(velorn_dn PUBLIC velorn_common)
