// ldap_extended.cpp - the ExtendedRequest: the generic asynchronous and
// synchronous calls, and the transaction, backup and restore calls built
// on them.
//
// Locks: none of its own; the send and wait steps take what ldap_send.cpp
// describes. The exported calls hold the call gate; the _int layers run
// inside a gate their caller holds.
#include <string.h>

#include "common/alloc.h"
#include "controls/controls.h"
#include "debug/ldapdbg.h"
#include "exchange/exchange.h"
#include "liblber/lber_ldap.h"
#include "ops/ops.h"
#include "session/session.h"

namespace {

// 0x77 is the application class bit 0x40, the constructed bit 0x20 and the number 23 (0x17), the
// LDAP tag of an ExtendedRequest. The two field tags after it are context-specific and primitive,
// numbers 0 and 1.
constexpr int kExtendedRequest = 0x77;
constexpr ber_tag_t kRequestNameTag = 0x80;
constexpr ber_tag_t kRequestValueTag = 0x81;

inline const void *vp(const void *p) noexcept { return p; }

// Carries both request fields through the single void pointer that an encoder gets. It only
// borrows them, and it lives on the stack of ldap_extended_operation_direct, so it must not be
// used after that call returns.
struct ExtendedArgs {
    const char *oid;
    // Null leaves the field out of the request; a berval of length 0 sends the field with no
    // octets. The server can tell the two apart.
    const struct berval *value;
};

// The value is octets: it goes out untranslated whatever the session's
// code-page setting, like every other berval the operations send.
int encode_extended(BerElement *ber, const void *ctx) noexcept {
    const auto *a = static_cast<const ExtendedArgs *>(ctx);
    // Each t sets the tag of the item after it: the outer sequence goes out as 0x77 and the name
    // as 0x80. The sequence stays open so that the optional value can follow inside it.
    if (fber_printf(ber, "t{ts", kExtendedRequest, kRequestNameTag, a->oid) < 0) return -1;
    // A null bv_val gets here only with length 0 when the request came through
    // ldap_extended_operation_int; the empty string then stands in for the pointer and no octet of
    // it is read.
    if (a->value && fber_put_ostring_w(ber, a->value->bv_val ? a->value->bv_val : "", a->value->bv_len,
                                       kRequestValueTag) < 0)
        return -1;
    return fber_printf(ber, "}");
}

} // namespace

// ---- the generic calls --------------------------------------------------------------

int ldap_extended_operation_direct(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                   LDAPControl **serverctrls, int *msgidp, LDAPConn *lc) noexcept {
    if (msgidp) *msgidp = -1;
    // ldap_extended_operation_int passes no connection, so its requests go to the session's
    // default one.
    if (!lc) lc = ld->ld_defconn;
    if (!lc) LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_extended_operation_direct: NULL server connection\n");
    ExtendedArgs a{reqoid, reqdata};
    int rc = ldap_send_request_direct(ld, lc, kExtendedRequest, encode_extended, &a, serverctrls, nullptr, msgidp);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_extended_operation_direct: returning rc=%d\n", rc);
    return rc;
}

int ldap_extended_operation_int(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept {
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_extended_operation: ld(%p) reqoid(%s) reqdata(%p) serverctrls(%p) "
               "clientctrls(%p)\n", vp(ld), reqoid ? reqoid : "NULL", vp(reqdata), vp(serverctrls),
               vp(clientctrls));
    // Reset before the checks, so that a refused call or failed control lookup cannot leave an old
    // message id for the caller to wait on.
    if (msgidp) *msgidp = -1;
    // A value with a length but no octets would be read past its end.
    if (!reqoid || !msgidp || (reqdata && !reqdata->bv_val && reqdata->bv_len)) {
        // A reqdata of length 4 with a null pointer ends here, while length 0 with a null pointer
        // passes and is sent as an empty value. No controls are resolved yet, so there is nothing
        // to release.
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_extended_operation: Bad parameters passed ld(%p) reqoid(%p) msgidp(%p)\n",
                   vp(ld), vp(reqoid), vp(msgidp));
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    // Set when resolve_request_controls puts a list of its own in serverctrls. Only then does this
    // function own the list; otherwise it must leave it alone.
    int copied = 0;
    int rc = resolve_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_extended_operation_direct(ld, reqoid, reqdata, serverctrls, msgidp, nullptr);
    // This has to follow the send, which reads the controls, and it runs whether or not the send
    // succeeded.
    if (copied) ldap_controls_free(serverctrls);
    return rc;
}

