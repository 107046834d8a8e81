/*
 * ldap.h - the C interface of the VelornLDAP client library.
 *
 * Conventions of this interface:
 *  1. A session handle (LDAP *) is made by ldap_init() and released by
 *     ldap_unbind(); any number of threads may use one handle at once.
 *  2. Calls returning a result code return LDAP_PARAM_ERROR when the handle
 *     is not a live session; calls returning a message id or a count return
 *     -1 and calls returning a pointer return NULL in that case.
 *  3. Each thread has its own last error per session: ldap_get_errno(),
 *     ldap_get_lderrno() and ldap_perror() read the calling thread's.
 *  4. Memory handed out is released with the library's functions:
 *     ldap_memfree (strings), ldap_value_free, ldap_value_free_len,
 *     ldap_msgfree, ldap_ber_free, ldap_controls_free, ldap_control_free,
 *     ldap_mods_free, ber_bvfree, ldap_free_urldesc; where a function says
 *     so, with free().
 *  5. Strings are UTF-8 unless the session's UTF-8 pass-through option
 *     (LDAP_OPT_UTF8_IO) is turned off.
 */
#ifndef VELORN_LDAP_H
#define VELORN_LDAP_H

#ifdef _WIN32
/* struct timeval is Winsock's (winsock2.h, or winsock.h through
 * windows.h): only pointers to it appear here, and including either
 * header from here would clash with a program's own choice of the two. */
struct timeval;
#else
#include <sys/time.h>
#endif

#include "lber.h"

/* Calling convention: on 32-bit Windows every function declared here is
 * cdecl (the C compiler's default), as in lber.h; no WINAPI/stdcall. */

