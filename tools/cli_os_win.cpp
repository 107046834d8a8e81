// cli_os_win.cpp - the Windows form of velorn-ldap's system interface
// (cli_os.h): console mode for the silent password prompt, a console
// control handler for Ctrl-C, Winsock for the reachability probe.
#include "cli_os.h"
#include "cli_os_file.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"

namespace velorn_cli {

namespace {

// The volatile qualifies the pointer, not the function: os_on_interrupt sets it on the caller's
// thread and on_console_event reads it on another.
void (*volatile g_handler)() = nullptr;

// The system runs this on a thread of its own, beside the main one, so the handler it calls must
// do no more than is valid there, such as setting a flag. TRUE ends the handling, and without it
// the default handler would end the process; other events, such as closing the console, pass on
// with FALSE.
BOOL WINAPI on_console_event(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    if (g_handler) g_handler();
    return TRUE;
}

// The same words as the C library's texts on Linux for the failures a
// probe meets; the system's own text for the rest.
std::string socket_text(int err) {
    switch (err) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAECONNRESET: return "connection reset by peer";
    default: break;
    }
    std::string t = os_detail::system_text(static_cast<DWORD>(err));
    // System texts start with a capital; lowering it matches the fixed texts above.
    if (!t.empty()) t[0] = static_cast<char>(tolower(static_cast<unsigned char>(t[0])));
    return t;
}

} // namespace

// Must run before any stream is used: text mode would turn "\n" into "\r\n" on output, and on
// input drop the "\r" and take octet 0x1A as the end.
void os_init() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// *line must be null or a malloc block, since it goes to realloc; the caller frees it, also after
// -1. A last line without "\n" is still returned, and embedded NULs count in the length.
long os_getline(char **line, size_t *cap, FILE *f) {
    if (!line || !cap || !f) return -1;
    size_t n = 0;
    int c;
    while ((c = _getc_nolock(f)) != EOF) {
        // Keeps room for this character and the final NUL: with a capacity of 128, the buffer
        // doubles at n = 127.
        if (n + 2 > *cap) {
            size_t want = *cap ? *cap * 2 : 128;
            auto *p = static_cast<char *>(realloc(*line, want));
            if (!p) return -1;
            *line = p;
            *cap = want;
        }
        (*line)[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) return -1;
    (*line)[n] = '\0';
    return static_cast<long>(n);
}

bool os_stdin_is_terminal() { return _isatty(0) != 0; }

bool os_prompt_password(const char *prompt, std::string *out, bool stdin_busy) {
    // The console itself, whatever standard input and error are.
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE msg = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console, and the mode it yields is what gets restored
    // below.
    bool console = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
    if (!console) {
        if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        if (msg != INVALID_HANDLE_VALUE) CloseHandle(msg);
        // Reading the password from standard input here would swallow the first line of the data.
        if (stdin_busy) {
            fprintf(stderr, "%s: -W needs a terminal when standard input carries data\n", g_prog);
            return false;
        }
        fputs(prompt, stderr);
        fflush(stderr);
        out->clear();
        int c;
        while ((c = fgetc(stdin)) != EOF && c != '\n') out->push_back(static_cast<char>(c));
        if (!out->empty() && out->back() == '\r') out->pop_back();
        fputc('\n', stderr);
        return true;
    }
    DWORD written = 0;
    if (msg != INVALID_HANDLE_VALUE) WriteConsoleA(msg, prompt, static_cast<DWORD>(strlen(prompt)), &written, nullptr);
    // Line input keeps backspace working and processed input keeps Ctrl-C an event; only the echo
    // goes.
    bool restore = SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
    out->clear();
    char c;
    DWORD got = 0;
    while (ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n') out->push_back(c);
    if (!out->empty() && out->back() == '\r') out->pop_back();
    // The mode belongs to the console, not to this handle, so echo would stay off after closing
    // it.
    if (restore) SetConsoleMode(in, mode);
    if (msg != INVALID_HANDLE_VALUE) {
        WriteConsoleA(msg, "\r\n", 2, &written, nullptr);
        CloseHandle(msg);
    }
    CloseHandle(in);
    return true;
}

void os_on_interrupt(void (*handler)()) {
    // Stored before registration, so the first event already finds it.
    g_handler = handler;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The wait applies to each address: three silent ones at 5000 ms take about 15 s. Each return
// after a successful WSAStartup needs its WSACleanup.
std::string os_why_unreachable(const std::string &host, int port, int wait_ms) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return "the socket layer cannot be started";
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo *ai = nullptr;
    std::string service = std::to_string(port);
    int g = getaddrinfo(host.c_str(), service.c_str(), &hints, &ai);
    if (g == WSAHOST_NOT_FOUND || g == WSANO_DATA || g == WSANO_RECOVERY) {
        WSACleanup();
        return "name not found";
    }
    if (g != 0) {
        WSACleanup();
        return "name lookup failed: " + socket_text(g);
    }
    std::string why;
    for (struct addrinfo *p = ai; p; p = p->ai_next) {
        SOCKET s = WSASocketW(p->ai_family, p->ai_socktype, p->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            why = socket_text(WSAGetLastError());
            continue;
        }
        u_long on = 1;
        // Non-blocking, so that connect returns at once and select sets the time limit.
        ioctlsocket(s, FIONBIO, &on);
        int err = 0;
        if (connect(s, p->ai_addr, static_cast<int>(p->ai_addrlen)) != 0) {
            err = WSAGetLastError();
            if (err == WSAEWOULDBLOCK) {
                fd_set w, e;
                FD_ZERO(&w);
                FD_ZERO(&e);
                FD_SET(s, &w);
                // Winsock reports a failed connect in the exception set; without it a refusal
                // would pass for a time-out.
                FD_SET(s, &e);
                // 2500 ms becomes 2 s and 500000 microseconds.
                struct timeval tv {wait_ms / 1000, (wait_ms % 1000) * 1000};
                int n = select(0, nullptr, &w, &e, &tv);
                int len = sizeof err;
                // Otherwise SO_ERROR replaces WSAEWOULDBLOCK in err, with 0 for a connection made.
                if (n == 0) err = WSAETIMEDOUT;
                else if (n < 0) err = WSAGetLastError();
                else if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0)
                    err = WSAGetLastError();
            }
        }
        closesocket(s);
        if (err == 0) {
            freeaddrinfo(ai);
            WSACleanup();
            return "";
        }
        // The last address's failure is the one returned.
        why = socket_text(err);
    }
    freeaddrinfo(ai);
    WSACleanup();
    return why;
}

// An empty value removes the variable on Windows.
int os_setenv(const char *name, const char *value) { return _putenv_s(name, value) == 0 ? 0 : -1; }

// Counts from system start, so only differences mean anything, and clock changes do not move
// wait_result's deadline.
double os_now_s() { return static_cast<double>(GetTickCount64()) / 1000.0; }

} // namespace velorn_cli
