/*
 * bench_limits.c - what this machine and the server allow, measured in the
 * same run as the libraries, with no LDAP library call:
 *
 * - limit.loopback_rtt (and .compare, .bind): the exchange of a small
 *   search (a compare, a simple bind) with a forked echo process over
 *   loopback TCP, TCP_NODELAY on both ends as the libraries and slapd set
 *   it. The request and the response messages are the very octets the
 *   private slapd exchanged for that operation (captured once at start),
 *   and the echo process writes them as slapd does, one write per message
 *   (a search's entry and its result in two). The client's CPU per
 *   exchange is the floor under a library's CPU per operation.
 * - limit.memcpy: a memcpy of a small message.
 * - limit.conn_pipeline.16 and .1: one connection to slapd from raw
 *   sockets (pre-encoded requests, responses framed but not decoded) with
 *   16 (or 1) small searches kept in flight; limit.conns.16: 16 such
 *   connections with one search each, driven by poll from one thread. The
 *   rates are what slapd gives one connection (and 16), the ceiling under
 *   the libraries' shared-handle, pipeline and own-handle rates.
 *
 * It is built against each library only so that both builds measure the
 * limits in their own turn.
 */
#include "bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

volatile unsigned long bench_sink;

enum {
    MSG = 128,               /* the memcpy's size */
    ROUND_TRIPS = 20000,
    COPIES = 20000000,
    COUNTED = 1000,
    CONN_OPS = 12000,        /* as many as the thread scenarios do */
    MAX_CONNS = 16,
    MAX_DEPTH = 16,
    WARMUP = 200,
    MAX_RESP = 4,
    BUF = 65536
};
static const double kCapSeconds = 20.0;

/* ---- raw LDAP messages ---------------------------------------------------- */

struct msg {
    unsigned char b[4096];
    size_t n;
};

static void put(struct msg *m, const void *p, size_t n)
{
    if (m->n + n > sizeof m->b)
        bench_die("a raw message outgrew its buffer");
    memcpy(m->b + m->n, p, n);
    m->n += n;
}

/* Appends tag, definite length (shortest form) and content. */
static void tlv(struct msg *m, unsigned char tag, const void *content, size_t n)
{
    unsigned char h[4];
    size_t k = 0;
    h[k++] = tag;
    if (n < 0x80) {
        h[k++] = (unsigned char)n;
    } else if (n < 0x100) {
        h[k++] = 0x81;
        h[k++] = (unsigned char)n;
    } else {
        h[k++] = 0x82;
        h[k++] = (unsigned char)(n >> 8);
        h[k++] = (unsigned char)n;
    }
    put(m, h, k);
    put(m, content, n);
}

static void tlv_str(struct msg *m, unsigned char tag, const char *s)
{
    tlv(m, tag, s, strlen(s));
}

static void tlv_msg(struct msg *m, unsigned char tag, const struct msg *content)
{
    tlv(m, tag, content->b, content->n);
}

/* A small non-negative INTEGER (or ENUMERATED) in its shortest form. */
static void tlv_int(struct msg *m, unsigned char tag, unsigned v)
{
    unsigned char b[5];
    size_t k = sizeof b;
    do {
        b[--k] = (unsigned char)v;
        v >>= 8;
    } while (v != 0);
    if (b[k] & 0x80)
        b[--k] = 0;
    tlv(m, tag, b + k, sizeof b - k);
}

static void ldap_message(struct msg *out, int msgid, const struct msg *op)
{
    struct msg body = {.n = 0};
    out->n = 0;
    tlv_int(&body, 0x02, (unsigned)msgid);
    put(&body, op->b, op->n);
    tlv_msg(out, 0x30, &body);
}

static void bind_request(struct msg *out, int msgid, const char *dn, const char *pw)
{
    struct msg c = {.n = 0}, op = {.n = 0};
    tlv_int(&c, 0x02, 3);
    tlv_str(&c, 0x04, dn);
    tlv_str(&c, 0x80, pw);
    tlv_msg(&op, 0x60, &c);
    ldap_message(out, msgid, &op);
}

/* The small search of the single-entry scenarios: base scope, no alias
 * dereferencing, no limits, (objectClass=*), cn, mail and uid. */