#ifdef __cplusplus
extern "C" {
#endif

#define LDAP_VENDOR_NAME           "Velorn"
#define LDAP_VENDOR_VERSION_STRING "6.30.0"
#define LDAP_VENDOR_VERSION        510
#define LDAP_API_VERSION           2004
#define LDAP_SDK_VERSION           630

#define LDAP_VERSION2   2
#define LDAP_VERSION3   3
#define LDAP_PORT       389
#define LDAPS_PORT      636

/* ---- result codes ------------------------------------------------------ */
#define LDAP_SUCCESS                      0x00
#define LDAP_OPERATIONS_ERROR             0x01
#define LDAP_PROTOCOL_ERROR               0x02
#define LDAP_TIMELIMIT_EXCEEDED           0x03
#define LDAP_SIZELIMIT_EXCEEDED           0x04
#define LDAP_COMPARE_FALSE                0x05
#define LDAP_COMPARE_TRUE                 0x06
#define LDAP_STRONG_AUTH_NOT_SUPPORTED    0x07
#define LDAP_STRONG_AUTH_REQUIRED         0x08
#define LDAP_PARTIAL_RESULTS              0x09
#define LDAP_REFERRAL                     0x0a
#define LDAP_ADMINLIMIT_EXCEEDED          0x0b
#define LDAP_UNAVAILABLE_CRITICAL_EXTENSION 0x0c
#define LDAP_CONFIDENTIALITY_REQUIRED     0x0d
#define LDAP_SASL_BIND_IN_PROGRESS        0x0e
#define LDAP_NO_SUCH_ATTRIBUTE            0x10
#define LDAP_UNDEFINED_TYPE               0x11
#define LDAP_INAPPROPRIATE_MATCHING       0x12
#define LDAP_CONSTRAINT_VIOLATION         0x13
#define LDAP_TYPE_OR_VALUE_EXISTS         0x14
#define LDAP_INVALID_SYNTAX               0x15
#define LDAP_NO_SUCH_OBJECT               0x20
#define LDAP_ALIAS_PROBLEM                0x21
#define LDAP_INVALID_DN_SYNTAX            0x22
#define LDAP_IS_LEAF                      0x23
#define LDAP_ALIAS_DEREF_PROBLEM          0x24
#define LDAP_INAPPROPRIATE_AUTH           0x30
#define LDAP_INVALID_CREDENTIALS          0x31
#define LDAP_INSUFFICIENT_ACCESS          0x32
#define LDAP_BUSY                         0x33
#define LDAP_UNAVAILABLE                  0x34
#define LDAP_UNWILLING_TO_PERFORM         0x35
#define LDAP_LOOP_DETECT                  0x36
#define LDAP_SORT_CONTROL_MISSING         0x3c
#define LDAP_INDEX_RANGE_ERROR            0x3d
#define LDAP_NAMING_VIOLATION             0x40
#define LDAP_OBJECT_CLASS_VIOLATION       0x41
#define LDAP_NOT_ALLOWED_ON_NONLEAF       0x42
#define LDAP_NOT_ALLOWED_ON_RDN           0x43
#define LDAP_ALREADY_EXISTS               0x44
#define LDAP_NO_OBJECT_CLASS_MODS         0x45
#define LDAP_RESULTS_TOO_LARGE            0x46
#define LDAP_AFFECTS_MULTIPLE_DSAS        0x47
#define LDAP_OTHER                        0x50
#define LDAP_SERVER_DOWN                  0x51
#define LDAP_LOCAL_ERROR                  0x52
#define LDAP_ENCODING_ERROR               0x53
#define LDAP_DECODING_ERROR               0x54
#define LDAP_TIMEOUT                      0x55
#define LDAP_AUTH_UNKNOWN                 0x56
#define LDAP_FILTER_ERROR                 0x57
#define LDAP_USER_CANCELLED               0x58
#define LDAP_PARAM_ERROR                  0x59
#define LDAP_NO_MEMORY                    0x5a
#define LDAP_CONNECT_ERROR                0x5b
#define LDAP_NOT_SUPPORTED                0x5c
#define LDAP_CONTROL_NOT_FOUND            0x5d
#define LDAP_NO_RESULTS_RETURNED          0x5e
#define LDAP_MORE_RESULTS_TO_RETURN       0x5f
#define LDAP_URL_NOT_LDAP                 0x60
#define LDAP_URL_NO_DN                    0x61
#define LDAP_URL_BAD_SCOPE                0x62
#define LDAP_URL_NO_MEMORY                0x63
#define LDAP_CLIENT_LOOP                  0x64
#define LDAP_REFERRAL_LIMIT_EXCEEDED      0x65
#define LDAP_SSL_ALREADY_INITIALIZED      0x70
#define LDAP_SSL_INITIALIZE_FAILED        0x71
#define LDAP_SSL_CLIENT_INIT_NOT_CALLED   0x72
#define LDAP_SSL_PARAM_ERROR              0x73
#define LDAP_SSL_HANDSHAKE_FAILED         0x74
#define LDAP_SSL_GET_CIPHER_FAILED        0x75
#define LDAP_SSL_NOT_AVAILABLE            0x76
#define LDAP_SSL_KEYRING_NOT_FOUND        0x77
#define LDAP_SSL_PASSWORD_NOT_SPECIFIED   0x78
#define LDAP_ASSERTION_FAILED             0x7a
#define LDAP_NO_EXPLICIT_OWNER            0x80
#define LDAP_LOCK_ERROR                   0x81
#define LDAP_DNS_NO_SERVERS               0x85
#define LDAP_DNS_TRUNCATED                0x86
#define LDAP_DNS_INVALID_DATA             0x87
#define LDAP_DNS_RESOLVE_ERROR            0x88
#define LDAP_DNS_CONF_FILE_ERROR          0x89
#define LDAP_XLATE_E2BIG                  0xa0
#define LDAP_XLATE_EINVAL                 0xa1
#define LDAP_XLATE_EILSEQ                 0xa2
#define LDAP_XLATE_NO_MAPPING             0xa3
#define LDAP_REG_FILE_NOT_FOUND           0xb0
#define LDAP_REG_CANNOT_OPEN              0xb1
#define LDAP_REG_ENTRY_NOT_FOUND          0xb2
#define LDAP_PLUGIN_CONF_NOT_OPENED       0xc0
#define LDAP_PLUGIN_NOT_LOADED            0xc1
#define LDAP_PLUGIN_FUNCTION_NOT_RESOLVED 0xc2
#define LDAP_PLUGIN_NOT_INITIALIZED       0xc3
#define LDAP_PLUGIN_COULD_NOT_BIND        0xc4
#define LDAP_KRB_INIT_SEC_CONTEXT_FAILED  0xd0

/* ---- options ----------------------------------------------------------- */
#define LDAP_OPT_SIZELIMIT           0x00
#define LDAP_OPT_TIMELIMIT           0x01
#define LDAP_OPT_REFERRALS           0x02
#define LDAP_OPT_DEREF               0x03
#define LDAP_OPT_RESTART             0x04
#define LDAP_OPT_REFERRAL_HOP_LIMIT  0x05
#define LDAP_OPT_DEBUG               0x06
#define LDAP_OPT_SSL_CIPHER          0x07
#define LDAP_OPT_SSL_TIMEOUT         0x08
#define LDAP_OPT_REBIND_FN           0x09
#define LDAP_OPT_SSL                 0x0a
#define LDAP_OPT_NO_SSL              0x0b
#define LDAP_OPT_PROTOCOL_VERSION    0x11
#define LDAP_OPT_SERVER_CONTROLS     0x12
#define LDAP_OPT_CLIENT_CONTROLS     0x13
#define LDAP_OPT_API_INFO            0x14
#define LDAP_OPT_API_FEATURE_INFO    0x15
#define LDAP_OPT_HOST_NAME           0x30
#define LDAP_OPT_ERROR_NUMBER        0x31
#define LDAP_OPT_ERROR_STRING        0x32
#define LDAP_OPT_EXT_ERROR           0x33
#define LDAP_OPT_SWITCH              0x34
#define LDAP_OPT_REFHOPLIMIT         0x35
#define LDAP_OPT_SASL_PLUGIN_LEVEL   0x36
#define LDAP_OPT_SASL_PLUGIN_STATE   0x37
#define LDAP_OPT_SERVER_CERT_673     0x38
#define LDAP_OPT_SERVER_CERT_610     0x39
#define LDAP_OPT_SSL_ENV_CIPHER      0x40
#define LDAP_OPT_SSL_ENV_KEYRING     0x41
#define LDAP_OPT_SSL_ENV_CERT_LABEL  0x42
#define LDAP_OPT_SSL_SECURE          0x45
#define LDAP_OPT_CONNECT_TIMEOUT     0x46
#define LDAP_OPT_UTF8_IO             0xe0
/* Options of this library beyond the common table:
 * LDAP_OPT_OPERATION_TIMEOUT: a struct timeval * that bounds every
 *   synchronous call and every ldap_result() called with a NULL time-out,
 *   the implicit connect of the first request included; NULL (the default)
 *   waits without limit. Getting it hands out a copy the caller releases
 *   with free(), or NULL.
 * LDAP_OPT_MAX_INCOMING: an int, the largest response element accepted, in
 *   octets (default 64 MiB; 0 means 0x7FFFFFFE). An element announced
 *   larger fails with LDAP_NO_MEMORY before anything is allocated for it,
 *   and the connection is closed. */
#define LDAP_OPT_OPERATION_TIMEOUT   0x0100
#define LDAP_OPT_MAX_INCOMING        0x0101
#define LDAP_DEFAULT_MAX_INCOMING    (64 * 1024 * 1024)

#define LDAP_OPT_ON   ((void *)1)
#define LDAP_OPT_OFF  ((void *)0)

#define LDAP_DEREF_NEVER     0
#define LDAP_DEREF_SEARCHING 1
#define LDAP_DEREF_FINDING   2
#define LDAP_DEREF_ALWAYS    3

#define LDAP_NO_LIMIT 0

/* ---- records ----------------------------------------------------------- */
typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

typedef struct ldapcontrol {
    char *ldctl_oid;
    struct berval ldctl_value;
    int ldctl_iscritical;
} LDAPControl;

#define LDAP_MOD_ADD      0x00
#define LDAP_MOD_DELETE   0x01
#define LDAP_MOD_REPLACE  0x02
#define LDAP_MOD_BVALUES  0x80

typedef struct ldapmod {
    int mod_op;
    char *mod_type;
    union {
        char **modv_strvals;
        struct berval **modv_bvals;
    } mod_vals;
} LDAPMod;
#define mod_values  mod_vals.modv_strvals
#define mod_bvalues mod_vals.modv_bvals

/* Filled by ldap_version(). */
typedef struct LDAPVersion {
    int sdk_version;
    int protocol_version;
    int SSL_version;
    int security_level;
    char ssl_platform_version[64];
    int ssl_reserved1;
    int ssl_reserved2;
    const char *build_date;
    char reserved[64];
} LDAPVersion;

#define LDAP_API_INFO_VERSION          1
#define LDAP_FEATURE_INFO_VERSION      1

typedef struct ldapapiinfo {
    int ldapai_info_version;
    int ldapai_api_version;
    int ldapai_protocol_version;
    char **ldapai_extensions;
    char *ldapai_vendor_name;
    int ldapai_vendor_version;
} LDAPAPIInfo;

typedef struct ldap_apifeature_info {
    int ldapaif_info_version;
    char *ldapaif_name;
    int ldapaif_version;
} LDAPAPIFeatureInfo;

/* Rebind procedure for referrals (option LDAP_OPT_REBIND_FN). Called with
 * freeit 0 on the thread that follows the referral, routed to the referred
 * server (LDAP_OPT_HOST_NAME names it): it stores the DN and password to
 * bind with there and the method (LDAP_AUTH_SIMPLE; LDAP_AUTH_SASL repeats
 * the session's own SASL bind there) and returns 0, or a code that stops
 * the referral; called again with freeit 1 to release what it stored.
 * Without a procedure a referred server gets no bind (version 3) or an
 * anonymous one (version 2): the session's credentials never go there
 * unless the procedure says so. */
typedef int (*LDAP_REBINDPROC_CALLBACK)(LDAP *ld, char **dnp, char **passwdp,
                                        int *authmethodp, int freeit);

/* ---- sessions ---------------------------------------------------------- */
VELORN_API LDAP *ldap_init(const char *host, int port) VELORN_NOEXCEPT;
VELORN_API int ldap_unbind(LDAP *ld) VELORN_NOEXCEPT;
VELORN_API int ldap_unbind_s(LDAP *ld) VELORN_NOEXCEPT;
VELORN_API int ldap_unbind_ext(LDAP *ld, LDAPControl **serverctrls,
                               LDAPControl **clientctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_version(LDAPVersion *version) VELORN_NOEXCEPT;
VELORN_API void ldap_memfree(void *p) VELORN_NOEXCEPT;
VELORN_API void ldap_ber_free(BerElement *ber, int freebuf) VELORN_NOEXCEPT;
VELORN_API void ldap_mods_free(LDAPMod **mods, int freemods) VELORN_NOEXCEPT;

/* ---- options ----------------------------------------------------------- */
VELORN_API int ldap_set_option(LDAP *ld, int option, const void *invalue) VELORN_NOEXCEPT;
VELORN_API int ldap_get_option(LDAP *ld, int option, void *outvalue) VELORN_NOEXCEPT;

/* ---- errors ------------------------------------------------------------ */
VELORN_API char *ldap_err2string(int err) VELORN_NOEXCEPT;
VELORN_API char *ldap_pwdpolicy_err2string(int err) VELORN_NOEXCEPT;
VELORN_API int ldap_get_errno(LDAP *ld) VELORN_NOEXCEPT;
VELORN_API int ldap_get_lderrno(LDAP *ld, char **matched, char **errmsg) VELORN_NOEXCEPT;
VELORN_API int ldap_set_lderrno(LDAP *ld, int err, const char *matched,
                                const char *errmsg) VELORN_NOEXCEPT;
VELORN_API int ldap_get_exterror(LDAP *ld) VELORN_NOEXCEPT;
VELORN_API int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit) VELORN_NOEXCEPT;
VELORN_API void ldap_perror(LDAP *ld, const char *prefix) VELORN_NOEXCEPT;

/* ---- controls ---------------------------------------------------------- */
VELORN_API int ldap_create_control(LDAPControl **ctrlp, const char *oid, unsigned int len,
                                   const char *value, int iscritical) VELORN_NOEXCEPT;
VELORN_API int ldap_add_control(const char *oid, unsigned int len, const char *value,
                                int iscritical, LDAPControl ***ctrlsp) VELORN_NOEXCEPT;
VELORN_API void ldap_control_free(LDAPControl *ctrl) VELORN_NOEXCEPT;
VELORN_API void ldap_controls_free(LDAPControl **ctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_insert_control(LDAPControl *ctrl, LDAPControl ***ctrlsp) VELORN_NOEXCEPT;
VELORN_API int ldap_merge_control_lists(LDAPControl ***dest_ctrlsp, LDAPControl **input_ctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_remove_control(LDAPControl *ctrl, LDAPControl ***ctrlsp, int freeit) VELORN_NOEXCEPT;
VELORN_API int ldap_copy_controls(LDAPControl ***to_here, LDAPControl **ctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_count_controls(LDAPControl **ctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_get_entry_controls_np(LDAP *ld, LDAPMessage *entry,
                                          LDAPControl ***serverctrlsp) VELORN_NOEXCEPT;
VELORN_API int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry,
                                       LDAPControl ***serverctrlsp) VELORN_NOEXCEPT;
/* "dn:" followed by the DN, unless it already starts so (in any case);
 * released with ldap_memfree. */
VELORN_API int ldap_proxy_dn_prefix(char **resultp, const char *proxyDN) VELORN_NOEXCEPT;

/* Control identifiers of the ready-made builders and parsers below. */
#define LDAP_CONTROL_PAGEDRESULTS        "1.2.840.113556.1.4.319"
#define LDAP_CONTROL_SORTREQUEST         "1.2.840.113556.1.4.473"
#define LDAP_CONTROL_SORTRESPONSE        "1.2.840.113556.1.4.474"
#define LDAP_CONTROL_VLVREQUEST          "2.16.840.1.113730.3.4.9"
#define LDAP_CONTROL_VLVRESPONSE         "2.16.840.1.113730.3.4.10"
#define LDAP_CONTROL_GROUP_MEMBERSHIP    "1.3.18.0.2.10.21"
#define LDAP_CONTROL_CHAINING_AUDIT      "1.3.18.0.2.10.22"
#define LDAP_CONTROL_TRANSACTION         "1.3.18.0.2.10.5"
#define LDAP_CONTROL_MODIFY_GROUPS_ONLY  "1.3.18.0.2.10.25"
#define LDAP_CONTROL_OMIT_GROUP_REF_INTEGRITY "1.3.18.0.2.10.26"
#define LDAP_CONTROL_LIMIT_NUM_VALUES    "1.3.18.0.2.10.30"
#define LDAP_CONTROL_PROXYAUTH           "2.16.840.1.113730.3.4.18"
#define LDAP_CONTROL_PERSISTENTSEARCH    "2.16.840.1.113730.3.4.3"
#define LDAP_CONTROL_ENTRYCHANGE         "2.16.840.1.113730.3.4.7"
#define LDAP_CONTROL_ASSERTION           "1.3.6.1.1.12"

/* Change types of persistent search and entry change notification. */
#define LDAP_CHANGETYPE_ADD      1
#define LDAP_CHANGETYPE_DELETE   2
#define LDAP_CHANGETYPE_MODIFY   4
#define LDAP_CHANGETYPE_MODDN    8
#define LDAP_CHANGETYPE_ANY      15

/* Hand-written BER for small control values. They work on a cursor into a
 * buffer the caller has sized and advance it; nothing is checked against
 * the buffer's end, so a reader checks the octets left before each call.
 * getLength_len: octets of a definite length field (1, 3, 4 or 5: the
 * one-octet long form is never written); getLength_int: minimal content
 * octets of a two's-complement INTEGER (1 to 4). decode_len reads the short
 * form and the long forms 0x81 to 0x84; any other first octet reads as 0
 * and only that octet is consumed. decode_int accumulates unsigned. */
VELORN_API int getLength_len(unsigned int n) VELORN_NOEXCEPT;
VELORN_API void encode_len(char **cursor, int octets, unsigned int n) VELORN_NOEXCEPT;
VELORN_API int getLength_int(int v) VELORN_NOEXCEPT;
VELORN_API void encode_int(char **cursor, int octets, int v) VELORN_NOEXCEPT;
VELORN_API int decode_len(char **cursor) VELORN_NOEXCEPT;
VELORN_API int decode_int(char **cursor, int octets) VELORN_NOEXCEPT;

/* Criticality of the paged-results and sort builders: critical exactly when
 * the character is 'T'. */
VELORN_API int ldap_create_page_control(LDAP *ld, unsigned int pagesize, struct berval *cookie,
                                        char iscritical, LDAPControl **ctrlp) VELORN_NOEXCEPT;
/* The cookie output is a new berval (release with ber_bvfree) and is left
 * as it was when the response carries no cookie or on failure. */
VELORN_API int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, unsigned int *countp,
                                       struct berval **cookiep) VELORN_NOEXCEPT;

typedef struct ldapsortkey {
    char *sk_attrtype;       /* attribute description */
    char *sk_matchruleoid;   /* ordering rule OID, or NULL */
    int sk_reverseorder;     /* 1: reverse order */
} LDAPsortkey;

/* Keys separated by spaces, each [-]attr[:rule]. */
VELORN_API int ldap_create_sort_keylist(LDAPsortkey ***keylistp, const char *string) VELORN_NOEXCEPT;
VELORN_API void ldap_free_sort_keylist(LDAPsortkey **keylist) VELORN_NOEXCEPT;
VELORN_API int ldap_create_sort_control(LDAP *ld, LDAPsortkey **keylist, char iscritical,
                                        LDAPControl **ctrlp) VELORN_NOEXCEPT;
/* *attributep: the attribute the server names (release with ldap_memfree),
 * or NULL. */
VELORN_API int ldap_parse_sort_control(LDAP *ld, LDAPControl **ctrls, unsigned int *resultp,
                                       char **attributep) VELORN_NOEXCEPT;

typedef struct ldapvlvinfo {
    int ldvlv_version;                 /* not used */
    ber_uint_t ldvlv_before_count;
    ber_uint_t ldvlv_after_count;
    ber_uint_t ldvlv_offset;
    ber_uint_t ldvlv_count;
    struct berval *ldvlv_attrvalue;    /* set: the target is this assertion value */
    struct berval *ldvlv_context;      /* contextID to send, or NULL */
    void *ldvlv_extradata;             /* not used */
} LDAPVLVInfo;

/* Always critical; an offset of 0 without an assertion value is refused. */
VELORN_API int ldap_create_vlv_control(LDAP *ld, LDAPVLVInfo *vlvinfo, LDAPControl **ctrlp) VELORN_NOEXCEPT;
VELORN_API int ldap_parse_vlv_control(LDAP *ld, LDAPControl **ctrls, unsigned int *target_posp,
                                      unsigned int *list_countp, struct berval **contextp,
                                      int *errcodep) VELORN_NOEXCEPT;

/* Builders that return the control, or NULL on failure. */
VELORN_API LDAPControl *ldap_create_group_control_from_list(char **groups, int normalized) VELORN_NOEXCEPT;
VELORN_API LDAPControl *ldap_create_group_control(struct berval *value) VELORN_NOEXCEPT;
VELORN_API LDAPControl *ldap_create_chaining_audit_control(char **list, const char *text,
                                                           int iscritical) VELORN_NOEXCEPT;
VELORN_API LDAPControl *ldap_create_transaction_control(const char *tran_id) VELORN_NOEXCEPT;

/* Builders that return a result code; *ctrlp is written only on success
 * (the assertion builder stores NULL first). */
VELORN_API int ldap_create_modify_groups_only_control(LDAP *ld, LDAPControl **ctrlp) VELORN_NOEXCEPT;
VELORN_API int ldap_create_omit_group_referential_integrity_control(LDAP *ld,
                                                                    LDAPControl **ctrlp) VELORN_NOEXCEPT;
VELORN_API int ldap_create_limit_num_values_control(LDAP *ld, int limit1, int limit2, int flag,
                                                    int iscritical, LDAPControl **ctrlp) VELORN_NOEXCEPT;
/* The value is the identity with its terminating NUL. */
VELORN_API int ldap_create_proxyauth_control(LDAP *ld, const char *proxyDN, int isCritical,
                                             LDAPControl **ctrlp) VELORN_NOEXCEPT;
/* Criticality is the low octet of isCritical. */
VELORN_API int ldap_create_persistentsearch_control(LDAP *ld, int changeTypes, int changesOnly,
                                                    int returnECs, int isCritical,
                                                    LDAPControl **ctrlp) VELORN_NOEXCEPT;
/* A bad filter gives LDAP_FILTER_ERROR. */
VELORN_API int ldap_create_assertion_control(LDAP *ld, const char *filter, int isCritical,
                                             LDAPControl **ctrlp) VELORN_NOEXCEPT;

/* *prevdnp (changeType 8 only) is released with ldap_memfree. */
VELORN_API int ldap_parse_entrychange_control(LDAP *ld, LDAPControl **ctrls, int *changetypep,
                                              char **prevdnp, int *hasnump,
                                              long *changenump) VELORN_NOEXCEPT;

/* One attribute of a limit-number-of-values response. */
typedef struct ldap_num_values_attr {
    char *nva_attribute;
    int nva_first;
    int nva_second;
    struct ldap_num_values_attr *nva_next;
} LDAPNumValuesAttr;

/* The entries are linked in the reverse of their order on the wire. */
typedef struct ldap_limit_num_values_response {
    char *lnv_dn;
    LDAPNumValuesAttr *lnv_attrs;
} LDAPLimitNumValuesResponse;

VELORN_API int ldap_parse_limit_num_values_response(LDAP *ld, LDAPControl **ctrls,
                                                    LDAPLimitNumValuesResponse **respp) VELORN_NOEXCEPT;
VELORN_API void ldap_free_limit_num_values_response(LDAPLimitNumValuesResponse **respp) VELORN_NOEXCEPT;

/* ---- messages, entries and parsing ------------------------------------- */
/* A chain holds the responses of one request in arrival order; a message
 * handed out alone (LDAP_MSG_ONE) counts as a chain of one. Strings are
 * released with ldap_memfree, arrays with ldap_value_free(_len), the
 * attribute cursor with ldap_ber_free, chains with ldap_msgfree (which
 * returns the type of the last message it released). */
VELORN_API int ldap_msgid(LDAPMessage *msg) VELORN_NOEXCEPT;
VELORN_API int ldap_msgtype(LDAPMessage *msg) VELORN_NOEXCEPT;
VELORN_API int ldap_msgfree(LDAPMessage *msg) VELORN_NOEXCEPT;
VELORN_API LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain) VELORN_NOEXCEPT;
VELORN_API LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg) VELORN_NOEXCEPT;
VELORN_API int ldap_count_messages(LDAP *ld, LDAPMessage *chain) VELORN_NOEXCEPT;
VELORN_API LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain) VELORN_NOEXCEPT;
VELORN_API LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry) VELORN_NOEXCEPT;
VELORN_API int ldap_count_entries(LDAP *ld, LDAPMessage *chain) VELORN_NOEXCEPT;
VELORN_API LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain) VELORN_NOEXCEPT;
VELORN_API LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref) VELORN_NOEXCEPT;
VELORN_API int ldap_count_references(LDAP *ld, LDAPMessage *chain) VELORN_NOEXCEPT;
VELORN_API char *ldap_get_dn(LDAP *ld, LDAPMessage *entry) VELORN_NOEXCEPT;
VELORN_API char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berout) VELORN_NOEXCEPT;
VELORN_API char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber) VELORN_NOEXCEPT;
VELORN_API int ldap_count_attributes(LDAP *ld, LDAPMessage *entry) VELORN_NOEXCEPT;
VELORN_API char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *type) VELORN_NOEXCEPT;
VELORN_API struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry,
                                               const char *type) VELORN_NOEXCEPT;