// Sends through the asynchronous layer, waits for the whole answer and takes the result from its
// last message. The caller must hold the gate and sets any deadline for the wait. On success the
// returned OID and data belong to the caller.
int ldap_extended_operation_s_int(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                  LDAPControl **serverctrls, LDAPControl **clientctrls, char **retoidp,
                                  struct berval **retdatap) noexcept {
    if (retoidp) *retoidp = nullptr;
    if (retdatap) *retdatap = nullptr;
    int id = -1;
    int rc = ldap_extended_operation_int(ld, reqoid, reqdata, serverctrls, clientctrls, &id);
    // A success code without a message id also counts as a failure, since there would be nothing
    // to wait for; the session's error is then returned.
    if (rc != LDAP_SUCCESS || id < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_extended_operation_s: ldap_extended_operation failed with rc=%d\n", rc);
        return rc != LDAP_SUCCESS ? rc : get_ld_errno(ld);
    }
    LDAPMessage *res = nullptr;
    int got = ldap_result_int(ld, id, LDAP_MSG_ALL, nullptr, &res);
    // Zero from the wait means that time ran out and a negative value that it failed. Both go on
    // to the exit below, but only the timeout needs this extra step with the id.
    if (got == 0) ldap_sync_wait_timed_out(ld, id);
    if (got <= 0) {
        if (res) ldap_msgfree_direct(res);
        int err = get_ld_errno(ld);
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_extended_operation_s: ldap_result failed rc=%d\n", err);
        // A wait that failed without leaving an error in the session must still not look like
        // success.
        return err != LDAP_SUCCESS ? err : LDAP_LOCAL_ERROR;
    }
    // The chain must survive this call, because it is walked and parsed below and freed once at
    // the end.
    rc = result_to_error(ld, res, 0);
    // The final response ends the chain; intermediate responses may come
    // before it.
    LDAPMessage *last = res;
    while (LDAPMessage *next = ldap_next_message_direct(last)) last = next;
    // With two intermediate responses before the final one, the walk takes two steps and parses
    // the third message. The parse replaces the code from result_to_error; if the last message is
    // of another type, that earlier code stands and both outputs stay null.
    if (last->lm_msgtype == LDAP_RES_EXTENDED)
        rc = ldap_parse_extended_result_direct(ld, last, retoidp, retdatap, 0, nullptr);
    ldap_msgfree_direct(res);
    LDAP_TRACE(LDAP_DBG_CALLS, "ldap_extended_operation_s: returning rc=%d\n", rc);
    return rc;
}

extern "C" int ldap_extended_operation(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                       LDAPControl **serverctrls, LDAPControl **clientctrls,
                                       int *msgidp) noexcept {
    // Done ahead of the gate, because a refusal returns before the inner layer can reset the id.
    if (msgidp) *msgidp = -1;
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    return ldap_extended_operation_int(ld, reqoid, reqdata, serverctrls, clientctrls, msgidp);
}

extern "C" int ldap_extended_operation_s(LDAP *ld, const char *reqoid, const struct berval *reqdata,
                                         LDAPControl **serverctrls, LDAPControl **clientctrls, char **retoidp,
                                         struct berval **retdatap) noexcept {
    if (retoidp) *retoidp = nullptr;
    if (retdatap) *retdatap = nullptr;
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    // Made only once the gate has accepted ld. As the later local it is also destroyed first, so
    // the deadline ends while the gate is still held.
    LdapCallDeadline deadline(ld, nullptr);
    return ldap_extended_operation_s_int(ld, reqoid, reqdata, serverctrls, clientctrls, retoidp, retdatap);
}

// ---- transactions ---------------------------------------------------------------------

