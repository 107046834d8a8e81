/*
 * bench_codec.c - the BER codec without a server: encoding a SearchRequest
 * with the classic ber_printf, and decoding a SearchResultEntry of ten
 * attributes with the classic ber_scanf, each with a new element per
 * operation as a client makes one per request and per response. In this
 * repository's build also its own exported encoder (fber_printf) and its
 * alias decoder (fber_get_string_alias, no copies) on the same shapes.
 *
 * Before timing, each shape is checked once: an encoder must give the
 * elements of kSearchRequest (in either length form), and the decoders must
 * read back every string.
 */
#include "bench.h"

/* Measures BER encoding and decoding in memory, one freshly made element per operation. Each
   encoder first builds the request once and has it compared with the expected bytes, then repeats
   the work in a measured stretch without the comparison. The decoders share one encoded entry,
   which main makes from kEntry before any stretch and frees at the end; each decodes it once with
   every string compared and then repeatedly with only the counts checked. The loops stop at the
   operation count or the time cap, and the figures are divided by the operations completed. */
volatile unsigned long bench_sink;

enum { ENCODES = 300000, DECODES = 200000, COUNTED = 1000 };
/* The cap is tested before each operation, so one clock read per operation is part of the cost in
   every scenario here. */
static const double kCapSeconds = 20.0;

#define TARGET_DN "uid=b000001,ou=Bulk,dc=example,dc=com"

/* The DER form (what both classic encoders give) of message 5: a base search of TARGET_DN for cn, mail and
 * uid with the filter (&(objectClass=inetOrgPerson)(uid=b000001)). */
static const unsigned char kSearchRequest[] = {
    0x30, 0x7c, 0x02, 0x01, 0x05, 0x63, 0x77, 0x04, 0x25, 0x75, 0x69, 0x64, 0x3d, 0x62, 0x30, 0x30,
    0x30, 0x30, 0x30, 0x31, 0x2c, 0x6f, 0x75, 0x3d, 0x42, 0x75, 0x6c, 0x6b, 0x2c, 0x64, 0x63, 0x3d,
    0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2c, 0x64, 0x63, 0x3d, 0x63, 0x6f, 0x6d, 0x0a, 0x01,
    0x00, 0x0a, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x01, 0x01, 0x00, 0xa0, 0x2e, 0xa3,
    0x1c, 0x04, 0x0b, 0x6f, 0x62, 0x6a, 0x65, 0x63, 0x74, 0x43, 0x6c, 0x61, 0x73, 0x73, 0x04, 0x0d,
    0x69, 0x6e, 0x65, 0x74, 0x4f, 0x72, 0x67, 0x50, 0x65, 0x72, 0x73, 0x6f, 0x6e, 0xa3, 0x0e, 0x04,
    0x03, 0x75, 0x69, 0x64, 0x04, 0x07, 0x62, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31, 0x30, 0x0f, 0x04,
    0x02, 0x63, 0x6e, 0x04, 0x04, 0x6d, 0x61, 0x69, 0x6c, 0x04, 0x03, 0x75, 0x69, 0x64,
};

/* The same format string serves both encoders. */
static const char kSearchFormat[] = "{it{seeiibt{t{ss}t{ss}}{v}}}";

/* The arguments must follow kSearchFormat item by item: i takes 5, each t takes a tag, s a string
   and v the NULL-terminated list. A variadic call converts nothing to the type the callee expects,
   hence the casts on the tags. */
#define SEARCH_ARGS(attrs)                                                                       \
    5, (ber_tag_t)0x63, TARGET_DN, LDAP_SCOPE_BASE, LDAP_DEREF_NEVER, 0, 0, 0, (ber_tag_t)0xa0,  \
        (ber_tag_t)0xa3, "objectClass", "inetOrgPerson", (ber_tag_t)0xa3, "uid", "b000001", (attrs)

/* ---- the entry ------------------------------------------------------------ */

struct attr {
    const char *type;
    /* NULL-terminated, as the v format and the checks both need, so a row holds at most three
       values. */
    const char *values[4];
};

