// cmd_locate.cpp - velorn-ldap locate: the library's server location
// (DNS service records, or the cache file) with an option per member of
// the request, printed in the order a client would try the servers, and
// optionally saved as a cache file. No locks; no connection is made.
#include <string>
#include <vector>

#include "cli.h"

namespace velorn_cli {

namespace {

// An empty option becomes null, the same as a member left zero in the request. The pointer leads
// into s itself, so s must stay unchanged while the request is in use.
char *opt_str(std::string &s) { return s.empty() ? nullptr : s.data(); }

std::string text_or(const char *s) { return s ? s : ""; }

// Values other than 1 and 2 give an empty string; the callers test for 0 first, so an unset value
// prints no label.
const char *replica_name(int r) { return r == 1 ? "master" : r == 2 ? "replica" : ""; }

const char *sec_name(int s) { return s == 1 ? "ldap" : s == 2 ? "ldaps" : ""; }

} // namespace

int cmd_locate(Args &a) {
    if (!a.pos.empty()) {
        command_usage(stderr, kLocate);
        return kUsageExit;
    }
    if (a.have_ttl && a.save_file.empty()) {
        fprintf(stderr, "%s: locate: --ttl goes with --save\n", g_prog);
        return kUsageExit;
    }
    if (a.debug >= 0) {
        // There is no session here, so the level is set on the library as a whole through the null
        // handle. A negative a.debug leaves the library's setting alone.
        int mask = static_cast<int>(a.debug);
        ldap_set_option(nullptr, LDAP_OPT_DEBUG, &mask);
    }
    // NULL-terminated arrays over the run's strings.
    std::vector<char *> servers, domains;
    // These point at the strings held in a, which stay put while the pointer vectors grow; the
    // strings must not be changed before the call below.
    for (std::string &s : a.loc_servers) servers.push_back(s.data());
    for (std::string &d : a.loc_domains) domains.push_back(d.data());
    servers.push_back(nullptr);
    domains.push_back(nullptr);

    server_request req {};
    req.source = a.loc_source;
    req.cache_file = opt_str(a.loc_cache);
    req.service_key = opt_str(a.loc_key);
    // Goes by the flag, not by emptiness: an empty value that was given is passed as "", and one
    // not given as null.
    req.orvalis_domain = a.have_orvalis ? a.loc_orvalis.data() : nullptr;
    // The vector holds at least its terminator, so the test is on the run's own list; with no
    // entries the member is null.
    req.nameservers = a.loc_servers.empty() ? nullptr : servers.data();
    req.domains = a.loc_domains.empty() ? nullptr : domains.data();
    req.transport = a.loc_transport;
    // A time-out of 3 is passed as 3; zero or a negative value becomes 10.
    req.timeout = a.op_timeout > 0 ? static_cast<int>(a.op_timeout) : 10;
    req.suffix_filter = opt_str(a.loc_suffix);
    req.protocol = opt_str(a.loc_protocol);

    server_info *list = nullptr;
    int rc = ldap_server_locate(&req, &list);
    // A truncated answer still yields a list, which is printed and saved as after a success; the
    // exit status stays 0 unless saving fails.
    if (rc != LDAP_SUCCESS && rc != LDAP_DNS_TRUNCATED) {
        if (list) ldap_server_free_list(list);
        // The library's text for this code reads "LDAP servers found".
        if (rc == LDAP_DNS_NO_SERVERS) {
            fprintf(stderr, "%s: locate: no LDAP server found (%d)\n", g_prog, rc);
            return rc;
        }
        return report(nullptr, "locate", rc, "", "");
    }
    // Goes to standard error, so that standard output holds nothing but servers.
    if (rc == LDAP_DNS_TRUNCATED)
        fprintf(stderr, "%s: locate: a truncated DNS answer was used; the list may be incomplete (%d)\n", g_prog, rc);
    for (server_info *s = list; s; s = s->next) {
        if (a.json) {
            std::string j = "{\"host\":" + json_value(text_or(s->host)) + ",\"port\":" + std::to_string(s->port) +
                            ",\"priority\":" + std::to_string(s->priority) + ",\"weight\":" +
                            std::to_string(s->weight);
            // Can put a comma before each member because the host, port, priority and weight are
            // already there; a null value adds nothing.
            auto member = [&j](const char *k, const char *v) {
                if (v) j += std::string(",\"") + k + "\":" + json_value(v);
            };
            member("suffix", s->suffix);
            member("service", s->service);
            member("domain", s->domain);
            if (s->replica) j += std::string(",\"replica\":\"") + replica_name(s->replica) + "\"";
            if (s->sec_flag) j += std::string(",\"security\":\"") + sec_name(s->sec_flag) + "\"";
            member("vendor", s->vendor);
            member("info", s->info);
            printf("%s}\n", j.c_str());
        } else {
            printf("%s:%u priority=%u weight=%u", text_or(s->host).c_str(), s->port, s->priority, s->weight);
            if (s->suffix) printf(" suffix=\"%s\"", s->suffix);
            if (s->sec_flag) printf(" security=%s", sec_name(s->sec_flag));
            if (s->replica) printf(" replica=%s", replica_name(s->replica));
            if (s->domain) printf(" domain=%s", s->domain);
            if (s->service) printf(" service=%s", s->service);
            if (s->vendor) printf(" vendor=\"%s\"", s->vendor);
            if (s->info) printf(" info=\"%s\"", s->info);
            printf("\n");
        }
    }
    int code = 0;
    if (!a.save_file.empty()) {
        // Saving comes after printing, so a failure here changes the exit status but not the list
        // already shown. The list is freed only after this call has read it.
        int src = ldap_server_conf_save(a.save_file.data(), static_cast<unsigned long>(a.ttl), list);
        if (src != LDAP_SUCCESS) code = report(nullptr, "locate: saving " + a.save_file, src, "", "");
    }
    ldap_server_free_list(list);
    return code;
}

} // namespace velorn_cli
