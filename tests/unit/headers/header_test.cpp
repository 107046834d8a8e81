// The public headers must compile as C++ too.
#include <ldap.h>
#include <lber.h>
int header_test_cpp() { return LDAP_SUCCESS; }