/* A generated entry as the server sends it: ten attributes, twelve values. */
static const struct attr kEntry[] = {
    {"objectClass", {"top", "inetOrgPerson", "posixAccount", NULL}},
    {"uid", {"b000001", NULL}},
    {"cn", {"James Smith 000001", NULL}},
    {"sn", {"Smith", NULL}},
    {"givenName", {"James", NULL}},
    {"mail", {"b000001@bulk.example.com", NULL}},
    {"telephoneNumber", {"+1 555 000001", NULL}},
    {"departmentNumber", {"1", NULL}},
    {"employeeNumber", {"1", NULL}},
    {"description", {"Bulk entry 1 of 10000", NULL}},
};
/* The attribute count follows the table, but the value count is written by hand: three for
   objectClass and one for each of the nine others. Change it together with kEntry, or the decoders
   reject the entry. */
enum { ENTRY_ATTRS = sizeof kEntry / sizeof kEntry[0], ENTRY_VALUES = 12 };

/* Compares up to the terminating NUL and minds case; returns -1 for an unknown type. It is called
   only in the checking pass, so its linear search is not measured. */
static int attr_index(const char *type)
{
    int i;
    for (i = 0; i < ENTRY_ATTRS; ++i)
        if (strcmp(kEntry[i].type, type) == 0)
            return i;
    return -1;
}

/* The encoded entry, made once with the classic encoder. */
static struct berval *encode_entry(void)
{
    struct berval *bv = NULL;
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    int i;
    if (ber == NULL)
        bench_die("ber_alloc_t failed");
    /* Leaves two sequences open across calls: the entry itself and its attribute list. The loop
       adds to the inner one, and the final "}}" closes both. */
    if (ber_printf(ber, "t{s{", (ber_tag_t)0x64, TARGET_DN) == -1)
        bench_die("ber_printf of the entry's DN failed");
    for (i = 0; i < ENTRY_ATTRS; ++i) {
        /* ber_printf takes char **, the table holds constants. */
        char **vals = (char **)(void *)kEntry[i].values;
        if (ber_printf(ber, "{s[v]}", kEntry[i].type, vals) == -1)
            bench_die("ber_printf of attribute %s failed", kEntry[i].type);
    }
    if (ber_printf(ber, "}}") == -1)
        bench_die("ber_printf closing the entry failed");
    /* The flattened value is separate from the element, which is freed before the value is
       returned. The caller releases it with ber_bvfree. */
    if (ber_flatten(ber, &bv) != 0 || bv == NULL)
        bench_die("ber_flatten failed");
    ber_free(ber, 1);
    return bv;
}

/* ---- classic encoder ------------------------------------------------------- */

/* One tag-length-value header at *p (one-octet tags, either length form);
 * the contents' length, or -1 when malformed or past end. */
static long tlv_header(const unsigned char **p, const unsigned char *end, unsigned char *tag)
{
    unsigned long len;
    unsigned n;
    /* The shortest header is two octets, one for the tag and one for the length. */
    if (end - *p < 2)
        return -1;
    *tag = *(*p)++;
    len = *(*p)++;
    if (len & 0x80) {
        /* The low seven bits give the number of length octets that follow. Zero would mean the
           indefinite form, which is refused, as are more than four octets. */
        n = (unsigned)(len & 0x7f);
        if (n == 0 || n > 4 || (unsigned long)(end - *p) < n)
            return -1;
        /* The octets are taken most significant first: after 0x82, the octets 0x01 0x00 give 1 and
           then 256. Likewise 0x84 0x00 0x00 0x00 0x05 gives 5, the same as the single octet 0x05. */
        for (len = 0; n > 0; --n)
            len = (len << 8) | *(*p)++;
    }
    /* Contents must end at or before end, so callers can add the returned length to *p without
       leaving the buffer. */
    return len <= (unsigned long)(end - *p) ? (long)len : -1;
}

