/* c_api_test.c - a C99 program on the installed interface: it must compile
 * with -std=c99 -Wall -Werror and run against the installed library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ldap.h>
#include <lber.h>

/* Whatever directory the compiler found them in, they must be ours. */
#ifndef VELORN_NOEXCEPT
#error "ldap.h and lber.h are not VelornLDAP's"
#endif

/* Takes the library's C interface through one pass from main: version numbers and error texts,
   session options, the stored error state, URL parsing and sessions made from URL lists. CHECK
   prints a failed condition and counts it in failures, so one run can show several failures, and
   main turns the count into its exit status. The handle ld carries state between steps: options
   are set before they are read back, and the error stored by ldap_set_lderrno is what
   ldap_result2error later reports. */
static int failures = 0;
/* The do/while (0) wrapper makes the macro a single statement, so it takes a semicolon and stays
   whole under an unbraced if. */
#define CHECK(cond) do { if (!(cond)) { fprintf(stderr, "FAILED: %s (line %d)\n", #cond, __LINE__); failures++; } } while (0)

int main(void)
{
    LDAPVersion ver;
    LDAP *ld;
    int value = -1, size = 7;
    char *text = NULL, *matched = NULL;
    struct timeval tv = { 5, 250000 }, *tvp = NULL;

    CHECK(ldap_version(&ver) == 630);
    CHECK(ver.sdk_version == 630);
    CHECK(ldap_version(NULL) == 630);
    CHECK(strcmp(ldap_err2string(LDAP_PARAM_ERROR), "Bad parameter to an ldap routine") == 0);
    CHECK(strcmp(ldap_err2string(0x79), "Unknown error") == 0);

    ld = ldap_init("localhost", 0);
    CHECK(ld != NULL);
    /* The remaining checks need a handle, so a failed ldap_init ends the run at once instead of
       being counted. */
    if (ld == NULL)
        return 1;
    CHECK(ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &value) == LDAP_SUCCESS && value == 3);
    CHECK(ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &size) == LDAP_SUCCESS);
    CHECK(ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &value) == LDAP_SUCCESS && value == 7);
    CHECK(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv) == LDAP_SUCCESS);
    /* The timeout is set from a caller's struct but read back through a pointer the call fills in;
       the caller then releases it with ldap_memfree. */
    CHECK(ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tvp) == LDAP_SUCCESS && tvp != NULL &&
          tvp->tv_sec == 5 && tvp->tv_usec == 250000);
    ldap_memfree(tvp);
    CHECK(ldap_get_option(ld, LDAP_OPT_HOST_NAME, &text) == LDAP_SUCCESS && text != NULL &&
          strcmp(text, "localhost") == 0);
    ldap_memfree(text);
    /* Clears the released pointer, so the later text != NULL check cannot pass on the old value. */
    text = NULL;

    CHECK(ldap_set_lderrno(ld, LDAP_NO_SUCH_OBJECT, "o=x", "gone") == LDAP_SUCCESS);
    CHECK(ldap_get_lderrno(ld, &matched, &text) == LDAP_NO_SUCH_OBJECT);
    CHECK(matched != NULL && strcmp(matched, "o=x") == 0);
    CHECK(text != NULL && strcmp(text, "gone") == 0);
    ldap_memfree(matched);
    ldap_memfree(text);
    CHECK(ldap_result2error(ld, NULL, 0) == LDAP_NO_SUCH_OBJECT);

    {
        LDAPURLDesc *lud = NULL;
        CHECK(ldap_is_ldap_url("<URL:ldaps://h>") == 1);
        /* The brackets are dropped from the host, giving "::1", and %2c decodes to a comma, giving
           the DN "o=a,b". */
        CHECK(ldap_url_parse("ldaps://[::1]:1636/o=a%2cb?cn?sub?(cn=x)", &lud) == LDAP_SUCCESS);
        if (lud != NULL) {
            CHECK(strcmp(lud->lud_host, "::1") == 0 && lud->lud_port == 1636);
            CHECK(strcmp(lud->lud_dn, "o=a,b") == 0 && lud->lud_scope == LDAP_SCOPE_SUBTREE);
            CHECK(lud->lud_attrs != NULL && strcmp(lud->lud_attrs[0], "cn") == 0 && lud->lud_attrs[1] == NULL);
            CHECK(strcmp(lud->lud_filter, "(cn=x)") == 0);
        }
        ldap_free_urldesc(lud);
        /* 65536 is one above the highest port. The failed parse must also set lud to NULL, which
           still holds the pointer just freed. */
        CHECK(ldap_url_parse("ldap://h:65536", &lud) == LDAP_INVALID_SYNTAX && lud == NULL);
    }

    {
        LDAP *url_ld = ldap_init("ldap://h1:1389/o=x ldap://h2", 0);
        char *hosts = NULL;
        CHECK(url_ld != NULL);
        if (url_ld != NULL) {
            CHECK(ldap_get_option(url_ld, LDAP_OPT_HOST_NAME, &hosts) == LDAP_SUCCESS);
            CHECK(hosts != NULL && strcmp(hosts, "h1:1389 h2") == 0);
            ldap_memfree(hosts);
            CHECK(ldap_unbind(url_ld) == LDAP_SUCCESS);
        }
        /* A list that mixes ldap and ldaps must give no handle. */
        CHECK(ldap_init("ldap://h1 ldaps://h2", 0) == NULL);
    }

    CHECK(ldap_unbind(ld) == LDAP_SUCCESS);
    CHECK(ldap_unbind(NULL) == LDAP_PARAM_ERROR);
    if (failures == 0)
        printf("c_api_test: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