namespace {

constexpr const char *kStartTransactionOid = "1.3.18.0.2.12.5";
constexpr const char *kEndTransactionOid = "1.3.18.0.2.12.6";
constexpr const char *kPrepareTransactionOid = "1.3.18.0.2.12.64";
// Backup and restore share this OID; the number in the request value tells them apart.
constexpr const char *kBackupRestoreOid = "1.3.18.0.2.12.81";

// Starting values for the caller's status, 5 for a backup and 10 for a restore. They remain unless
// a status is decoded from the server's reply.
constexpr int kBackupStarted = 5;
constexpr int kRestoreStarted = 10;

// The end and prepare requests carry the transaction id; without one
// nothing goes to the server.
struct berval *transaction_value(const char *tran_id, int end, int abort) noexcept {
    // abort counts only when end is set. The caller owns the berval returned and must check it for
    // null.
    if (!end) return ldap_create_prepare_transaction_request(tran_id);
    return abort ? ldap_create_abort_transaction_request(tran_id)
                 : ldap_create_commit_transaction_request(tran_id);
}

// Gives LDAP_OTHER whatever kept the value from being built, and records it in the session so that
// the return code and the session's error agree.
int refuse_unbuilt(LDAP *ld) noexcept {
    LDAP_TRACE(LDAP_DBG_ERRORS, "createTransIDReqVal failed. No call to the server made.\n");
    set_ld_error(ld, LDAP_OTHER, nullptr, nullptr);
    return LDAP_OTHER;
}

int send_transaction(LDAP *ld, const char *oid, const char *tran_id, int end, int abort,
                     LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) noexcept {
    if (msgidp) *msgidp = -1;
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    struct berval *value = transaction_value(tran_id, end, abort);
    if (!value) return refuse_unbuilt(ld);
    // Uses the _int layer because the gate is already held here. The value is freed straight
    // after, whatever the outcome, so nothing may keep a pointer to it once the send returns.
    int rc = ldap_extended_operation_int(ld, oid, value, serverctrls, clientctrls, msgidp);
    ber_bvfree(value);
    return rc;
}

int transaction_s(LDAP *ld, const char *oid, const char *tran_id, int end, int abort, LDAPControl **serverctrls,
                  LDAPControl **clientctrls) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    LdapCallDeadline deadline(ld, nullptr);
    struct berval *value = transaction_value(tran_id, end, abort);
    if (!value) return refuse_unbuilt(ld);
    char *retoid = nullptr;
    struct berval *retdata = nullptr;
    // The reply's OID and data are collected only to be freed; the caller learns just the result
    // code.
    int rc = ldap_extended_operation_s_int(ld, oid, value, serverctrls, clientctrls, &retoid, &retdata);
    ber_bvfree(value);
    free(retoid);
    ber_bvfree(retdata);
    return rc;
}

} // namespace

// Takes no gate itself, since the exported call it uses does. A start request has no value,
// because the id does not exist until the server answers.
extern "C" int ldap_start_transaction(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls,
                                      int *msgidp) noexcept {
    return ldap_extended_operation(ld, kStartTransactionOid, nullptr, serverctrls, clientctrls, msgidp);
}

extern "C" int ldap_start_transaction_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls,
                                        struct berval **tran_id_bv) noexcept {
    if (tran_id_bv) *tran_id_bv = nullptr;
    char *retoid = nullptr;
    struct berval *retdata = nullptr;
    int rc = ldap_extended_operation_s(ld, kStartTransactionOid, nullptr, serverctrls, clientctrls, &retoid,
                                       &retdata);
    free(retoid);
    // The reply data, which holds the new id, passes to the caller whatever rc is, and may be
    // null. A caller that gave no place for it leaves it to be freed here.
    if (tran_id_bv) *tran_id_bv = retdata;
    else ber_bvfree(retdata);
    return rc;
}

extern "C" int ldap_end_transaction(LDAP *ld, const char *tran_id, int abort, LDAPControl **serverctrls,
                                    LDAPControl **clientctrls, int *msgidp) noexcept {
    return send_transaction(ld, kEndTransactionOid, tran_id, 1, abort, serverctrls, clientctrls, msgidp);
}

extern "C" int ldap_end_transaction_s(LDAP *ld, const char *tran_id, int abort, LDAPControl **serverctrls,
                                      LDAPControl **clientctrls) noexcept {
    return transaction_s(ld, kEndTransactionOid, tran_id, 1, abort, serverctrls, clientctrls);
}

extern "C" int ldap_prepare_transaction(LDAP *ld, const char *tran_id, LDAPControl **serverctrls,
                                        LDAPControl **clientctrls, int *msgidp) noexcept {
    return send_transaction(ld, kPrepareTransactionOid, tran_id, 0, 0, serverctrls, clientctrls, msgidp);
}

extern "C" int ldap_prepare_transaction_s(LDAP *ld, const char *tran_id, LDAPControl **serverctrls,
                                          LDAPControl **clientctrls) noexcept {
    return transaction_s(ld, kPrepareTransactionOid, tran_id, 0, 0, serverctrls, clientctrls);
}

