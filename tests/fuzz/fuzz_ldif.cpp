// fuzz_ldif.cpp - the LDIF reader on arbitrary input: every record read to
// the end, every field touched, file URLs switched off so the input cannot
// make the target open local files.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "ldif.h"

using namespace velorn_ldif;

namespace {

// Folds every byte in so the sanitizers see each one read.
size_t touch(const std::string &s) {
    size_t h = s.size();
    for (unsigned char c : s) h = h * 31 + c;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string copy(reinterpret_cast<const char *>(data), size);
    FILE *f = fmemopen(copy.data(), copy.size(), "r");
    if (!f) return 0;
    Reader rd(f, "fuzz");
    rd.allow_file_urls(false);
    // Both readings of records without changetype: content or modification.
    rd.plain_records_modify((data[0] & 1) != 0);
    Record r;
    volatile size_t sink = 0;
    long last_line = 0;
    for (;;) {
        int rc = rd.next(&r);
        if (rc == 0) break;
        if (rc < 0) {
            // An error names the input and a line; the reader still moves on.
            if (rd.error().rfind("fuzz:", 0) != 0) __builtin_trap();
            sink = sink + touch(rd.error());
            continue;
        }
        if (r.line <= last_line || r.dn.size() > size) __builtin_trap();
        last_line = r.line;
        sink = sink + touch(r.dn) + size_t(r.change) + touch(r.newrdn) + r.deleteoldrdn +
               r.has_newsuperior + touch(r.newsuperior);
        for (const Control &c : r.controls)
            sink = sink + touch(c.oid) + c.critical + c.has_value + touch(c.value);
        for (const Attr &a : r.attrs) {
            if (a.values.empty()) __builtin_trap();
            sink = sink + touch(a.name);
            for (const std::string &v : a.values) sink = sink + touch(v);
        }
        for (const Mod &m : r.mods) {
            sink = sink + size_t(m.kind) + touch(m.attr);
            for (const std::string &v : m.values) sink = sink + touch(v);
        }
        if (r.change == Change::Add && r.attrs.empty()) __builtin_trap();
        if (r.change == Change::Modify && r.mods.empty()) __builtin_trap();
    }
    fclose(f);
    return 0;
}