VELORN_API int ldap_count_values(char **vals) VELORN_NOEXCEPT;
VELORN_API int ldap_count_values_len(struct berval **vals) VELORN_NOEXCEPT;

/* Result parsing: every out argument may be NULL. ldap_parse_result returns
 * 0, LDAP_DECODING_ERROR, or 1 when the chain holds no result; the bind and
 * extended parsers return the response's result code. An extended response
 * can be parsed once. */
VELORN_API int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp,
                                 char **errmsgp, char ***referralsp, LDAPControl ***serverctrlsp,
                                 int freeit) VELORN_NOEXCEPT;
VELORN_API int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                           int freeit) VELORN_NOEXCEPT;
VELORN_API int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp,
                                          struct berval **retdatap, int freeit) VELORN_NOEXCEPT;
VELORN_API int ldap_parse_extended_result_w_controls(LDAP *ld, LDAPMessage *res, char **retoidp,
                                                     struct berval **retdatap, int freeit,
                                                     LDAPControl ***serverctrlsp) VELORN_NOEXCEPT;
VELORN_API int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                                    LDAPControl ***serverctrlsp, int freeit) VELORN_NOEXCEPT;
VELORN_API int ldap_parse_reference_np(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                                       LDAPControl ***serverctrlsp, int freeit) VELORN_NOEXCEPT;
/* Password policy response control: error is 0 or the control's error + 3,
 * warning 0, 1 (value: seconds before expiration) or 2 (value: grace
 * logins left); texts from ldap_pwdpolicy_err2string. */
