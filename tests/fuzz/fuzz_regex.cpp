// fuzz_regex.cpp - re_comp and re_exec on a pattern and a subject taken from
// one input (pattern, a newline, subject). Small cases are also matched with
// the matcher's memory refused, which is plain backtracking, and the two
// must agree on the answer and on every extent.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/alloc.h"
#include "ldap.h"
#include "libldap_r/regex.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::string spans(size_t n) {
    std::string out;
    for (int g = 0; g < 10; ++g) {
        size_t b, e;
        if (re_match_span(g, &b, &e)) {
            check(b <= e && e <= n);
            out += std::to_string(b) + "-" + std::to_string(e) + " ";
        } else {
            out += "x ";
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t nl = in.find('\n');
    std::string pattern = in.substr(0, nl);
    std::string subject = nl == std::string::npos ? std::string() : in.substr(nl + 1);
    const char *pat = pattern.c_str();
    const char *subj = subject.c_str();
    size_t n = strlen(subj);

    // Start from no pattern, so that an empty one does not reuse the last
    // input's.
    check(re_comp("*") != nullptr);
    const char *err = re_comp(pat);
    if (!*pat) check(err && strcmp(err, "No previous regular expression") == 0);
    if (err) {
        check(re_exec(subj) == 0);
        return 0;
    }
    int r = re_exec(subj);
    check(r == 0 || r == 1);
    std::string fast = spans(n);

    // Plain backtracking is exponential in the number of closures; compare
    // only where it stays cheap.
    size_t closures = 0;
    for (const char *p = pat; *p; ++p) closures += *p == '*' || *p == '+';
    if (closures <= 5 && n <= 24) {
        ldap_int_alloc_fail_after(1);
        int plain = re_exec(subj);
        ldap_int_alloc_fail_after(0);
        check(plain == r);
        check(spans(n) == fast);
    }
    return 0;
}
