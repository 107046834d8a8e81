// fuzz_seckit_keydb.cpp - arbitrary octets as the kit's key database (PKCS#12
// or PEM, under a fixed password) and as a stash file. The first octet picks
// the reader. A database that opens holds consistent identities; a stash
// secret that comes back lies on the file's first line.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "seckit/hmx_int.h"

namespace {

hmxmrb_ctx *kit_context() {
    static hmxmrb_ctx *c = [] {
        hmxmrb_ctx *x = nullptr;
        if (hmxmrb_open(0, &x) != 0) abort();
        return x;
    }();
    return c;
}

const char *stash_path() {
    static char path[64] = "";
    if (!*path) snprintf(path, sizeof path, "/tmp/fuzz-seckit-%d.sth", static_cast<int>(getpid()));
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t *body = data + 1;
    size_t n = size - 1;
    if (data[0] & 1) {
        int fd = open(stash_path(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 0;
        if (n && write(fd, body, n) != static_cast<ssize_t>(n)) abort();
        close(fd);
        char *pw = nullptr;
        int rc = hmxcms_read_stash(stash_path(), &pw);
        if (rc == 0) {
            size_t len = strlen(pw);
            if (len == 0 || len > n || memcmp(pw, body, len) != 0) abort();
            if (memchr(pw, '\n', len) || memchr(pw, '\r', len)) abort();
            hmxcms_free_secret(pw);
        } else if (pw) {
            abort();
        }
        return 0;
    }
    hmxcms_keydb *db = nullptr;
    int rc = hmxcms_parse(hmxmrb_libctx(kit_context()), body, n, "secret", &db);
    if (rc == 0) {
        if (!db || (db->nids == 0 && sk_X509_num(db->anchors) == 0)) abort();
        for (int i = 0; i < db->nids; i++) {
            if (!db->ids[i].label || !db->ids[i].key || !db->ids[i].cert) abort();
            if (hmxcms_find(db, db->ids[i].label) != &db->ids[i]) abort();
        }
        hmxcms_free(db);
    } else if (db) {
        abort();
    }
    return 0;
}
