/* session_demo.c - creates a session, sets and reads options, and prints
 * the library version and a few error texts. */
#include <stdio.h>
#include <ldap.h>

int main(int argc, char **argv)
{
    const char *host = argc > 1 ? argv[1] : "localhost";
    LDAPVersion ver;
    int rc;
    LDAP *ld;
    int version = LDAP_VERSION3, sizelimit = 100, value = 0;
    int codes[] = { LDAP_SUCCESS, LDAP_NO_SUCH_OBJECT, LDAP_INVALID_CREDENTIALS,
                    LDAP_SERVER_DOWN, LDAP_PARAM_ERROR };
    unsigned i;

    rc = ldap_version(&ver);
    printf("library version %d (SDK %d.%02d, built %s)\n", rc, ver.sdk_version / 100,
           ver.sdk_version % 100, ver.build_date);
    ld = ldap_init(host, 0);
    if (ld == NULL) {
        fprintf(stderr, "ldap_init(%s) failed\n", host);
        return 1;
    }
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &sizelimit) != LDAP_SUCCESS) {
        ldap_perror(ld, "ldap_set_option");
        ldap_unbind(ld);
        return 1;
    }
    ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &value);
    printf("protocol version %d\n", value);
    ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &value);
    printf("size limit %d\n", value);
    ldap_get_option(ld, LDAP_OPT_REFERRALS, &value);
    printf("chase referrals %s\n", value ? "on" : "off");
    for (i = 0; i < sizeof codes / sizeof codes[0]; i++)
        printf("error %d: %s\n", codes[i], ldap_err2string(codes[i]));
    version = 4;
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_SUCCESS)
        ldap_perror(ld, "setting protocol version 4");
    return ldap_unbind(ld) == LDAP_SUCCESS ? 0 : 1;
}