// The id is read up to its NUL but never past bv_len: a server's id need
// not be terminated within its length.
extern "C" char *ldap_get_tran_id(const struct berval *tran_id_bv) noexcept {
    // A null pointer with length 0 is accepted and gives an empty string; with length 3 it is
    // refused.
    if (!tran_id_bv || (!tran_id_bv->bv_val && tran_id_bv->bv_len)) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_tran_id: invalid tran_id_bv passed in\n");
        return nullptr;
    }
    // For the six bytes "ab", NUL, "cde", n is 2 and three bytes are allocated. For "12345" with
    // length 5 and no NUL, n is 5 and the sixth byte is the terminator added below. The caller
    // owns the copy.
    size_t n = tran_id_bv->bv_val ? strnlen(tran_id_bv->bv_val, tran_id_bv->bv_len) : 0;
    char *id = static_cast<char *>(ldap_int_malloc(n + 1));
    if (!id) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_get_tran_id: out of memory\n");
        return nullptr;
    }
    // With n at 0 the source pointer may be null, which memcpy does not allow even for no bytes.
    if (n) memcpy(id, tran_id_bv->bv_val, n);
    id[n] = '\0';
    return id;
}

// ---- backup and restore ------------------------------------------------------------------

// The status the server reports: SEQUENCE { INTEGER status, ... }.
void ldap_decode_backup_restore_result(const struct berval *value, int *statusp) noexcept {
    // Decodes into a local first, so a reply that cannot be read leaves *statusp as the caller set
    // it. statusp itself must not be null.
    BerElement *ber = fber_init2(value);
    int status = 0;
    if (!ber || fber_scanf(ber, "{i", &status) == LBER_ERROR)
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error - decode_backup_restore_result(): fber_scanf failed\n");
    else
        *statusp = status;
    if (ber) fber_free(ber);
}

namespace {

int backup_or_restore(LDAP *ld, int *statusp, int which, int started, const char *who) noexcept {
    LdapCallGate gate(ld);
    if (!gate.ok()) return gate.rc();
    if (!statusp) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "%s: NULL status pointer\n", who);
        set_ld_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *statusp = started;
    BerElement *ber = fber_alloc();
    if (!ber) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error - %s: failed - no call to the server made.\n", who);
        set_ld_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
        return LDAP_NO_MEMORY;
    }
    struct berval *value = nullptr;
    // A backup passes 1 and gives the bytes 30 03 0A 01 01, a sequence around one enumerated
    // number; a restore ends in 02.
    int built = fber_printf(ber, "{e}", which);
    if (built < 0) LDAP_TRACE(LDAP_DBG_ERRORS, "%s: fber_printf failed\n", who);
    else if ((built = fber_flatten(ber, &value)) < 0) LDAP_TRACE(LDAP_DBG_ERRORS, "%s: fber_flatten failed\n", who);
    // Freed before built is tested, so one call serves success and both failures. The flattened
    // value is separate and is still used below.
    fber_free(ber);
    if (built < 0) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "Error - %s: failed - no call to the server made.\n", who);
        set_ld_error(ld, LDAP_OTHER, nullptr, nullptr);
        return LDAP_OTHER;
    }
    LdapCallDeadline deadline(ld, nullptr);
    char *retoid = nullptr;
    struct berval *retdata = nullptr;
    int rc = ldap_extended_operation_s_int(ld, kBackupRestoreOid, value, nullptr, nullptr, &retoid, &retdata);
    ber_bvfree(value);
    // The status is taken only from a successful reply with the expected OID and some data.
    // Otherwise it keeps its starting value, so a backup can return LDAP_SUCCESS with status 5
    // when the reply held no readable status.
    if (rc == LDAP_SUCCESS && retoid && strcmp(retoid, kBackupRestoreOid) == 0 && retdata)
        ldap_decode_backup_restore_result(retdata, statusp);
    free(retoid);
    ber_bvfree(retdata);
    LDAP_TRACE(LDAP_DBG_CALLS, "%s: returning rc=%d status=%d\n", who, rc, *statusp);
    return rc;
}

} // namespace

extern "C" int ldap_backup(LDAP *ld, int *statusp) noexcept {
    return backup_or_restore(ld, statusp, 1, kBackupStarted, "ldap_backup");
}

extern "C" int ldap_restore(LDAP *ld, int *statusp) noexcept {
    return backup_or_restore(ld, statusp, 2, kRestoreStarted, "ldap_restore");
}