/* Whether two encodings hold the same elements: same tags, same primitive
 * contents, whatever length form each chose. */
static int same_elements(const unsigned char *a, const unsigned char *aend, const unsigned char *b,
                         const unsigned char *bend)
{
    while (a < aend && b < bend) {
        unsigned char ta, tb;
        /* Both calls move their pointer on to the contents. The lengths are tested before the
           tags, because a failed header may leave its tag unset. */
        long la = tlv_header(&a, aend, &ta), lb = tlv_header(&b, bend, &tb);
        if (la < 0 || lb < 0 || ta != tb)
            return 0;
        /* Bit 0x20 marks a constructed element. Its length is not compared, since longer headers
           inside it change that length without changing the contents; the recursion compares the
           children instead. */
        if (ta & 0x20) {
            if (!same_elements(a, a + la, b, b + lb))
                return 0;
        } else if (la != lb || memcmp(a, b, (size_t)la) != 0) {
            return 0;
        }
        a += la;
        b += lb;
    }
    /* Both sides must run out together, otherwise one has extra elements at this level. */
    return a == aend && b == bend;
}

static void check_encoding(const struct berval *bv, const char *who)
{
    const unsigned char *p = (const unsigned char *)bv->bv_val;
    if (!same_elements(p, p + bv->bv_len, kSearchRequest, kSearchRequest + sizeof kSearchRequest))
        bench_die("%s: the SearchRequest (%lu octets) is not the expected one", who,
                  (unsigned long)bv->bv_len);
}

/* The trial encoding is flattened and compared before the span starts. The measured loop only
   allocates, fills and frees an element, so flattening is not in the figure. */
static void classic_encode(void)
{
    char *attrs[] = {"cn", "mail", "uid", NULL};
    struct bench_span span;
    struct berval *bv = NULL;
    BerElement *ber;
    long done;

    ber = ber_alloc_t(LBER_USE_DER);
    if (ber == NULL)
        bench_die("ber_alloc_t failed");
    if (ber_printf(ber, kSearchFormat, SEARCH_ARGS(attrs)) == -1)
        bench_die("ber_printf of the SearchRequest failed");
    if (ber_flatten(ber, &bv) != 0 || bv == NULL)
        bench_die("ber_flatten failed");
    check_encoding(bv, "ber_printf");
    ber_bvfree(bv);
    ber_free(ber, 1);

    bench_span_start(&span);
    for (done = 0; done < bench_items(ENCODES, COUNTED) && bench_now() - span.t0 < kCapSeconds; ++done) {
        ber = ber_alloc_t(LBER_USE_DER);
        if (ber == NULL)
            bench_die("ber_alloc_t failed");
        if (ber_printf(ber, kSearchFormat, SEARCH_ARGS(attrs)) == -1)
            bench_die("ber_printf of the SearchRequest failed");
        ber_free(ber, 1);
    }
    bench_report("codec.ber_printf.search", "op", "ops", done, &span, NULL);
}

/* ---- classic decoder ------------------------------------------------------- */