VELORN_API int ldap_parse_pwdpolicy_response(LDAPControl **serverControls, int *controlerr,
                                             int *controlwarn, int *controlres) VELORN_NOEXCEPT;

/* ---- values ------------------------------------------------------------ */
VELORN_API void ldap_value_free(char **vals) VELORN_NOEXCEPT;
VELORN_API void ldap_value_free_len(struct berval **vals) VELORN_NOEXCEPT;

/* ---- connections and address helpers ----------------------------------- */
/* ldap_open: ldap_init() and connect at once; NULL when either fails. The
 * session speaks protocol version 2 unless the environment variable
 * LDAP_VERSION is "3".
 * zep_getaddrinfo: port in network byte order with a host; without one the
 * wildcard addresses for binding, port as given. 0, LDAP_SERVER_DOWN or
 * LDAP_NO_MEMORY; release the list with freeaddrinfo().
 * zep_gethostbyname, zep_gethostbyaddr: a copy of the host entry in one
 * block of *size octets, released with free(). 0, LDAP_PARAM_ERROR,
 * LDAP_NO_MEMORY or the resolver's h_errno value.
 * host_connected_to: the host name of the socket part's peer, for free(),
 * or NULL.
 * get_remote_canonical_hostname: the peer's host name of the calling
 * thread's connection, opened first when it is not; release with free().
 * can_bind_to_port: 1 when every wildcard address can be bound on port
 * (host byte order), else 0. */
struct addrinfo;
struct hostent;
VELORN_API LDAP *ldap_open(const char *host, int port) VELORN_NOEXCEPT;
VELORN_API int zep_getaddrinfo(const char *host, int port, struct addrinfo **res) VELORN_NOEXCEPT;
VELORN_API int zep_gethostbyname(const char *name, struct hostent **he, int *size) VELORN_NOEXCEPT;
VELORN_API int zep_gethostbyaddr(const char *addr, int len, int type, struct hostent **he,
                                 int *size) VELORN_NOEXCEPT;
VELORN_API char *host_connected_to(Sockbuf *sb) VELORN_NOEXCEPT;
VELORN_API int get_remote_canonical_hostname(LDAP *ld, char **name) VELORN_NOEXCEPT;
VELORN_API int can_bind_to_port(int port) VELORN_NOEXCEPT;

/* ---- results ----------------------------------------------------------- */
/* ldap_result waits for the responses of request msgid (LDAP_RES_ANY: any
 * request of the session's connection; LDAP_RES_UNSOLICITED: unsolicited
 * notifications). all = LDAP_MSG_ONE hands out the next response alone;
 * any other value waits for the final response and hands out the whole
 * chain. timeout NULL waits without limit, a zero time value polls. Returns
 * the type of the message handed out (of the chain's last message), 0 on
 * time-out (LDAP_TIMEOUT recorded), -1 on failure (the cause in the
 * session error). Release the result with ldap_msgfree. */