static void search_request(struct msg *out, int msgid, const char *base)
{
    static const char *const attrs[] = {"cn", "mail", "uid"};
    static const unsigned char zero = 0;
    struct msg c = {.n = 0}, a = {.n = 0}, op = {.n = 0};
    size_t i;
    tlv_str(&c, 0x04, base);
    tlv_int(&c, 0x0a, 0);
    tlv_int(&c, 0x0a, 0);
    tlv_int(&c, 0x02, 0);
    tlv_int(&c, 0x02, 0);
    tlv(&c, 0x01, &zero, 1);
    tlv_str(&c, 0x87, "objectClass");
    for (i = 0; i < sizeof attrs / sizeof attrs[0]; ++i)
        tlv_str(&a, 0x04, attrs[i]);
    tlv_msg(&c, 0x30, &a);
    tlv_msg(&op, 0x63, &c);
    ldap_message(out, msgid, &op);
}

static void compare_request(struct msg *out, int msgid, const char *dn)
{
    struct msg c = {.n = 0}, ava = {.n = 0}, op = {.n = 0};
    tlv_str(&c, 0x04, dn);
    tlv_str(&ava, 0x04, "sn");
    tlv_str(&ava, 0x04, "Smith");
    tlv_msg(&c, 0x30, &ava);
    tlv_msg(&op, 0x6e, &c);
    ldap_message(out, msgid, &op);
}

/* One whole message at the start of buf[0..have): its length, message id,
 * operation tag and (for a result) result code; 0 while incomplete. */
struct frame {
    size_t len;
    int msgid;
    unsigned char op;
    int code;
};

static int frame_of(const unsigned char *b, size_t have, struct frame *f)
{
    size_t hl, len, i, k;
    if (have < 2)
        return 0;
    if (b[0] != 0x30)
        bench_die("raw client: a message starting 0x%02x", b[0]);
    if (b[1] < 0x80) {
        hl = 2;
        len = b[1];
    } else {
        k = b[1] & 0x7f;
        if (k == 0 || k > 4)
            bench_die("raw client: a length of %zu octets", k);
        if (have < 2 + k)
            return 0;
        for (len = 0, i = 0; i < k; ++i)
            len = len << 8 | b[2 + i];
        hl = 2 + k;
    }
    if (have < hl + len)
        return 0;
    f->len = hl + len;
    /* messageID: a short INTEGER, then the operation's tag and length
     * (short or long form), then a result's ENUMERATED code. */
    b += hl;
    if (len < 5 || b[0] != 0x02 || b[1] == 0 || b[1] > 4 || (size_t)b[1] + 3 > len)
        bench_die("raw client: no message id");
    for (f->msgid = 0, i = 0; i < b[1]; ++i)
        f->msgid = f->msgid << 8 | b[2 + i];
    b += 2 + b[1];
    f->op = b[0];
    f->code = -1;
    k = b[1] < 0x80 ? 2 : 2 + (size_t)(b[1] & 0x7f);
    if (f->op == 0x61 || f->op == 0x65 || f->op == 0x6f) {
        if (b[k] != 0x0a || b[k + 1] != 1)
            bench_die("raw client: a result without a code");
        f->code = b[k + 2];
    }
    return 1;
}

static int io_full(int fd, const void *buf, size_t n, int writing)
{
    size_t off = 0;
    while (off < n) {
        ssize_t k = writing ? send(fd, (const char *)buf + off, n - off, MSG_NOSIGNAL)
                            : recv(fd, (char *)buf + off, n - off, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return -1;
        off += (size_t)k;
    }
    return 0;
}

static void nodelay(int fd)
{
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        bench_die("setsockopt(TCP_NODELAY): %s", strerror(errno));
}

static int tcp_connect(const struct sockaddr_in *sa)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        bench_die("socket: %s", strerror(errno));
    if (connect(fd, (const struct sockaddr *)sa, sizeof *sa) != 0)
        bench_die("connect: %s", strerror(errno));
    nodelay(fd);
    return fd;
}

/* A connection's read side: what has arrived and not been taken yet. */
struct conn {
    int fd;
    unsigned char in[BUF];
    size_t have;
};

