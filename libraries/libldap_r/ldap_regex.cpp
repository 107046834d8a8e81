/*
 * ldap_regex.cpp - re_comp and re_exec: the small "ed"-style matcher.
 *
 * re_comp turns a pattern into one process-wide compiled form of at most
 * 1024 bytes: items of one operation byte and its operands, ended by 0.
 * re_exec matches it leftmost, with greedy closures that give back one
 * character at a time.
 *
 * Backtracking alone is polynomial with a degree as high as the number of
 * closures, so the matcher remembers what it learnt: the end of each
 * closure's run (runs do not depend on where they began), and the positions
 * from which the rest of the pattern after a closure is known to fail. Such
 * a failure holds as long as the captures that the rest refers back to are
 * the same, so a closure forgets it when they change; without
 * back-references it holds for the whole call. Recursion is one level per
 * closure of the pattern, so it is bounded by the compiled size. The memory
 * for what is remembered is optional: without it (a huge subject, or no
 * memory) the answer is the same, only slower. Before any of that, a
 * subject that lacks the pattern's fixed characters in order is turned
 * away, and no match is tried where they no longer all follow.
 *
 * The compiled pattern and the positions of the last match are process-wide
 * and not guarded: concurrent use is not supported. No locks are taken.
 */
#include <stdint.h>
#include <string.h>

#include <new>

#include "common/alloc.h"
#include "ldap.h"
#include "libldap_r/regex.h"