#define LDAP_RES_BIND             0x61
#define LDAP_RES_SEARCH_ENTRY     0x64
#define LDAP_RES_SEARCH_RESULT    0x65
#define LDAP_RES_MODIFY           0x67
#define LDAP_RES_ADD              0x69
#define LDAP_RES_DELETE           0x6b
#define LDAP_RES_MODDN            0x6d
#define LDAP_RES_MODRDN           LDAP_RES_MODDN
#define LDAP_RES_COMPARE          0x6f
#define LDAP_RES_SEARCH_REFERENCE 0x73
#define LDAP_RES_EXTENDED         0x78
#define LDAP_RES_ANY              (-1)
#define LDAP_RES_UNSOLICITED      0
#define LDAP_MSG_ONE              0
#define LDAP_MSG_ALL              1
#define LDAP_MSG_RECEIVED         2
VELORN_API int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout,
                           LDAPMessage **result) VELORN_NOEXCEPT;
#define LDAP_RES_INTERMEDIATE     0x79

/* Abandon: the server is told to stop (no answer comes), responses not yet
 * handed out are discarded, later ones dropped, and nobody can wait on
 * the id any more. ldap_abandon returns 0 or -1 (the cause in the error
 * record); ldap_abandon_ext a result code. */
VELORN_API int ldap_abandon(LDAP *ld, int msgid) VELORN_NOEXCEPT;
VELORN_API int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls,
                                LDAPControl **clientctrls) VELORN_NOEXCEPT;

/* ---- search filters ---------------------------------------------------- */
/* The blanks of the filter grammar: 1 for tab, line feed, carriage return
 * and space, else 0. */
VELORN_API int ldap_isspace(int c) VELORN_NOEXCEPT;

/* ---- bind and updates -------------------------------------------------- */
/* Authentication methods and SASL mechanism names. */
#define LDAP_AUTH_NONE     0x00
#define LDAP_AUTH_SIMPLE   0x80
#define LDAP_AUTH_SASL     0xa3
#define LDAP_SASL_SIMPLE   ((char *)0)
#define LDAP_SASL_EXTERNAL "EXTERNAL"
#define LDAP_SASL_GSSAPI   "GSSAPI"

/* Binds. The asynchronous forms return a message id (or -1, the cause in
 * the session error); ldap_sasl_bind returns a result code and the id
 * through msgidp. A SASL bind with a mechanism (other than none) is
 * remembered for binding again on referral servers and replaces the
 * session's controls with the bind's own. */
VELORN_API int ldap_simple_bind(LDAP *ld, const char *dn, const char *passwd) VELORN_NOEXCEPT;
VELORN_API int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd) VELORN_NOEXCEPT;
VELORN_API int ldap_bind(LDAP *ld, const char *dn, const char *cred, int method) VELORN_NOEXCEPT;
VELORN_API int ldap_bind_s(LDAP *ld, const char *dn, const char *cred, int method) VELORN_NOEXCEPT;
VELORN_API int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                              LDAPControl **serverctrls, LDAPControl **clientctrls,
                              int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                LDAPControl **serverctrls, LDAPControl **clientctrls,
                                struct berval **servercredp) VELORN_NOEXCEPT;
/* For SASL plug-ins binding on the calling thread's connection; does not
 * pass the call gate (the plug-in runs inside a bind that holds it). */
VELORN_API int ldap_plugin_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism,
                                       const struct berval *cred, LDAPControl **serverctrls,
                                       LDAPControl **clientctrls,
                                       struct berval **servercredp) VELORN_NOEXCEPT;
VELORN_API void ldap_set_rebind_proc(LDAP *ld, LDAP_REBINDPROC_CALLBACK proc) VELORN_NOEXCEPT;
/* A copy of the controls of the last SASL bind response (NULL: none);
 * release it with ldap_controls_free. */
VELORN_API int ldap_get_bind_controls(LDAP *ld, LDAPControl ***serverctrlsp) VELORN_NOEXCEPT;

/* Add, modify, delete, rename and compare. The _ext forms return a result
 * code and the id through msgidp; the forms without controls return the
 * id or -1. The _s forms wait and return the server's code, with matched
 * DN and text in the session error; ldap_rename_s and ldap_modrdn_s return
 * -1 when the request could not be sent or the wait failed. Compare gives
 * LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE. */
VELORN_API int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                               LDAPControl **clientctrls, int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                                 LDAPControl **clientctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods) VELORN_NOEXCEPT;
VELORN_API int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods) VELORN_NOEXCEPT;
VELORN_API int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                            LDAPControl **clientctrls, int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                              LDAPControl **clientctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs) VELORN_NOEXCEPT;
VELORN_API int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs) VELORN_NOEXCEPT;
VELORN_API int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **clientctrls,
                               int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **serverctrls,
                                 LDAPControl **clientctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_delete(LDAP *ld, const char *dn) VELORN_NOEXCEPT;
VELORN_API int ldap_delete_s(LDAP *ld, const char *dn) VELORN_NOEXCEPT;
VELORN_API int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                           int deleteoldrdn, LDAPControl **serverctrls, LDAPControl **clientctrls,
                           int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                             int deleteoldrdn, LDAPControl **serverctrls,
                             LDAPControl **clientctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) VELORN_NOEXCEPT;
VELORN_API int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) VELORN_NOEXCEPT;
VELORN_API int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                                LDAPControl **serverctrls, LDAPControl **clientctrls,
                                int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                                  LDAPControl **serverctrls, LDAPControl **clientctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value) VELORN_NOEXCEPT;
VELORN_API int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value) VELORN_NOEXCEPT;

/* ---- extended operations ----------------------------------------------- */
/* ExtendedRequest: reqoid is required; a reqdata berval, even of length 0,
 * is sent as the request value, NULL sends none. ldap_extended_operation
 * returns a result code and the id through msgidp (-1 first).
 * ldap_extended_operation_s waits and returns the response's code; the
 * response name (ldap_memfree) and value (ber_bvfree) go to retoidp and
 * retdatap when the server sent them (NULL otherwise; either may be NULL
 * when not wanted); the response's controls are dropped. */
