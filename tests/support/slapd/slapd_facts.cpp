// slapd_facts.cpp - reads the facts file launch_slapd.sh writes for an
// instance (slapd.env): ports, DNs, password files, TLS materials. Shared
// by the Linux fixture, which starts instances itself, and the Windows one,
// which is handed instances started on the Linux side.
#include "support/slapd/slapd_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VELORN_SLAPD_SUPPORT_DIR
#error "VELORN_SLAPD_SUPPORT_DIR must name tests/support/slapd"
#endif

namespace velorn_test {
namespace {

// The facts name Linux paths. A Windows program under Wine reaches the
// Linux root as drive Z:.
std::string local_path(const std::string &path) {
#ifdef _WIN32
    // Only an absolute Linux path is rewritten: /tmp/x/slapd.env becomes Z:/tmp/x/slapd.env.
    // Relative paths, empty ones and those that start with a drive letter pass through unchanged.
    if (!path.empty() && path[0] == '/') return "Z:" + path;
#endif
    return path;
}

// Reads the whole file as bytes and trims nothing, so a newline at the end of a password file
// becomes part of the password. If the file cannot be opened, *out keeps its old content.
bool read_file(const std::string &path, std::string *out) {
    FILE *f = std::fopen(local_path(path).c_str(), "rb");
    if (!f) return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and
    // must be asked before fclose ends the stream.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The facts of an instance started with --tls; false for any other key.
bool read_tls_fact(const std::string &key, const std::string &value, SlapdInstance *inst) {
    // Each row pairs a key with a pointer to the string member it fills, so another text fact
    // needs only a new row. The port and the flag have other types and are handled after the loop.
    struct {
        const char *key;
        std::string SlapdInstance::*member;
    } texts[] = {{"VELORN_SLAPD_LDAPS_URI", &SlapdInstance::ldaps_uri},
                 {"VELORN_SLAPD_TLS_DIR", &SlapdInstance::tls_dir},
                 {"VELORN_SLAPD_CA_PEM", &SlapdInstance::ca_pem},
                 {"VELORN_SLAPD_OTHER_CA_PEM", &SlapdInstance::other_ca_pem},
                 {"VELORN_SLAPD_CLIENT_P12", &SlapdInstance::client_p12},
                 {"VELORN_SLAPD_CLIENT_P12_PW_FILE", &SlapdInstance::client_p12_password_file},
                 {"VELORN_SLAPD_CLIENT_LABEL", &SlapdInstance::client_label},
                 {"VELORN_SLAPD_TRUST_P12", &SlapdInstance::trust_p12},
                 {"VELORN_SLAPD_EXTERNAL_DN", &SlapdInstance::external_dn}};
    for (auto &t : texts) {
        if (key != t.key) continue;
        inst->*t.member = value;
        return true;
    }
    if (key == "VELORN_SLAPD_LDAPS_PORT") inst->ldaps_port = std::atoi(value.c_str());
    else if (key == "VELORN_SLAPD_IPV6") inst->ipv6 = value == "1";
    else return false;
    return true;
}

} // namespace

std::string slapd_support_dir() { return VELORN_SLAPD_SUPPORT_DIR; }

// Parses KEY=value lines into a local instance, checks the required facts, then loads the
// passwords from the files they name. *out is assigned only after all of that succeeded, so a
// failure leaves the caller's instance unchanged. Unknown keys are ignored, and a repeated key
// keeps its last value.
bool read_slapd_facts(const std::string &env_file, SlapdInstance *out, std::string *error) {
    std::string text;
    if (!read_file(env_file, &text)) {
        *error = "cannot read " + env_file + ": " + std::strerror(errno);
        return false;
    }
    SlapdInstance inst;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        // A last line without a newline still counts: eol becomes the text's size, pos lands one
        // past it, and the loop ends.
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // The split is at the first '=', since a DN contains more of them.
        // VELORN_SLAPD_BASE_DN='dc=example,dc=com' splits at offset 20, and stripping the quotes
        // cuts the 19-character value to 17.
        size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        if (read_tls_fact(key, value, &inst)) continue;
        if (key == "VELORN_SLAPD_DIR") inst.dir = value;
        else if (key == "VELORN_SLAPD_HOST") inst.host = value;
        else if (key == "VELORN_SLAPD_PORT") inst.port = std::atoi(value.c_str());
        else if (key == "VELORN_SLAPD_URI") inst.uri = value;
        else if (key == "VELORN_SLAPD_BASE_DN") inst.base_dn = value;
        else if (key == "VELORN_SLAPD_ADMIN_DN") inst.admin_dn = value;
        else if (key == "VELORN_SLAPD_ADMIN_PW_FILE") inst.admin_password_file = value;
        else if (key == "VELORN_SLAPD_USER_DN") inst.user_dn = value;
        else if (key == "VELORN_SLAPD_USER_PW_FILE") inst.user_password_file = value;
        else if (key == "VELORN_SLAPD_PID") inst.pid = std::atol(value.c_str());
        else if (key == "VELORN_SLAPD_PID_FILE") inst.pid_file = value;
        else if (key == "VELORN_SLAPD_CONF") inst.conf = value;
        else if (key == "VELORN_SLAPD_LOG") inst.log = value;
        else if (key == "VELORN_SLAPD_BULK_COUNT") inst.bulk_count = std::atoi(value.c_str());
        else if (key == "VELORN_SLAPD_BULK_BASE") inst.bulk_base = value;
        else if (key == "VELORN_SLAPD_SASL_USER") inst.sasl_user = value;
        else if (key == "VELORN_SLAPD_SASL_DN") inst.sasl_dn = value;
        else if (key == "VELORN_SLAPD_SASL_PW_FILE" && !read_file(value, &inst.sasl_password)) {
            *error = "cannot read " + value;
            return false;
        }
    }
    // A port that is absent or not a number is 0 here and is rejected. Other facts, such as uri,
    // user_dn and the TLS ones, may be missing without an error.
    if (inst.dir.empty() || inst.host.empty() || inst.port <= 0 || inst.base_dn.empty() ||
        inst.admin_dn.empty() || inst.admin_password_file.empty() || inst.user_password_file.empty()) {
        *error = env_file + " lacks some of the instance's facts:\n" + text;
        return false;
    }
    if (!read_file(inst.admin_password_file, &inst.admin_password) ||
        !read_file(inst.user_password_file, &inst.user_password)) {
        *error = "cannot read the password files named in " + env_file;
        return false;
    }
    *out = inst;
    return true;
}

} // namespace velorn_test
