/* session_demo.c - creates a session, sets and reads options, and prints
 * the library version and a few error texts.
 *
 * Built with the project (build-dir/examples/session_demo); run it as
 *   session_demo [host]
 * It only creates the session: nothing is sent, so no server is needed. */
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

    /* The release comes from the header this program was compiled with,
     * the date from this build; ldap_version() gives the interface's
     * version numbers. */
    rc = ldap_version(&ver);
    printf("VelornLDAP %s, library version %d (SDK %d.%02d), this program built %s\n",
           LDAP_VENDOR_VERSION_STRING, rc, ver.sdk_version / 100, ver.sdk_version % 100, __DATE__);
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