/* Reads until one whole message is there and takes it. */
static void read_message(struct conn *c, struct frame *f, struct msg *copy)
{
    while (!frame_of(c->in, c->have, f)) {
        ssize_t k = recv(c->fd, c->in + c->have, sizeof c->in - c->have, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            bench_die("raw client: the server closed or failed: %s", k < 0 ? strerror(errno) : "end of stream");
        c->have += (size_t)k;
    }
    if (copy != NULL) {
        copy->n = 0;
        put(copy, c->in, f->len);
    }
    memmove(c->in, c->in + f->len, c->have - f->len);
    c->have -= f->len;
}

static void server_address(const struct bench_server *srv, struct sockaddr_in *sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons((unsigned short)srv->port);
    if (inet_pton(AF_INET, srv->host, &sa->sin_addr) != 1)
        bench_die("%s is not an IPv4 address", srv->host);
}

/* A raw connection to the server, bound as the administrator. */
static void raw_open(struct conn *c, const struct bench_server *srv)
{
    struct sockaddr_in sa;
    struct msg req;
    struct frame f;
    server_address(srv, &sa);
    c->fd = tcp_connect(&sa);
    c->have = 0;
    bind_request(&req, 1, srv->admin_dn, srv->password);
    if (io_full(c->fd, req.b, req.n, 1) != 0)
        bench_die("raw client: sending the bind: %s", strerror(errno));
    read_message(c, &f, NULL);
    if (f.op != 0x61 || f.code != 0)
        bench_die("raw client: the bind answered op 0x%02x code %d", f.op, f.code);
}

static void raw_close(struct conn *c)
{
    static const unsigned char unbind[] = {0x30, 0x05, 0x02, 0x01, 0x7f, 0x42, 0x00};
    if (io_full(c->fd, unbind, sizeof unbind, 1) != 0 || close(c->fd) != 0)
        bench_die("raw client: closing: %s", strerror(errno));
}

/* ---- the shapes of the small operations ------------------------------------- */

/* A request and the messages the server answered it with. */
struct shape {
    const char *scenario;
    struct msg req;
    struct msg resp[MAX_RESP];
    int nresp;
    size_t resp_octets;
};

enum { SHAPE_SEARCH, SHAPE_COMPARE, SHAPE_BIND, SHAPES };
static struct shape shapes[SHAPES];

static void capture(struct conn *c, struct shape *sh, unsigned char last_op, int ok_code)
{
    struct frame f;
    if (io_full(c->fd, sh->req.b, sh->req.n, 1) != 0)
        bench_die("capture: send: %s", strerror(errno));
    sh->nresp = 0;
    sh->resp_octets = 0;
    do {
        if (sh->nresp == MAX_RESP)
            bench_die("capture: more than %d messages for one %s", MAX_RESP, sh->scenario);
        read_message(c, &f, &sh->resp[sh->nresp]);
        sh->resp_octets += f.len;
        ++sh->nresp;
    } while (f.op != last_op);
    if (f.code != ok_code)
        bench_die("capture: %s answered %d", sh->scenario, f.code);
}

/* One exchange of each small operation with the real server, kept as the
 * octets the floors then exchange with the echo process. */
static void capture_shapes(const struct bench_server *srv, const char *dn)
{
    struct conn *c = bench_malloc(sizeof *c);
    shapes[SHAPE_SEARCH].scenario = "limit.loopback_rtt";
    search_request(&shapes[SHAPE_SEARCH].req, 2, dn);
    shapes[SHAPE_COMPARE].scenario = "limit.loopback_rtt.compare";
    compare_request(&shapes[SHAPE_COMPARE].req, 3, dn);
    shapes[SHAPE_BIND].scenario = "limit.loopback_rtt.bind";
    bind_request(&shapes[SHAPE_BIND].req, 4, srv->admin_dn, srv->password);
    raw_open(c, srv);
    capture(c, &shapes[SHAPE_SEARCH], 0x65, 0);
    if (shapes[SHAPE_SEARCH].nresp != 2)
        bench_die("capture: the small search gave %d messages", shapes[SHAPE_SEARCH].nresp);
    capture(c, &shapes[SHAPE_COMPARE], 0x6f, LDAP_COMPARE_TRUE);
    capture(c, &shapes[SHAPE_BIND], 0x61, 0);
    raw_close(c);
    free(c);
}

/* ---- the loopback floors ------------------------------------------------------ */

/* The echo side: takes each request and answers with the captured
 * messages, one write each; a client that vanishes ends it through the
 * alarm. */
static void echo_child(int lfd, const struct shape *sh)
{
    unsigned char buf[sizeof sh->req.b];
    int fd, i;
    alarm(120);
    fd = accept(lfd, NULL, NULL);
    if (fd < 0)
        _exit(2);
    if (close(lfd) != 0)
        _exit(2);
    nodelay(fd);
    while (io_full(fd, buf, sh->req.n, 0) == 0)
        for (i = 0; i < sh->nresp; ++i)
            if (io_full(fd, sh->resp[i].b, sh->resp[i].n, 1) != 0)
                _exit(3);
    _exit(close(fd) == 0 ? 0 : 4);
}

static void loopback_rtt(const struct shape *sh)
{
    struct sockaddr_in sa;
    socklen_t salen = sizeof sa;
    static unsigned char in[16384];
    struct bench_lat lat;
    struct bench_span span;
    long done, i, n = bench_items(ROUND_TRIPS, COUNTED);
    long saved_srv = bench_srv_pid;
    int lfd, fd, status = 0;
    pid_t child;

    lfd = socket(AF_INET, SOCK_STREAM, 0);
    if (lfd < 0)
        bench_die("socket: %s", strerror(errno));
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    if (bind(lfd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, (struct sockaddr *)&sa, &salen) != 0)
        bench_die("loopback listener: %s", strerror(errno));
    fflush(stdout);
    child = fork();
    if (child < 0)
        bench_die("fork: %s", strerror(errno));
    if (child == 0)
        echo_child(lfd, sh);
    if (close(lfd) != 0)
        bench_die("close: %s", strerror(errno));
    fd = tcp_connect(&sa);

    /* The client sends the request and reads, into a buffer as large as a
     * library's read-ahead, until the whole answer is in: the least an
     * exchange of these octets costs. */
    bench_lat_init(&lat, (size_t)n);
    for (i = 0; i < WARMUP + n; ++i) {
        double t = bench_now();
        size_t got = 0;
        if (i == WARMUP) {
            /* The "server" figures of a floor are the echo process's. */
            bench_srv_pid = child;
            bench_span_start(&span);
        }
        if (i >= WARMUP && bench_now() - span.t0 >= kCapSeconds)
            break;
        if (io_full(fd, sh->req.b, sh->req.n, 1) != 0)
            bench_die("loopback exchange: send: %s", strerror(errno));
        while (got < sh->resp_octets) {
            ssize_t k = recv(fd, in, sizeof in, 0);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                bench_die("loopback exchange: recv: %s", k < 0 ? strerror(errno) : "end of stream");
            got += (size_t)k;
        }
        if (got != sh->resp_octets)
            bench_die("loopback exchange: %zu octets for %zu", got, sh->resp_octets);
        if (i >= WARMUP)
            bench_lat_add(&lat, bench_now() - t);
    }
    done = i - WARMUP;
    bench_report(sh->scenario, "op", "ops", done, &span, &lat);
    bench_srv_pid = saved_srv;
    bench_lat_free(&lat);

    /* The echo process ends at this end of stream. */
    if (close(fd) != 0)
        bench_die("close: %s", strerror(errno));
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bench_die("the echo process failed (status %d)", status);
}

/* ---- the server's ceiling -------------------------------------------------------- */

/* nconns raw connections, each keeping depth small searches in flight
 * (message ids 2 .. depth+1, each sent again once its result is in);
 * after each read every finished search's successor goes out in one send. */
static void conn_ceiling(const char *scenario, const struct bench_server *srv, const char *dn,
                         int nconns, int depth)
{
    static struct conn conns[MAX_CONNS];
    static struct msg reqs[MAX_DEPTH + 2];
    static double sent_at[MAX_CONNS][MAX_DEPTH + 2];
    struct pollfd pfd[MAX_CONNS];
    struct bench_lat lat;
    struct bench_span span;
    long total = bench_items(CONN_OPS, COUNTED), warm = WARMUP, sent = 0, completed = 0,
         entries = 0, limit;
    int i, d, timed = 0;

    if (!bench_selected(scenario))
        return;
    for (d = 0; d < depth; ++d)
        search_request(&reqs[d + 2], d + 2, dn);
    for (i = 0; i < nconns; ++i)
        raw_open(&conns[i], srv);
    bench_lat_init(&lat, (size_t)total);

    /* A warm-up stretch on the same connections, then the timed one. */
    for (;;) {
        limit = timed ? total : warm;
        sent = completed = entries = 0;
        if (timed)
            bench_span_start(&span);
        for (i = 0; i < nconns; ++i) {
            struct msg batch = {.n = 0};
            for (d = 0; d < depth && sent < limit; ++d, ++sent) {
                put(&batch, reqs[d + 2].b, reqs[d + 2].n);
                sent_at[i][d + 2] = bench_now();
            }
            if (io_full(conns[i].fd, batch.b, batch.n, 1) != 0)
                bench_die("%s: send: %s", scenario, strerror(errno));
        }
        while (completed < sent) {
            int ready;
            if (timed && bench_now() - span.t0 >= kCapSeconds)
                limit = sent;
            if (nconns > 1) {
                for (i = 0; i < nconns; ++i) {
                    pfd[i].fd = conns[i].fd;
                    pfd[i].events = POLLIN;
                    pfd[i].revents = 0;
                }
                ready = poll(pfd, (nfds_t)nconns, 30000);
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready <= 0)
                    bench_die("%s: no answer within 30 s", scenario);
            } else {
                pfd[0].revents = POLLIN;
            }
            for (i = 0; i < nconns; ++i) {
                struct conn *c = &conns[i];
                struct msg batch = {.n = 0};
                struct frame f;
                ssize_t k;
                if (pfd[i].revents == 0)
                    continue;
                k = recv(c->fd, c->in + c->have, sizeof c->in - c->have, 0);
                if (k < 0 && errno == EINTR)
                    continue;
                if (k <= 0)
                    bench_die("%s: recv: %s", scenario, k < 0 ? strerror(errno) : "end of stream");
                c->have += (size_t)k;
                {
                    size_t off = 0;
                    while (frame_of(c->in + off, c->have - off, &f)) {
                        off += f.len;
                        if (f.msgid < 2 || f.msgid >= depth + 2)
                            bench_die("%s: a response to message %d", scenario, f.msgid);
                        if (f.op == 0x64) {
                            ++entries;
                        } else if (f.op == 0x65) {
                            if (f.code != 0)
                                bench_die("%s: a search answered %d", scenario, f.code);
                            if (timed)
                                bench_lat_add(&lat, bench_now() - sent_at[i][f.msgid]);
                            ++completed;
                            if (sent < limit) {
                                put(&batch, reqs[f.msgid].b, reqs[f.msgid].n);
                                sent_at[i][f.msgid] = bench_now();
                                ++sent;
                            }
                        } else {
                            bench_die("%s: an answer of type 0x%02x", scenario, f.op);
                        }
                    }
                    memmove(c->in, c->in + off, c->have - off);
                    c->have -= off;
                }
                if (batch.n > 0 && io_full(c->fd, batch.b, batch.n, 1) != 0)
                    bench_die("%s: send: %s", scenario, strerror(errno));
            }
        }
        if (entries != completed)
            bench_die("%s: %ld entries for %ld searches", scenario, entries, completed);
        if (timed)
            break;
        timed = 1;
    }
    bench_report(scenario, "op", "ops", completed, &span, &lat);
    bench_lat_free(&lat);
    for (i = 0; i < nconns; ++i)
        raw_close(&conns[i]);
}

