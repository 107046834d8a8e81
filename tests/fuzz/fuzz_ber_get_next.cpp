// fuzz_ber_get_next.cpp - the classic blocking reader fed from a socket
// pair: the input is written to one end and the write side shut, and
// elements are read from the other until the reader refuses; each element
// read is then decoded as a message would be.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core.h"
#include "liblber/lber_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(fds[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;   // what does not fit is left out
        off += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);

    ldap_sockbuf sb = {};
    sb.sb_sd = fds[0];
    for (int i = 0; i < 1000; ++i) {
        BerElement *ber = ber_alloc();
        if (!ber) break;
        ber_len_t len = 0;
        ber_tag_t tag = ber_get_next(&sb, &len, ber);
        if (tag == LBER_ERROR) {
            ber_free(ber, 1);
            break;
        }
        // A whole element: exactly its announced contents, within the
        // reader's maximum, with the spare octet zero.
        if (len == 0 || len > 0x7FFFFFFEu || ber->ber_end - ber->ber_buf != static_cast<long>(len) ||
            *ber->ber_end != '\0' || ber->ber_rwptr)
            abort();
        ber_int_t msgid = 0;
        ber_len_t oplen = 0;
        ber_int_t optag = 0;
        char *dn = nullptr;
        ber_scanf(ber, "itla", &msgid, &optag, &oplen, &dn);
        free(dn);
        ber_free(ber, 1);
    }
    ber_sockbuf_free_readahead(&sb);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
