/* The public headers must compile on their own as strict C99. */
#include <ldap.h>
#include <lber.h>
int header_test_c(void) { return LDAP_SUCCESS; }