VELORN_API int ldap_extended_operation(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                       LDAPControl **serverctrls, LDAPControl **clientctrls,
                                       int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_extended_operation_s(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                         LDAPControl **serverctrls, LDAPControl **clientctrls,
                                         char **retoidp, struct berval **retdatap) VELORN_NOEXCEPT;

/* Transactions. The start call sends no value; the synchronous form hands
 * out the response value, the transaction id (ber_bvfree), through
 * tran_id_bv. End (abort nonzero: abort, else commit) and prepare carry
 * the id; without an id, or without memory for the value, nothing is sent
 * and LDAP_OTHER is returned. ldap_get_tran_id copies the id of such a
 * berval into a new C string (ldap_memfree), reading at most bv_len
 * octets and stopping at a NUL; NULL for a NULL berval. */
VELORN_API int ldap_start_transaction(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls,
                                      int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_start_transaction_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls,
                                        struct berval **tran_id_bv) VELORN_NOEXCEPT;
VELORN_API int ldap_end_transaction(LDAP *ld, const char *tran_id, int abort, LDAPControl **serverctrls,
                                    LDAPControl **clientctrls, int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_end_transaction_s(LDAP *ld, const char *tran_id, int abort, LDAPControl **serverctrls,
                                      LDAPControl **clientctrls) VELORN_NOEXCEPT;
VELORN_API int ldap_prepare_transaction(LDAP *ld, const char *tran_id, LDAPControl **serverctrls,
                                        LDAPControl **clientctrls, int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_prepare_transaction_s(LDAP *ld, const char *tran_id, LDAPControl **serverctrls,
                                          LDAPControl **clientctrls) VELORN_NOEXCEPT;
VELORN_API char *ldap_get_tran_id(const struct berval *tran_id_bv) VELORN_NOEXCEPT;

/* Backup and restore of the directory: *statusp is set to 5 (backup) or
 * 10 (restore) first, then to the status the server reports in its
 * response value, when it sends one. Returns the operation's code. */
VELORN_API int ldap_backup(LDAP *ld, int *statusp) VELORN_NOEXCEPT;
VELORN_API int ldap_restore(LDAP *ld, int *statusp) VELORN_NOEXCEPT;

/* Request values of the directory's own extended operations: a new berval
 * (ber_bvfree), or NULL on failure. Commit: octet 0 then the id; abort:
 * octet 1 then the id; prepare: the id. The others are BER-encoded; a
 * NULL string of the resume-role and get-file values is written empty,
 * every other NULL string is refused. The type and value arguments are
 * the server's to interpret. */
VELORN_API struct berval *ldap_create_commit_transaction_request(const char *tran_id) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_abort_transaction_request(const char *tran_id) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_prepare_transaction_request(const char *tran_id) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_resume_role_request(int type, const char *s1,
                                                          const char *s2) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_get_file_request(int type, const char *name) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_online_backup_request(const char *directory) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_locate_entry_request(const char *dn) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_password_policy_bind_init_request(const char *bind_dn) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_password_policy_bind_finalize_request(const char *bind_dn,
                                                                            int value) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_user_type_request(void) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_account_status_request(const char *dn) VELORN_NOEXCEPT;
/* attrs NULL: the value holds the DN only. */
VELORN_API struct berval *ldap_create_group_eval_request(const char *dn, char **attrs) VELORN_NOEXCEPT;
VELORN_API struct berval *ldap_create_effective_pwdpolicy_request(const char *dn) VELORN_NOEXCEPT;

/* One attribute of an effective password policy: its type and its values
 * (a NULL-terminated array, empty when the server sent none). */
typedef struct ldap_pwdpolicy_attr {
    char *attr_type;
    char **attr_values;
} LDAPPwdPolicyAttr;

/* Decodes the response of the effective password policy operation (name
 * "1.3.18.0.2.12.77", else LDAP_PARAM_ERROR; every argument required).
 * *attrsp: an array of 24 pointers, the attributes first (at most 23),
 * the rest NULL; release it with ldap_free_effective_pwdpolicy_attrs.
 * *dnsp: the DNs the server lists (ldap_value_free), or NULL when it
 * lists none. LDAP_DECODING_ERROR for a malformed value or more than 23
 * attributes, LDAP_NO_MEMORY; on failure both outputs are NULL. */
VELORN_API int ldap_parse_effective_pwdpolicy_response(const char *oidres, const struct berval *result,
                                                       LDAPPwdPolicyAttr ***attrsp,
                                                       char ***dnsp) VELORN_NOEXCEPT;
VELORN_API void ldap_free_effective_pwdpolicy_attrs(LDAPPwdPolicyAttr **attrs) VELORN_NOEXCEPT;

/* ---- search ------------------------------------------------------------ */
/* Search scopes. */
#define LDAP_SCOPE_BASE     0
#define LDAP_SCOPE_ONELEVEL 1
#define LDAP_SCOPE_SUBTREE  2

/* Searches. base NULL is the empty DN; attrs NULL or empty asks for all
 * user attributes. The dereference policy is the session's option.
 * ldap_search_ext: the server's time limit is the timeout's seconds (1 for
 * a sub-second timeout), without one the session's option; the size limit
 * as given. Returns a result code, the message id through msgidp (-1
 * first). ldap_search: the session's size and time limits, returns the
 * message id or -1 (the cause in the session error). The synchronous forms
 * wait for the whole result and return its code, with the chain in *res
 * for ldap_msgfree: ldap_search_ext_s without limit when the timeout is
 * NULL or zero, ldap_search_st up to its timeout, ldap_search_s without
 * limit and without a size limit. A wait that times out returns
 * LDAP_TIMEOUT; the late result is then dropped when it arrives. A bad
 * filter gives LDAP_FILTER_ERROR with nothing sent. */
VELORN_API int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                               int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls,
                               struct timeval *timeout, int sizelimit, int *msgidp) VELORN_NOEXCEPT;
VELORN_API int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                 int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls,
                                 struct timeval *timeout, int sizelimit, LDAPMessage **res) VELORN_NOEXCEPT;
VELORN_API int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                           int attrsonly) VELORN_NOEXCEPT;
VELORN_API int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                             int attrsonly, LDAPMessage **res) VELORN_NOEXCEPT;
VELORN_API int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                              int attrsonly, struct timeval *timeout, LDAPMessage **res) VELORN_NOEXCEPT;

/* ---- LDAP URLs ---------------------------------------------------------- */
/* A parsed URL (ldap[s]://host:port/dn?attrs?scope?filter). Every string is
 * the record's own copy; release the record with ldap_free_urldesc.
 * ldap_url_parse fills in the defaults (port 389 or 636, scope base, filter
 * "(objectClass=*)"); ldap_url_parse_internal leaves them out: lud_port -1
 * (ldap) or -2 (ldaps), lud_scope -1, lud_filter NULL. lud_host, lud_dn and
 * lud_attrs are NULL when the URL has none; lud_string is NULL once a parse
 * has returned. Results: 0, LDAP_URL_NOT_LDAP, LDAP_INVALID_SYNTAX (a bad
 * port or escape, or several URLs given as one), LDAP_URL_BAD_SCOPE or
 * LDAP_URL_NO_MEMORY, with NULL stored through ludpp on failure. */
typedef struct ldap_url_desc {
    char *lud_scheme;
    char *lud_host;
    int lud_port;
    char *lud_dn;
    char **lud_attrs;
    int lud_scope;
    char *lud_filter;
    char *lud_string;
} LDAPURLDesc;

VELORN_API int ldap_is_ldap_url(const char *url) VELORN_NOEXCEPT;
VELORN_API int ldap_url_parse(const char *url, LDAPURLDesc **ludpp) VELORN_NOEXCEPT;
VELORN_API int ldap_url_parse_internal(const char *url, LDAPURLDesc **ludpp) VELORN_NOEXCEPT;
VELORN_API void ldap_free_urldesc(LDAPURLDesc *ludp) VELORN_NOEXCEPT;

/* The search a URL describes, with the URL's base, scope, filter and
 * attributes (defaults as ldap_url_parse gives them) and the session's
 * dereference policy, size and time limits; no controls are sent. The URL
 * must name the session's own server or no host: another server is refused
 * with LDAP_NOT_SUPPORTED. A URL that does not parse is LDAP_PARAM_ERROR.
 * ldap_url_search returns the message id or -1 (the cause in the session
 * error). ldap_url_search_st waits up to timeout (NULL: without limit) for
 * the whole result, stores the chain in *res and returns 0 whatever code
 * the search ended with (read it from the chain), LDAP_TIMEOUT with *res
 * NULL when the wait ran out, else the session error. ldap_url_search_s
 * waits without limit. */
VELORN_API int ldap_url_search(LDAP *ld, const char *url, int attrsonly) VELORN_NOEXCEPT;
VELORN_API int ldap_url_search_st(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout,
                                  LDAPMessage **res) VELORN_NOEXCEPT;
VELORN_API int ldap_url_search_s(LDAP *ld, const char *url, int attrsonly, LDAPMessage **res) VELORN_NOEXCEPT;

/* ---- server location ---------------------------------------------------- */
/* What a caller asks ldap_server_locate for; read only. NULL or 0 members
 * take the defaults: source 0 (the cache file, then DNS for the rest; 1 the
 * cache file only; 2 DNS only), the default cache file, the service key
 * "ldap" then "_ldap", the stored orvalis domain, the system's name servers
 * and DNS domains, transport 0 (UDP, then TCP after a failure or a
 * truncated reply; 1 UDP only; 2 TCP only), no time limit (timeout in
 * seconds, 0 or less: none), no suffix filter, the protocol label "tcp"
 * (and "_tcp" with "_ldap"). */
typedef struct server_request {
    int source;
    char *cache_file;
    void *reserved;
    char *service_key;
    char *orvalis_domain;
    char **nameservers;
    char **domains;
    int transport;
    int timeout;
    char *suffix_filter;
    char *protocol;
} server_request;

/* One located server; every string is the record's own. replica: 0 unset,
 * 1 master, 2 replica. sec_flag: 0 unset, 1 ldap://, 2 ldaps://. */
typedef struct server_info {
    char *host;
    unsigned short port;
    char *suffix;
    char *service;
    char *domain;
    int replica;
    int sec_flag;
    unsigned short priority;
    unsigned short weight;
    char *vendor;
    char *info;
    struct server_info *prev;
    struct server_info *next;
} server_info;

