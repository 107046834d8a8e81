// cmd_exop.cpp - velorn-ldap whoami, passwd and exop: extended operations
// sent with ldap_extended_operation and waited for with the run's time-out.
//
// The password that passwd asks the server to generate is the one secret
// this tool prints, on standard output and on purpose; the request and the
// bind password are never shown. No locks.
#include <cstring>
#include <string>

#include "cli.h"
#include "exop_values.h"
#include "ldif.h"
#include "lber.h"

namespace velorn_cli {

namespace {

constexpr const char *kWhoAmIOid = "1.3.6.1.4.1.4203.1.11.3";
constexpr const char *kPasswdModifyOid = "1.3.6.1.4.1.4203.1.11.1";

// The response of one extended request.
struct ExopReply {
    int code = 0;           // the result code
    std::string name;       // responseName, when sent
    std::string value;      // responseValue, when sent
    bool has_name = false, has_value = false;
};

// Sends oid with value (nullptr: none) and waits; 0 with *out filled when
// the server answered success, else the exit status after reporting.
int run_exop(LDAP *ld, const Args &a, const char *oid, const struct berval *value, const std::string &what,
             LDAPControl **ctrls, ExopReply *out) {
    int msgid = -1;
    int rc = ldap_extended_operation(ld, oid, value, ctrls, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return report(ld, what, rc);
    LDAPMessage *res = nullptr;
    int code = 0;
    if (wait_result(ld, a, msgid, LDAP_MSG_ALL, &res, what, &code) <= 0) return code;
    // The extended parser reads the result as well (code, matched DN and
    // text go to the session's error) and leaves the message read: it is
    // the only parse of it.
    char *retoid = nullptr;
    struct berval *retdata = nullptr;
    int err = ldap_parse_extended_result(ld, res, &retoid, &retdata, 1);
    if (retoid) {
        out->name = retoid;
        out->has_name = true;
        ldap_memfree(retoid);
    }
    if (retdata) {
        out->value.assign(retdata->bv_val ? retdata->bv_val : "", retdata->bv_len);
        out->has_value = true;
        if (retdata->bv_val) os_wipe(retdata->bv_val, retdata->bv_len);
        ber_bvfree(retdata);
    }
    out->code = err;
    return err == LDAP_SUCCESS ? 0 : report(ld, what, err);
}

// Connects, builds the -e controls and runs one request; the exit status.
template <typename Done>
int with_session(Args &a, const char *what, const char *oid, const struct berval *value, Done done) {
    int code = 0;
    LDAP *ld = connect_and_bind(a, what, &code);
    if (!ld) return code;
    ControlSet ctrls;
    if (ctrls.build(ld, a.controls, &code)) {
        ExopReply r;
        code = run_exop(ld, a, oid, value, what, ctrls.get(), &r);
        if (code == 0) code = done(ld, r);
    }
    ldap_unbind(ld);
    return code;
}

} // namespace

int cmd_whoami(Args &a) {
    if (!a.pos.empty()) {
        command_usage(stderr, kWhoami);
        return kUsageExit;
    }
    return with_session(a, "whoami", kWhoAmIOid, nullptr, [](LDAP *, const ExopReply &r) {
        // An empty authzId is the anonymous identity.
        printf("%s\n", r.value.empty() ? "anonymous" : r.value.c_str());
        return 0;
    });
}

int cmd_passwd(Args &a) {
    if (a.pos.size() > 1) {
        command_usage(stderr, kPasswd);
        return kUsageExit;
    }
    // Without a new password in the request the server generates one.
    struct berval *value = passwd_request(a.pos.empty() ? std::string() : a.pos[0]);
    if (!value) return report(nullptr, "passwd", LDAP_NO_MEMORY, "", "");
    const std::string what = a.pos.empty() ? "passwd" : "passwd " + shown(a.pos[0]);
    int code = with_session(a, what.c_str(), kPasswdModifyOid, value, [&](LDAP *ld, ExopReply &r) {
        std::string generated;
        bool have = r.has_value && generated_password(r.value, &generated);
        wipe(r.value);
        if (!have) {
            fprintf(stderr, "%s: %s: the server's answer holds no generated password\n", g_prog, what.c_str());
            (void)ld;
            return LDAP_DECODING_ERROR;
        }
        printf("New password: %s\n", generated.c_str());
        wipe(generated);
        return 0;
    });
    ber_bvfree(value);
    return code;
}

int cmd_exop(Args &a) {
    if (a.pos.empty() || a.pos.size() > 2) {
        command_usage(stderr, kExop);
        return kUsageExit;
    }
    std::string raw;
    bool has_value = a.pos.size() == 2;
    if (has_value) {
        const std::string &v = a.pos[1];
        if (v.compare(0, 2, "::") == 0) {
            if (!velorn_ldif::base64_decode(v.substr(2), &raw)) {
                fprintf(stderr, "%s: exop: the value after \"::\" is not base64\n", g_prog);
                return kUsageExit;
            }
        } else {
            raw = v;
        }
    }
    struct berval bv {};
    bv.bv_val = raw.data();
    bv.bv_len = raw.size();
    const std::string what = "exop " + a.pos[0];
    return with_session(a, what.c_str(), a.pos[0].c_str(), has_value ? &bv : nullptr,
                        [&](LDAP *, const ExopReply &r) {
                            std::string out;
                            if (r.has_name) out += ldif_line("oid", r.name, a.wrap);
                            if (r.has_value) out += ldif_line("value", r.value, a.wrap);
                            fputs(out.c_str(), stdout);
                            return 0;
                        });
}

} // namespace velorn_cli
