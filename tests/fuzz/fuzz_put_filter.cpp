// fuzz_put_filter.cpp - the string filter encoder over arbitrary text. The
// first input octet chooses nested or whole, conversion on or off, the
// local code page and the protocol version; the rest (up to a NUL) is the
// filter. Whatever the encoder accepts is read back with fber_scanf and
// must be exactly one well-formed Filter; anything else stops the run.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ldap.h"
#include "liblber/lber_int.h"
#include "libxlate/xlate.h"
#include "ops/ops.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

// Reads one OCTET-STRING-like primitive with the expected tag.
bool read_string(BerElement *ber, ber_tag_t want, bool nonempty = false) {
    ber_tag_t tag = 0;
    struct berval bv = {0, nullptr};
    if (fber_scanf(ber, "to", &tag, &bv) == LBER_ERROR || tag != want) {
        free(bv.bv_val);
        return false;
    }
    bool ok = !nonempty || bv.bv_len > 0;
    free(bv.bv_val);
    return ok;
}

// Enters a constructed element with the expected tag; *end is where its
// contents stop.
bool enter(BerElement *ber, ber_tag_t want, char **end) {
    ber_tag_t tag = 0;
    ber_int_t len = 0;
    if (fber_scanf(ber, "tl{", &tag, &len) == LBER_ERROR || tag != want) return false;
    if (len < 0 || len > ber->ber_end - ber->ber_ptr) return false;
    *end = ber->ber_ptr + len;
    return true;
}

ber_tag_t peek(BerElement *ber) {
    ber_tag_t tag = 0;
    return fber_scanf(ber, "t", &tag) == LBER_ERROR ? LBER_ERROR : tag;
}

bool walk(BerElement *ber, int depth) {
    if (depth > 200) return false;
    ber_tag_t tag = peek(ber);
    char *end = nullptr;
    switch (tag) {
    case 0xA0:
    case 0xA1:
    case 0xA2: {
        if (!enter(ber, tag, &end)) return false;
        int items = 0;
        while (ber->ber_ptr < end) {
            if (!walk(ber, depth + 1)) return false;
            ++items;
        }
        return ber->ber_ptr == end && (tag != 0xA2 || items == 1);
    }
    case 0xA3:
    case 0xA5:
    case 0xA6:
    case 0xA8:
        return enter(ber, tag, &end) && read_string(ber, LBER_OCTETSTRING) &&
               read_string(ber, LBER_OCTETSTRING) && ber->ber_ptr == end;
    case 0x87:
        return read_string(ber, 0x87);
    case 0xA4: {
        char *pieces = nullptr;
        if (!enter(ber, tag, &end) || !read_string(ber, LBER_OCTETSTRING) ||
            !enter(ber, LBER_SEQUENCE, &pieces) || pieces != end)
            return false;
        // initial at most first, final at most last, none empty
        bool first = true;
        while (ber->ber_ptr < end) {
            ber_tag_t t = peek(ber);
            if ((t == 0x80 && !first) || (t != 0x80 && t != 0x81 && t != 0x82)) return false;
            if (!read_string(ber, t, true)) return false;
            if (t == 0x82 && ber->ber_ptr != end) return false;
            first = false;
        }
        return ber->ber_ptr == end;
    }
    case 0xA9: {
        if (!enter(ber, tag, &end)) return false;
        bool rule = false, type = false;
        if (peek(ber) == 0x81) {
            if (!read_string(ber, 0x81, true)) return false;
            rule = true;
        }
        if (peek(ber) == 0x82) {
            if (!read_string(ber, 0x82, true)) return false;
            type = true;
        }
        if (!rule && !type) return false;
        ber_int_t dn = 0;
        if (!read_string(ber, 0x83) || peek(ber) != 0x84 ||
            fber_scanf(ber, "b", &dn) == LBER_ERROR || (dn != 0 && dn != -1))
            return false;
        return ber->ber_ptr == end;
    }
    default:
        return false;
    }
}

const char *const kCodepages[] = {"ISO88591", "SJIS", "UTF-8", "EUCJP"};

void use_codepage(int which) {
    static int current = -1;
    if (which == current) return;
    if (ldap_set_iconv_local_codepage(kCodepages[which]) == LDAP_SUCCESS) current = which;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    unsigned flags = data[0];
    int nested = flags & 1;
    bool translate = (flags & 2) != 0;
    int version = (flags & 0x10) ? 2 : 3;
    use_codepage((flags >> 2) & 3);
    std::string filter(reinterpret_cast<const char *>(data + 1), size - 1);
    filter.resize(strlen(filter.c_str()));
    const std::string before = filter;

    // A small inline buffer, so that growth is exercised too.
    BerElement *ber = fber_alloc_sized(16);
    if (!ber) return 0;
    ber->ber_no_xlate = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
    ber->ber_version = static_cast<ber_int_t *>(malloc(sizeof(ber_int_t)));
    if (!ber->ber_no_xlate || !ber->ber_version) {
        fber_free(ber);
        return 0;
    }
    *ber->ber_no_xlate = translate ? 0 : 1;
    *ber->ber_version = version;

    int rc = put_filter(ber, filter.c_str(), nested);
    if (filter != before) fail();
    if (rc == 0) {
        if (ber->ber_ptr == ber->ber_buf) fail();   // accepted, yet nothing written
        if (fber_nest_of(ber)->count != 0) fail();  // left a sequence open
        fber_reset(ber, 1);
        if (!walk(ber, 0) || ber->ber_ptr != ber->ber_end) fail();
    } else if (rc != -1) {
        fail();
    }
    fber_free(ber);
    return 0;
}