/* Locates LDAP servers (req NULL: the defaults above with a timeout of 10)
 * and stores a list in priority order, or NULL, through *server_info_listpp
 * (release it with ldap_server_free_list). Results: 0;
 * LDAP_DNS_TRUNCATED with a list when a truncated reply was used;
 * LDAP_DNS_NO_SERVERS; LDAP_PARAM_ERROR (no list pointer); LDAP_NO_MEMORY;
 * LDAP_DNS_RESOLVE_ERROR (no system DNS settings); LDAP_DNS_CONF_FILE_ERROR
 * (source 1 and no usable cache file); or the DNS client's failure
 * (LDAP_CONNECT_ERROR, LDAP_DNS_INVALID_DATA, LDAP_LOCAL_ERROR) when every
 * name server failed. */
VELORN_API int ldap_server_locate(server_request *req, server_info **server_info_listpp) VELORN_NOEXCEPT;
VELORN_API int ldap_server_free_list(server_info *list) VELORN_NOEXCEPT;
/* Writes list to the cache file (NULL: the default path,
 * /etc/ldap_server_info.conf), expiring ttl seconds from now (0: never).
 * The file is replaced whole: readers never see half of it. 0, or
 * LDAP_LOCAL_ERROR when it cannot be written. */
VELORN_API int ldap_server_conf_save(char *filename, unsigned long ttl, server_info *list) VELORN_NOEXCEPT;
/* The located servers as a host list ("host:port host ..."), leaving out
 * servers of the other security (ssl: leave out sec_flag 1, else 2); a
 * malloc'd string to release with free(), or NULL on any failure or when
 * nothing is left. */
VELORN_API char *auto_server_locate(server_request *req, int ssl) VELORN_NOEXCEPT;
/* The per-user orvalis domain from the settings store, as a malloc'd
 * string in *domain (NULL first). 0, LDAP_NO_SUCH_OBJECT,
 * LDAP_INAPPROPRIATE_MATCHING or LDAP_NO_MEMORY; unused is ignored. */
VELORN_API int ldap_orvalis_domain_get(char **domain, void *unused) VELORN_NOEXCEPT;

/* ---- SSL and StartTLS --------------------------------------------------- */
/* A PKCS#11 device for the SSL environment: the module's path, the token's
 * label and password, whether keys stay on the device (0 or 1), and the
 * accelerator mode (bits 1 symmetric ciphers, 2 digests, 4 random numbers). */
typedef struct ldap_pkcs11_desc {
    char *pkcs11_library;
    char *pkcs11_token_label;
    char *pkcs11_token_password;
    int pkcs11_key_storage;
    int pkcs11_accel_mode;
} LDAP_PKCS11_DESC;

/* Once per process: loads the security kit and makes the SSL environment
 * from a key database (NULL: etc/ldapkey.kdb under the library's home) and
 * its password (NULL or empty: the stash file beside the database, its
 * extension replaced by "sth"). timeout is the session time-out in seconds
 * (0: 43200, at most 86400). reason (may be NULL) gets the kit's code of a
 * failure. A second ldap_ssl_client_init gives LDAP_SSL_ALREADY_INITIALIZED;
 * ldap_ssl_environment_init replaces the environment for handles made
 * afterwards. The password is never traced or kept by the library. */
VELORN_API int ldap_ssl_client_init(const char *keyring, const char *keyring_pw, int timeout,
                                    int *reason) VELORN_NOEXCEPT;
VELORN_API int ldap_ssl_environment_init(const char *keyring, const char *keyring_pw, int timeout,
                                         int *reason) VELORN_NOEXCEPT;
VELORN_API int ldap_ssl_pkcs11_client_init(const char *keyring, const char *keyring_pw, int timeout,
                                           int *reason, const LDAP_PKCS11_DESC *pkcs11) VELORN_NOEXCEPT;
VELORN_API int ldap_ssl_pkcs11_environment_init(const char *keyring, const char *keyring_pw, int timeout,
                                                int *reason, const LDAP_PKCS11_DESC *pkcs11) VELORN_NOEXCEPT;
/* A handle whose connections speak SSL from the first octet, with the
 * client certificate under label (NULL: none); NULL before a successful
 * initialisation. The server's certificate must name the host it was
 * reached as (names by DNS name, address literals by IP address). */
VELORN_API LDAP *ldap_ssl_init(const char *host, int port, const char *label) VELORN_NOEXCEPT;
/* Deprecated: initialises and puts SSL on the open default connection. */
VELORN_API int ldap_ssl_start(LDAP *ld, const char *keyring, const char *keyring_pw,
                              const char *label) VELORN_NOEXCEPT;
VELORN_API int ldap_ssl_set_fips_mode_np(int flag) VELORN_NOEXCEPT;
VELORN_API int ldap_set_cipher(LDAP *ld, const char *cipher) VELORN_NOEXCEPT;
/* The kit's text for one of its codes (a constant). */
VELORN_API const char *ssl_err2string(int code) VELORN_NOEXCEPT;
/* Texts of a kit environment handle, owned by the kit; NULL on failure. */
VELORN_API const char *getSSLKeydatabase(void *env) VELORN_NOEXCEPT;
VELORN_API const char *getSSLCipher(void *env) VELORN_NOEXCEPT;
VELORN_API const char *getSSLClientLabel(void *env) VELORN_NOEXCEPT;
/* Copies the seventeen kit functions (all but hmx_strerror) into block,
 * which holds 17 pointers; nothing when the kit is not loaded. */
VELORN_API void getLoadPtrs(void **block) VELORN_NOEXCEPT;
/* StartTLS on the handle's default connection (unused is ignored): 0, the
 * server's result, or an SSL result code. Once the server accepted, a
 * failed handshake closes the connection. */
VELORN_API int ldap_start_tls_s_np(LDAP *ld, char *unused) VELORN_NOEXCEPT;
/* Ends TLS and the session: the handle is gone unless the result is
 * LDAP_OTHER or LDAP_PARAM_ERROR. */
VELORN_API int ldap_stop_tls_s_np(LDAP *ld) VELORN_NOEXCEPT;

/* ---- text services: bounded formatting --------------------------------- */
/* snprintf with numbered arguments ("%2$s", "*3$"): stores at most size - 1
 * characters and then a NUL when size >= 1, and returns the length of the
 * complete output whether or not it fitted; -1 for an invalid format, a gap
 * in the argument numbers, a wide character with no multibyte form in the
 * current locale, or memory exhaustion. %p prints at least 8 upper-case hex
 * digits without prefix; a NULL string prints nothing. */
VELORN_API int zep_snprintf(char *buf, size_t size, const char *format, ...) VELORN_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* ---- text services: DN utilities and DN hash --------------------------- */
/* Arrays are NULL-terminated and released with ldap_value_free, single
 * strings with ldap_memfree; NULL means a NULL, empty or invalid DN, or no
 * memory. */
VELORN_API char **ldap_explode_dn(const char *dn, int notypes) VELORN_NOEXCEPT;
VELORN_API char **ldap_explode_rdn(const char *rdn, int notypes) VELORN_NOEXCEPT;
VELORN_API char *ldap_dn2ufn(const char *dn) VELORN_NOEXCEPT;
VELORN_API char **ldap_explode_dns(const char *dn) VELORN_NOEXCEPT;
VELORN_API int ldap_is_dns_dn(const char *dn) VELORN_NOEXCEPT;
/* Partition 1 to n of a string, or of a DN by its RDN directly below base;
 * -1 for bad arguments or a DN not below base. */
VELORN_API int get_hash_value(const char *s, int n) VELORN_NOEXCEPT;
VELORN_API int get_hash_value_from_dn(const char *dn, const char *base, int n) VELORN_NOEXCEPT;

/* ---- text services: code-page translation ------------------------------ */
/* The local code page is process-wide. Lengths and rooms are in-out: on
 * return *inlen holds the octets not converted and *outlen the room left;
 * output is not terminated. Strings handed out are released with free(). */