static void copy(void)
{
    static char src[MSG], dst[MSG];
    struct bench_span span;
    long done;

    memset(src, 'y', sizeof src);
    bench_span_start(&span);
    for (done = 0; done < bench_items(COPIES, COUNTED); ++done) {
        if ((done & 0xffff) == 0 && bench_now() - span.t0 >= kCapSeconds)
            break;
        memcpy(dst, src, MSG);
        /* The copy must happen every time: the compiler may assume the
         * barrier reads dst and changes src. */
        __asm__ __volatile__("" : : "r"(dst), "r"(src) : "memory");
    }
    bench_report("limit.memcpy", "op", "ops", done, &span, NULL);
    bench_sink += (unsigned char)dst[MSG - 1];
}

int main(void)
{
    struct bench_server srv;
    char dn[512];
    int i;

    bench_banner();
    if (!bench_area_selected("limit"))
        return 0;
    if (bench_area_selected("limit.loopback_rtt") || bench_area_selected("limit.conn")) {
        bench_server_load(&srv);
        bench_target_dn(&srv, dn, sizeof dn);
        capture_shapes(&srv, dn);
        for (i = 0; i < SHAPES; ++i)
            if (bench_selected(shapes[i].scenario))
                loopback_rtt(&shapes[i]);
        conn_ceiling("limit.conn_pipeline.1", &srv, dn, 1, 1);
        conn_ceiling("limit.conn_pipeline.16", &srv, dn, 1, 16);
        conn_ceiling("limit.conns.16", &srv, dn, 16, 1);
    }
    /* No server takes part in a copy. */
    bench_srv_pid = 0;
    if (bench_selected("limit.memcpy"))
        copy();
    return 0;
}