/* One decode of the entry; with check, every string is compared. */
static void classic_decode_once(struct berval *entry, int check)
{
    BerElement *ber = bench_ber_from(entry);
    ber_tag_t tag;
    ber_len_t len;
    char *last = NULL, *dn = NULL;
    int attrs = 0, values = 0;

    if (ber == NULL)
        bench_die("making a reading element failed");
    /* Enters the entry's sequence and reads the DN as an allocated string, leaving the element at
       the attribute list. */
    if (ber_scanf(ber, "{a", &dn) == LBER_ERROR)
        bench_die("ber_scanf of the entry's DN failed");
    if (check && strcmp(dn, TARGET_DN) != 0)
        bench_die("ber_scanf: DN '%s'", dn);
    ldap_memfree(dn);
    /* ber_first_element enters the attribute list and records its end in last; ber_next_element
       returns LBER_DEFAULT once that end is reached. */
    for (tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(ber, &len, last)) {
        char *type = NULL;
        char **vals = NULL;
        int i;
        if (ber_scanf(ber, "{a[v]}", &type, &vals) == LBER_ERROR)
            bench_die("ber_scanf of attribute %d failed", attrs);
        for (i = 0; vals != NULL && vals[i] != NULL; ++i) {
            if (check) {
                int k = attr_index(type);
                /* The test for NULL catches a surplus value before strcmp sees it: uid has one
                   value, so a second would meet the NULL at index 1. Missing values are caught by
                   the totals at the end. */
                if (k < 0 || kEntry[k].values[i] == NULL || strcmp(kEntry[k].values[i], vals[i]) != 0)
                    bench_die("ber_scanf: attribute %s value %d '%s'", type, i, vals[i]);
            }
            ++values;
        }
        ++attrs;
        ldap_memfree(type);
        ldap_value_free(vals);
    }
    ber_free(ber, 1);
    /* Checked in the measured passes too, so a decode that stops early cannot count as a completed
       operation. */
    if (attrs != ENTRY_ATTRS || values != ENTRY_VALUES)
        bench_die("ber_scanf: %d attributes and %d values, expected %d and %d", attrs, values,
                  ENTRY_ATTRS, ENTRY_VALUES);
}

/* The comparing pass comes before the span, so neither its string compares nor its allocations
   enter the figures. */
static void classic_decode(struct berval *entry)
{
    struct bench_span span;
    long done;

    classic_decode_once(entry, 1);
    bench_span_start(&span);
    for (done = 0; done < bench_items(DECODES, COUNTED) && bench_now() - span.t0 < kCapSeconds; ++done)
        classic_decode_once(entry, 0);
    bench_report("codec.ber_scanf.entry", "op", "ops", done, &span, NULL);
}

/* ---- this library's own encoder and alias decoder ---------------------------- */

#ifdef VELORN_LDAP_H
static void fber_encode(void)
{
    char *attrs[] = {"cn", "mail", "uid", NULL};
    struct bench_span span;
    struct berval *bv = NULL;
    BerElement *ber;
    long done;

    ber = fber_alloc();
    if (ber == NULL)
        bench_die("fber_alloc failed");
    if (fber_printf(ber, kSearchFormat, SEARCH_ARGS(attrs)) == -1)
        bench_die("fber_printf of the SearchRequest failed");
    if (fber_flatten(ber, &bv) != 0 || bv == NULL)
        bench_die("fber_flatten failed");
    check_encoding(bv, "fber_printf");
    ber_bvfree(bv);
    fber_free(ber);

    /* Takes the same steps as the classic stretch, with the same format and arguments and again no
       flattening, so the two figures per operation can be compared. */
    bench_span_start(&span);
    for (done = 0; done < bench_items(ENCODES, COUNTED) && bench_now() - span.t0 < kCapSeconds; ++done) {
        ber = fber_alloc();
        if (ber == NULL)
            bench_die("fber_alloc failed");
        if (fber_printf(ber, kSearchFormat, SEARCH_ARGS(attrs)) == -1)
            bench_die("fber_printf of the SearchRequest failed");
        fber_free(ber);
    }
    bench_report("codec.fber_printf.search", "op", "ops", done, &span, NULL);
}

/* Walks the entry with strings aliased in the element's buffer; a string
 * ends where the next header starts, so the walk tracks its position by
 * the strings' own addresses. */