VELORN_API int ldap_set_locale(const char *locale) VELORN_NOEXCEPT;
VELORN_API char *ldap_get_locale(void) VELORN_NOEXCEPT;
VELORN_API int ldap_set_iconv_local_codepage(const char *codepage) VELORN_NOEXCEPT;
VELORN_API char *ldap_get_iconv_local_codepage(void) VELORN_NOEXCEPT;
VELORN_API int ldap_set_iconv_local_charset(const char *charset) VELORN_NOEXCEPT;
/* type: 0 local to `name`, 1 `name` to local, 2 local to `name` through
 * the UCS-2 converter, 3 back; *inbuf advances, *outbuf stays. `reopen`
 * (may be NULL) is a flag that, when set, makes the converter reopen; it
 * is cleared. */
VELORN_API int ldap_xlate_codepage(char **inbuf, size_t *inlen, char **outbuf,
                                   size_t *outlen, const char *name, int type,
                                   int *reopen) VELORN_NOEXCEPT;
VELORN_API int ldap_xlate_local_to_utf8(const char *inbuf, size_t *inlen,
                                        char *outbuf, size_t *outlen) VELORN_NOEXCEPT;
VELORN_API int ldap_xlate_utf8_to_local(const char *inbuf, size_t *inlen,
                                        char *outbuf, size_t *outlen) VELORN_NOEXCEPT;
/* Unicode here is big-endian UCS-2. */
VELORN_API int ldap_xlate_local_to_unicode(const char *inbuf, size_t *inlen,
                                           char *outbuf, size_t *outlen) VELORN_NOEXCEPT;
VELORN_API int ldap_xlate_unicode_to_local(const char *inbuf, size_t *inlen,
                                           char *outbuf, size_t *outlen) VELORN_NOEXCEPT;
VELORN_API int ldap_xlate_local_to_utf8_wrp(const char *inbuf, char **outbuf) VELORN_NOEXCEPT;
VELORN_API int ldap_char_size(const char *p) VELORN_NOEXCEPT;

/* ---- text services: regular expressions -------------------------------- */
/* One process-wide compiled pattern, not guarded: use from one thread at a
 * time. re_comp returns NULL on success or a static message; re_exec
 * returns 1 on a match, else 0. */
VELORN_API char *re_comp(const char *pattern) VELORN_NOEXCEPT;
VELORN_API int re_exec(const char *subject) VELORN_NOEXCEPT;


/* ---- plug-ins ----------------------------------------------------------- */
/* SASL mechanisms and Kerberos credentials are served by plug-ins: shared
 * libraries named in the configuration file derevaruri.rezi, one line each
 *
 *     plugin <type> <name> <library> [<init function> [<argument text>]]
 *
 * or registered with ldap_register_plugin. The library and a plug-in talk
 * through a parameter block of (key, value) pairs; every plug-in function
 * takes the block and returns 0 for success. Numbers travel in the value as
 * an intptr_t. */
typedef struct plugin_info {
    char *pi_type;     /* "sasl" */
    char *pi_name;     /* the SASL mechanism, e.g. "GSSAPI" */
    char *pi_library;  /* an absolute path, or a bare name for the library search */
    char *pi_init;     /* NULL: "ldap_plugin_init" */
    char *pi_args;     /* argument text, may be NULL */
} plugin_info;

typedef struct ldap_pblock plugin_pblock;
typedef int (*LDAP_PLUGIN_FN)(plugin_pblock *pb);

#define LDAP_PLUGIN_DEFAULT_INIT "ldap_plugin_init"

/* Keys of the parameter block. */
#define LDAP_PLUGIN_TYPE             101 /* the plug-in's type text */
#define LDAP_PLUGIN_ARGV             102 /* char **, NULL-terminated */
#define LDAP_PLUGIN_ARGC             103 /* number */
#define LDAP_PLUGIN_LD               106 /* LDAP * */
#define LDAP_PLUGIN_HOST             107 /* the session's host list */
#define LDAP_PLUGIN_SASL_BIND_DN     201 /* const char * (not for GSSAPI) */
#define LDAP_PLUGIN_SASL_BIND_CRED   202 /* const struct berval * */
#define LDAP_PLUGIN_SASL_BIND_MECH   204 /* const char * */
#define LDAP_PLUGIN_SASL_BIND_CCTRLS 205 /* LDAPControl ** */
#define LDAP_PLUGIN_SASL_BIND_SCTRLS 206 /* LDAPControl ** */
#define LDAP_PLUGIN_SASL_LEVEL       208 /* number (GSSAPI) */
#define LDAP_PLUGIN_SASL_EXTERROR    210 /* number, set by the plug-in */
#define LDAP_PLUGIN_SASL_BIND_FN     301 /* LDAP_PLUGIN_FN */
#define LDAP_PLUGIN_CLOSE_FN         302 /* LDAP_PLUGIN_FN */
#define LDAP_PLUGIN_KRB_INIT_TKT_FN  303 /* LDAP_PLUGIN_FN */
#define LDAP_PLUGIN_KRB_CC_DESTROY_FN  304 /* LDAP_PLUGIN_FN */
#define LDAP_PLUGIN_KRB_CTX_DESTROY_FN 305 /* LDAP_PLUGIN_FN */
#define LDAP_PLUGIN_KRB_INPUT1       306
#define LDAP_PLUGIN_KRB_INPUT2       307
#define LDAP_PLUGIN_KRB_CTX          308
#define LDAP_PLUGIN_KRB_CC           309
#define LDAP_PLUGIN_SASL_STATE       310 /* int *, the session's plug-in state word */

/* Credentials record that a caller hands to a SASL plug-in (key 202): the
 * octets LDAP_PLUGIN_CRED_MAGIC including its NUL, then items
 * "name=value" each ended by a NUL, names among authcid, authzid,
 * password, realm, secprops, nocanon. The library never sends such a
 * record to a server itself: a bind with one that no plug-in takes
 * fails with nothing sent. */
#define LDAP_PLUGIN_CRED_MAGIC "velorn-sasl-cred-1"

/* Result codes; NULL arguments give LDAP_PARAM_ERROR. A plug-in already
 * registered (same type and name) stays as it is and the call succeeds. */
VELORN_API int ldap_register_plugin(plugin_info *info) VELORN_NOEXCEPT;
/* A NULL-terminated array of copies of the registered plug-ins (NULL when
 * none), released with ldap_free_query_plugin. */
VELORN_API int ldap_query_plugin(plugin_info ***infop) VELORN_NOEXCEPT;
VELORN_API int ldap_free_query_plugin(plugin_info ***infop) VELORN_NOEXCEPT;
/* set: LDAP_SUCCESS or LDAP_NO_MEMORY (a key present is replaced);
 * get: 0 with *value set when the key is present, 1 when it is not;
 * free: releases the entries, the block stays usable. */
VELORN_API int ldap_plugin_pblock_set(plugin_pblock *pb, int key, void *value) VELORN_NOEXCEPT;
VELORN_API int ldap_plugin_pblock_get(plugin_pblock *pb, int key, void **value) VELORN_NOEXCEPT;
VELORN_API void ldap_plugin_pblock_free(plugin_pblock *pb) VELORN_NOEXCEPT;
/* Kerberos credentials through the GSSAPI plug-in. ldap_krb_init_tkt
 * passes input1 and input2 to the plug-in (the shipped one takes a
 * principal and its password, or NULL for the client key table) and
 * returns LDAP_SUCCESS with *ctxp and *ccp set by the plug-in,
 * LDAP_UNAVAILABLE_CRITICAL_EXTENSION when no GSSAPI plug-in is
 * configured, a registration code (LDAP_PLUGIN_NOT_LOADED ...), or the
 * plug-in's own result. The destroy calls return the plug-in's result,
 * LDAP_UNAVAILABLE_CRITICAL_EXTENSION when there is no plug-in or it has
 * no such function. */
VELORN_API int ldap_krb_init_tkt(LDAP *ld, void *input1, void *input2, void **ctxp,
                                 void **ccp) VELORN_NOEXCEPT;
VELORN_API int ldap_krb_cc_destroy(LDAP *ld, void *ctx, void *cc) VELORN_NOEXCEPT;
VELORN_API int ldap_krb_ctx_destroy(LDAP *ld, void *ctx) VELORN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VELORN_LDAP_H */