namespace {

enum Op : unsigned char {
    END = 0,
    CHR = 1,   /* one character: the character */
    ANY = 2,
    CCL = 3,   /* class: 16-byte bit set */
    BOL = 4,
    EOL = 5,
    BOT = 6,   /* start of group: number */
    EOT = 7,   /* end of group: number */
    BOW = 8,
    EOW = 9,
    REF = 10,  /* back-reference: group number */
    CLO = 11,  /* closure: the item, then END */
};

constexpr size_t MAXNFA = 1024;
constexpr size_t CCL_BYTES = 16;
constexpr int MAXTAG = 10;          /* groups 1 to 9; slot 0 is the whole match */
/* The smallest closure takes three bytes, and the final END one more. */
constexpr size_t MAXCLO = (MAXNFA - 1) / 3;

unsigned char g_nfa[MAXNFA] = {END};
bool g_compiled = false;
int g_ngroups = 0;
bool g_matched = false;
size_t g_bopat[MAXTAG];
size_t g_eopat[MAXTAG];

char *msg(const char *m) { return const_cast<char *>(m); }

void ccl_set(unsigned char *bits, unsigned c) { bits[(c / 8) % 16] |= static_cast<unsigned char>(1u << (c % 8)); }
bool ccl_has(const unsigned char *bits, unsigned char c) { return bits[(c / 8) % 16] & (1u << (c % 8)); }

bool is_word(unsigned char c) {
    c &= 0x7F;
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

/* Size of the closable item at nfa[i]. */
size_t item_len(const unsigned char *nfa, size_t i) {
    switch (nfa[i]) {
    case CHR: return 2;
    case CCL: return 1 + CCL_BYTES;
    default: return 1;   /* ANY */
    }
}

/* What the previous item allows a following "*" or "+" to do. */
enum class Last { None, Closable, Fixed, Closure };

char *compile(const unsigned char *pat, size_t len, unsigned char *nfa, int *ngroups) {
    size_t mp = 0;            /* next free byte */
    size_t lp = 0;            /* start of the last item */
    Last last = Last::None;
    unsigned char last_op = END;
    int tagi = 0;             /* groups opened so far */
    int tagstk[MAXTAG];       /* groups still open, innermost last */
    int tagc = 0;
    /* Every item must leave room for the final END. */
    auto room = [&](size_t n) { return mp + n <= MAXNFA - 1; };
    static const char too_long[] = "Regular expression too long";

    for (size_t i = 0; i < len; ++i) {
        unsigned char c = pat[i];
        size_t start = mp;
        switch (c) {
        case '.':
            if (!room(1)) return msg(too_long);
            nfa[mp++] = ANY;
            last = Last::Closable;
            break;
        case '^':
            if (i == 0) {
                nfa[mp++] = BOL;
                last = Last::Fixed;
            } else {
                if (!room(2)) return msg(too_long);
                nfa[mp++] = CHR;
                nfa[mp++] = c;
                last = Last::Closable;
            }
            break;
        case '$':
            if (!room(2)) return msg(too_long);
            if (i + 1 == len) {
                nfa[mp++] = EOL;
                last = Last::Fixed;
            } else {
                nfa[mp++] = CHR;
                nfa[mp++] = c;
                last = Last::Closable;
            }
            break;
        case '[': {
            if (!room(1 + CCL_BYTES)) return msg(too_long);
            unsigned char bits[CCL_BYTES] = {0};
            ++i;
            bool negate = i < len && pat[i] == '^';
            if (negate) ++i;
            unsigned prev = 0;
            if (i < len && (pat[i] == '-' || pat[i] == ']')) {
                prev = pat[i++];
                ccl_set(bits, prev);
            }
            while (i < len && pat[i] != ']') {
                if (pat[i] == '-' && i + 1 < len && pat[i + 1] != ']') {
                    /* prev itself is in already; add the rest of the range */
                    unsigned to = pat[i + 1];
                    for (unsigned ch = prev + 1; ch <= to; ++ch) ccl_set(bits, ch);
                    prev = to;
                    i += 2;
                } else {
                    prev = pat[i++];
                    ccl_set(bits, prev);
                }
            }
            if (i >= len) return msg("Missing ]");
            if (negate)
                for (auto &b : bits) b = static_cast<unsigned char>(~b);
            nfa[mp++] = CCL;
            memcpy(nfa + mp, bits, CCL_BYTES);
            mp += CCL_BYTES;
            last = Last::Closable;
            break;
        }
        case '*':
        case '+': {
            if (last == Last::None) return msg("Empty closure");
            if (last == Last::Fixed) return msg("Illegal closure");
            if (last == Last::Closure) continue;   /* a** is a*, a*+ is a* */
            size_t il = mp - lp;
            if (c == '*') {
                if (!room(2)) return msg(too_long);
                memmove(nfa + lp + 1, nfa + lp, il);
                nfa[lp] = CLO;
                mp += 1;
                nfa[mp++] = END;
            } else {
                /* x+ is x followed by x* */
                if (!room(il + 2)) return msg(too_long);
                size_t clo = mp;
                nfa[mp++] = CLO;
                memcpy(nfa + mp, nfa + lp, il);
                mp += il;
                nfa[mp++] = END;
                lp = clo;
            }
            last = Last::Closure;
            last_op = CLO;
            continue;   /* lp stays at the closure */
        }
        case '\\':
            if (++i == len) {
                /* a backslash at the very end stands for itself */
                if (!room(2)) return msg(too_long);
                nfa[mp++] = CHR;
                nfa[mp++] = '\\';
                last = Last::Closable;
                break;
            }
            c = pat[i];
            switch (c) {
            case '(':
                if (tagi >= MAXTAG - 1) return msg("Too many \\(\\) pairs");
                if (!room(2)) return msg(too_long);
                tagstk[tagc++] = ++tagi;
                nfa[mp++] = BOT;
                nfa[mp++] = static_cast<unsigned char>(tagi);
                last = Last::Fixed;
                break;
            case ')':
                if (tagc == 0) return msg("Unmatched \\)");
                if (last_op == BOT) return msg("Null pattern inside \\(\\)");
                if (!room(2)) return msg(too_long);
                nfa[mp++] = EOT;
                nfa[mp++] = static_cast<unsigned char>(tagstk[--tagc]);
                last = Last::Fixed;
                break;
            case '<':
                if (!room(1)) return msg(too_long);
                nfa[mp++] = BOW;
                last = Last::Fixed;
                break;
            case '>':
                if (last_op == BOW) return msg("Null pattern inside \\<\\>");
                if (!room(1)) return msg(too_long);
                nfa[mp++] = EOW;
                last = Last::Fixed;
                break;
            case '1': case '2': case '3': case '4': case '5':
            case '6': case '7': case '8': case '9': {
                int n = c - '0';
                if (n > tagi) return msg("Undetermined reference");
                /* Any group still open would refer to itself, not only the
                 * innermost one: its end is not known yet. */
                for (int k = 0; k < tagc; ++k)
                    if (tagstk[k] == n) return msg("Cyclical reference");
                if (!room(2)) return msg(too_long);
                nfa[mp++] = REF;
                nfa[mp++] = static_cast<unsigned char>(n);
                last = Last::Fixed;
                break;
            }
            default:
                if (!room(2)) return msg(too_long);
                nfa[mp++] = CHR;
                nfa[mp++] = c;
                last = Last::Closable;
                break;
            }
            break;
        default:
            if (!room(2)) return msg(too_long);
            nfa[mp++] = CHR;
            nfa[mp++] = c;
            last = Last::Closable;
            break;
        }
        lp = start;
        last_op = nfa[start];
    }
    if (tagc > 0) return msg("Unmatched \\(");
    nfa[mp++] = END;
    *ngroups = tagi;
    return nullptr;
}

/* ---- matching ---------------------------------------------------------- */

/* What the rest of the pattern after a closure depends on besides the
 * position: groups that the rest refers back to and that were closed before
 * the closure (their text counts), or opened before it and closed in the
 * rest (their start counts). */
struct CloInfo {
    uint16_t closed_mask;
    uint16_t open_mask;
};

struct Closure {
    /* The item's maximal run is known to cover [run_lo, run_end). */
    long run_lo = -1, run_end = -1;
    /* The rest fails from every position in [fail_lo, fail_hi]... */
    long fail_lo = 1, fail_hi = 0;
    /* ...and from the positions marked in this closure's row, as long as
     * the captures it depends on are these. */
    size_t sig_bo[MAXTAG];
    size_t sig_eo[MAXTAG];
    bool sig_set = false;
};

struct Matcher {
    const unsigned char *nfa;
    const unsigned char *s;
    long n;
    Closure *clo;              /* optional: nothing is remembered without it */
    uint8_t *marks;            /* optional: one row of bits per closure */
    size_t row_bytes;
    CloInfo info[MAXCLO];
    uint16_t clo_index[MAXNFA];
    size_t bopat[MAXTAG] = {};
    size_t eopat[MAXTAG] = {};

    bool item_matches(size_t ip, unsigned char c) const {
        switch (nfa[ip]) {
        case CHR: return c == nfa[ip + 1];
        case CCL: return ccl_has(nfa + ip + 1, c);
        default: return true;   /* ANY */
        }
    }

    /* End of the maximal run of the item from x. A run reaching the start
     * of the run seen before ends where that one ends. */
    long run_end(size_t ip, Closure &k, long x) {
        if (nfa[ip] == ANY) return n;
        if (k.run_lo >= 0 && x >= k.run_lo && x <= k.run_end) return k.run_end;
        long e = x;
        bool joined = false;
        while (e < n && item_matches(ip, s[e])) {
            if (++e == k.run_lo) {
                e = k.run_end;
                joined = true;
                break;
            }
        }
        k.run_lo = x;
        if (!joined) k.run_end = e;
        return e;
    }

    /* Forgets what closure k learnt when the captures it depends on have
     * changed since: a closed group by its text, an open one by its start. */
    void check_signature(size_t k) {
        Closure &c = clo[k];
        const CloInfo &in = info[k];
        bool same = c.sig_set;
        for (int g = 1; same && g < MAXTAG; ++g) {
            if (in.open_mask & (1u << g)) {
                same = c.sig_bo[g] == bopat[g];
            } else if (in.closed_mask & (1u << g)) {
                size_t len = eopat[g] - bopat[g];
                same = c.sig_eo[g] - c.sig_bo[g] == len &&
                       (c.sig_bo[g] == bopat[g] || memcmp(s + c.sig_bo[g], s + bopat[g], len) == 0);
            }
        }
        if (same) return;
        if (c.sig_set) {
            c.fail_lo = 1;
            c.fail_hi = 0;
            if (marks) memset(marks + k * row_bytes, 0, row_bytes);
        }
        memcpy(c.sig_bo, bopat, sizeof c.sig_bo);
        memcpy(c.sig_eo, eopat, sizeof c.sig_eo);
        c.sig_set = true;
    }

    bool marked(size_t k, long y) const {
        return marks && (marks[k * row_bytes + static_cast<size_t>(y) / 8] & (1u << (y % 8)));
    }
    void mark(size_t k, long y) {
        if (marks) marks[k * row_bytes + static_cast<size_t>(y) / 8] |= static_cast<uint8_t>(1u << (y % 8));
    }

    /* End offset of a match of nfa[ip...] at x, or -1. */
    long match(size_t ip, long x) {
        for (;;) {
            unsigned char op = nfa[ip++];
            switch (op) {
            case END:
                return x;
            case CHR:
                if (x >= n || s[x] != nfa[ip]) return -1;
                ++ip;
                ++x;
                break;
            case ANY:
                if (x >= n) return -1;
                ++x;
                break;
            case CCL:
                if (x >= n || !ccl_has(nfa + ip, s[x])) return -1;
                ip += CCL_BYTES;
                ++x;
                break;
            case BOL:
                if (x != 0) return -1;
                break;
            case EOL:
                if (x != n) return -1;
                break;
            case BOT:
                bopat[nfa[ip++]] = static_cast<size_t>(x);
                break;
            case EOT:
                eopat[nfa[ip++]] = static_cast<size_t>(x);
                break;
            case BOW:
                if (x >= n || !is_word(s[x]) || (x > 0 && is_word(s[x - 1]))) return -1;
                break;
            case EOW:
                if (x == 0 || !is_word(s[x - 1]) || (x < n && is_word(s[x]))) return -1;
                break;
            case REF: {
                int g = nfa[ip++];
                size_t len = eopat[g] - bopat[g];
                if (static_cast<size_t>(n - x) < len || memcmp(s + x, s + bopat[g], len) != 0) return -1;
                x += static_cast<long>(len);
                break;
            }
            case CLO: {
                size_t rest = ip + item_len(nfa, ip) + 1;
                if (!clo) {
                    long e = nfa[ip] == ANY ? n : x;
                    while (e < n && item_matches(ip, s[e])) ++e;
                    for (long y = e; y >= x; --y) {
                        long r = match(rest, y);
                        if (r >= 0) return r;
                    }
                    return -1;
                }
                size_t k = clo_index[ip - 1];
                Closure &c = clo[k];
                long e = run_end(ip, c, x);
                check_signature(k);
                for (long y = e; y >= x; --y) {
                    if (y >= c.fail_lo && y <= c.fail_hi) {
                        y = c.fail_lo;   /* the loop steps below it */
                        continue;
                    }
                    if (marked(k, y)) continue;
                    long r = match(rest, y);
                    if (r >= 0) return r;
                    mark(k, y);
                }
                /* Every position of this run has failed: widen the known
                 * interval, or start a new one. */
                if (c.fail_lo > c.fail_hi || x > c.fail_hi + 1 || e + 1 < c.fail_lo) {
                    c.fail_lo = x;
                    c.fail_hi = e;
                } else {
                    if (x < c.fail_lo) c.fail_lo = x;
                    if (e > c.fail_hi) c.fail_hi = e;
                }
                return -1;
            }
            default:
                return -1;   /* not produced by compile() */
            }
        }
    }
};

/* Numbers the closures and works out which captures the rest after each
 * one depends on: groups referred to after the closure whose start or end
 * is recorded before it. */
size_t scan_pattern(const unsigned char *nfa, Matcher &m) {
    size_t count = 0;
    uint16_t bo_seen = 0, eo_seen = 0;
    uint16_t referred_after[MAXCLO];
    for (size_t ip = 0; ip < MAXNFA && nfa[ip] != END;) {
        switch (nfa[ip]) {
        case CHR: ip += 2; break;
        case BOT: bo_seen = static_cast<uint16_t>(bo_seen | (1u << nfa[ip + 1])); ip += 2; break;
        case EOT: eo_seen = static_cast<uint16_t>(eo_seen | (1u << nfa[ip + 1])); ip += 2; break;
        case REF:
            for (size_t k = 0; k < count; ++k)
                referred_after[k] = static_cast<uint16_t>(referred_after[k] | (1u << nfa[ip + 1]));
            ip += 2;
            break;
        case CCL: ip += 1 + CCL_BYTES; break;
        case CLO:
            m.clo_index[ip] = static_cast<uint16_t>(count);
            m.info[count] = {eo_seen, static_cast<uint16_t>(bo_seen & ~eo_seen)};
            referred_after[count] = 0;
            ++count;
            ip += 1 + item_len(nfa, ip + 1) + 1;
            break;
        default: ip += 1; break;
        }
    }
    for (size_t k = 0; k < count; ++k) {
        m.info[k].closed_mask &= referred_after[k];
        m.info[k].open_mask &= referred_after[k];
    }
    return count;
}

/* Failure marks above this size are not worth the memory. */
constexpr size_t MAX_MARK_BYTES = 16u << 20;

} // namespace

char *re_comp(const char *pattern) noexcept {
    if (!pattern || !*pattern)
        return g_compiled ? nullptr : msg("No previous regular expression");
    g_compiled = false;
    g_matched = false;
    unsigned char nfa[MAXNFA];
    int ngroups = 0;
    char *err = compile(reinterpret_cast<const unsigned char *>(pattern), strlen(pattern), nfa, &ngroups);
    if (err) {
        g_nfa[0] = END;
        g_ngroups = 0;
        return err;
    }
    memcpy(g_nfa, nfa, sizeof nfa);
    g_ngroups = ngroups;
    g_compiled = true;
    return nullptr;
}

int re_exec(const char *subject) noexcept {
    g_matched = false;
    if (!subject || !g_compiled || g_nfa[0] == END) return 0;

    Matcher mt;   /* a few KB of stack; what is remembered lives on the heap */
    mt.nfa = g_nfa;
    mt.s = reinterpret_cast<const unsigned char *>(subject);
    mt.n = static_cast<long>(strlen(subject));
    size_t nclo = scan_pattern(g_nfa, mt);
    mt.row_bytes = static_cast<size_t>(mt.n) / 8 + 1;
    ldap_unique<Closure> clo;
    ldap_unique<uint8_t> marks;
    if (nclo > 0) {
        clo.reset(static_cast<Closure *>(ldap_int_malloc(nclo * sizeof(Closure))));
        if (clo)
            for (size_t k = 0; k < nclo; ++k) new (clo.get() + k) Closure;
        if (clo && mt.row_bytes <= MAX_MARK_BYTES / nclo)
            marks.reset(static_cast<uint8_t *>(ldap_int_calloc(nclo, mt.row_bytes)));
    }
    mt.clo = clo.get();
    mt.marks = marks.get();

    /* Every character item outside a closure is matched once, in order, so
     * a match can only start where they all still follow as a
     * subsequence: find the last such start, from the right. */
    long last_start = mt.n;
    {
        unsigned char seq[MAXNFA];
        size_t m = 0;
        for (size_t ip = 0; g_nfa[ip] != END;) {
            switch (g_nfa[ip]) {
            case CHR: seq[m++] = g_nfa[ip + 1]; ip += 2; break;
            case BOT: case EOT: case REF: ip += 2; break;
            case CCL: ip += 1 + CCL_BYTES; break;
            case CLO: ip += 1 + item_len(g_nfa, ip + 1) + 1; break;
            default: ip += 1; break;
            }
        }
        if (m > 0) {
            size_t j = m;
            last_start = -1;
            for (long i = mt.n - 1; i >= 0; --i) {
                if (mt.s[i] == seq[j - 1] && --j == 0) {
                    last_start = i;
                    break;
                }
            }
            if (last_start < 0) return 0;
        }
    }

    long start = -1, end = -1;
    if (g_nfa[0] == BOL) {
        end = mt.match(0, 0);
        start = 0;
    } else {
        /* Every position is tried, the end of the subject included, so that
         * a pattern that can match only there (x*$) does. */
        for (long x = 0; x <= last_start; ++x) {
            if (g_nfa[0] == CHR) {
                const void *hit = memchr(mt.s + x, g_nfa[1], static_cast<size_t>(last_start + 1 - x));
                if (!hit) break;
                x = static_cast<const unsigned char *>(hit) - mt.s;
            }
            end = mt.match(0, x);
            if (end >= 0) {
                start = x;
                break;
            }
        }
    }
    if (end < 0) return 0;
    for (int g = 1; g <= g_ngroups; ++g) {
        g_bopat[g] = mt.bopat[g];
        g_eopat[g] = mt.eopat[g];
    }
    g_bopat[0] = static_cast<size_t>(start);
    g_eopat[0] = static_cast<size_t>(end);
    g_matched = true;
    return 1;
}

bool re_match_span(int group, size_t *start, size_t *end) noexcept {
    if (!g_matched || group < 0 || group > g_ngroups) return false;
    *start = g_bopat[group];
    *end = g_eopat[group];
    return true;
}
