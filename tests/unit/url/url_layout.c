/* A C caller of the URL interface: the record is read through the public
 * header's layout, members in their published order. Returns 0, or the
 * line of the first check that failed. */
#include <stddef.h>
#include <string.h>

#include <ldap.h>

/* Checks the URL record as a C caller sees it: first the member order through offsetof, then the
   values that the two parse calls store. CHECK needs a variable rc and a label out in the function
   using it; the first failure jumps there, where the record is freed. */
#define CHECK(cond) do { if (!(cond)) { rc = __LINE__; goto out; } } while (0)

int url_layout_from_c(void);

int url_layout_from_c(void)
{
    LDAPURLDesc *lud = NULL;
    int rc = 0;

    CHECK(offsetof(LDAPURLDesc, lud_scheme) == 0);
    CHECK(offsetof(LDAPURLDesc, lud_host) > offsetof(LDAPURLDesc, lud_scheme));
    CHECK(offsetof(LDAPURLDesc, lud_port) > offsetof(LDAPURLDesc, lud_host));
    CHECK(offsetof(LDAPURLDesc, lud_dn) > offsetof(LDAPURLDesc, lud_port));
    CHECK(offsetof(LDAPURLDesc, lud_attrs) > offsetof(LDAPURLDesc, lud_dn));
    CHECK(offsetof(LDAPURLDesc, lud_scope) > offsetof(LDAPURLDesc, lud_attrs));
    CHECK(offsetof(LDAPURLDesc, lud_filter) > offsetof(LDAPURLDesc, lud_scope));
    CHECK(offsetof(LDAPURLDesc, lud_string) > offsetof(LDAPURLDesc, lud_filter));

    CHECK(ldap_is_ldap_url("<URL:LDAPS://h>") == 1);
    /* Covers each part at once; %2c is decoded only after the split, so the DN becomes o=a,b. */
    CHECK(ldap_url_parse("ldaps://[::1]:1636/o=a%2cb?cn,sn?one?(cn=x)", &lud) == LDAP_SUCCESS);
    CHECK(strcmp(lud->lud_scheme, "ldaps") == 0);
    CHECK(strcmp(lud->lud_host, "::1") == 0);
    CHECK(lud->lud_port == 1636);
    CHECK(strcmp(lud->lud_dn, "o=a,b") == 0);
    CHECK(lud->lud_attrs != NULL && strcmp(lud->lud_attrs[0], "cn") == 0 &&
          strcmp(lud->lud_attrs[1], "sn") == 0 && lud->lud_attrs[2] == NULL);
    CHECK(lud->lud_scope == LDAP_SCOPE_ONELEVEL);
    CHECK(strcmp(lud->lud_filter, "(cn=x)") == 0);
    CHECK(lud->lud_string == NULL);
    ldap_free_urldesc(lud);
    /* A later failure jumps to out, which would otherwise free the same record twice. */
    lud = NULL;

    CHECK(ldap_url_parse_internal("ldap://h", &lud) == LDAP_SUCCESS);
    /* The internal call fills in no defaults, so absent parts stay -1 or null. */
    CHECK(lud->lud_port == -1 && lud->lud_scope == -1 && lud->lud_filter == NULL && lud->lud_dn == NULL &&
          lud->lud_attrs == NULL);
out:
    ldap_free_urldesc(lud);
    return rc;
}