static void alias_decode_once(const struct berval *entry, int check)
{
    BerElement *ber = fber_init2(entry);
    ber_len_t len = 0;
    char *s = NULL, *attrs_end = NULL;
    const char *pos;
    int attrs = 0, values = 0;

    if (ber == NULL)
        bench_die("fber_init2 failed");
    /* Skipping the outer header brings the DN next. The second call overwrites len with the DN's
       length, which the check below uses. */
    if (fber_skip_tag(ber, &len) == LBER_ERROR || fber_get_string_alias(ber, &s, &len) == LBER_ERROR)
        bench_die("alias decode of the entry's DN failed");
    if (check && (len != strlen(TARGET_DN) || memcmp(s, TARGET_DN, len) != 0))
        bench_die("alias decode: DN differs");
    /* Also sets attrs_end, the limit of the outer loop. An entry without attributes must stop
       here, because the do loop reads one before it tests its condition. */
    if (fber_first_element(ber, &len, &attrs_end) == LBER_ERROR)
        bench_die("alias decode: no attributes");
    do {
        char *type = NULL, *set_end = NULL;
        ber_len_t tlen = 0;
        int k = -1, i = 0;
        /* In order: enter the attribute's sequence, alias its type, then enter its set of values
           and learn where the set ends. */
        if (fber_skip_tag(ber, &len) == LBER_ERROR ||
            fber_get_string_alias(ber, &type, &tlen) == LBER_ERROR ||
            fber_first_element(ber, &len, &set_end) == LBER_ERROR)
            bench_die("alias decode of attribute %d failed", attrs);
        if (check) {
            /* Matches by length and memcmp, not through attr_index, because strcmp would need a
               NUL after the aliased type. */
            for (k = 0; k < ENTRY_ATTRS; ++k)
                if (strlen(kEntry[k].type) == tlen && memcmp(kEntry[k].type, type, tlen) == 0)
                    break;
            if (k == ENTRY_ATTRS)
                bench_die("alias decode: unknown attribute");
        }
        /* This is the end of the type, just before the set's own header, and so below set_end.
           Entering the loop relies on each attribute having at least one value, as every row of
           kEntry does. */
        pos = type + tlen;
        while (pos < set_end) {
            char *v = NULL;
            ber_len_t vlen = 0;
            if (fber_get_string_alias(ber, &v, &vlen) == LBER_ERROR)
                bench_die("alias decode of a value failed");
            if (check && (kEntry[k].values[i] == NULL || strlen(kEntry[k].values[i]) != vlen ||
                          memcmp(kEntry[k].values[i], v, vlen) != 0))
                bench_die("alias decode: value %d of %s differs", i, kEntry[k].type);
            bench_sink += vlen;
            /* The end of this value is where the next header would start. After the last value it
               equals set_end: for uid, the seven octets of b000001 finish the set and the loop
               ends. */
            pos = v + vlen;
            ++i;
            ++values;
        }
        /* Here pos is the end of the attribute's last value and so of the attribute itself; it
           equals attrs_end only after the last attribute. */
        ++attrs;
    } while (pos < attrs_end);
    /* The aliased strings lie in the element's buffer, so they are not freed one by one and must
       not be used after this. */
    fber_free(ber);
    if (attrs != ENTRY_ATTRS || values != ENTRY_VALUES)
        bench_die("alias decode: %d attributes and %d values, expected %d and %d", attrs, values,
                  ENTRY_ATTRS, ENTRY_VALUES);
}

static void alias_decode(const struct berval *entry)
{
    struct bench_span span;
    long done;

    alias_decode_once(entry, 1);
    bench_span_start(&span);
    for (done = 0; done < bench_items(DECODES, COUNTED) && bench_now() - span.t0 < kCapSeconds; ++done)
        alias_decode_once(entry, 0);
    bench_report("codec.fber_alias.entry", "op", "ops", done, &span, NULL);
}
#endif

int main(void)
{
    struct berval *entry;

    bench_banner();
    if (!bench_area_selected("codec"))
        return 0;
    /* Made with the classic encoder in both builds, so the decoders read an entry produced the
       same way whichever of them is selected. */
    entry = encode_entry();
    /* Selection is by group name: the prefix "codec.ber" picks both classic scenarios, but not the
       fber ones. */
    if (bench_selected("codec.ber_printf"))
        classic_encode();
    if (bench_selected("codec.ber_scanf"))
        classic_decode(entry);
#ifdef VELORN_LDAP_H
    if (bench_selected("codec.fber_printf"))
        fber_encode();
    if (bench_selected("codec.fber_alias"))
        alias_decode(entry);
#endif
    ber_bvfree(entry);
    return 0;
}
