// cli_os_file.h - reading a whole regular file, for the LDIF reader's
// ":<" values: a FIFO or device could block or never end, so only regular
// files are read. Inline: the reader is built into tests and fuzz targets
// on its own.
#ifndef VELORN_TOOLS_CLI_OS_FILE_H
#define VELORN_TOOLS_CLI_OS_FILE_H

#include <stddef.h>

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace velorn_cli {

#ifdef _WIN32
namespace os_detail {

inline std::string system_text(DWORD err) {
    char buf[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, buf,
                             sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == '.' || buf[n - 1] == ' ')) --n;
    if (n == 0) return "error " + std::to_string(err);
    return std::string(buf, n);
}

} // namespace os_detail
#endif

// Reads a regular file of at most max octets whole. false with *why ("not
// a regular file", "larger", or the system's reason) on failure.
inline bool os_read_regular_file(const std::string &path, size_t max, std::string *out, std::string *why) {
#ifdef _WIN32
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // A directory cannot be opened this way at all (access denied).
        DWORD attrs = GetFileAttributesA(path.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            *why = "not a regular file";
        else
            *why = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? "No such file or directory"
                                                                              : os_detail::system_text(err);
        return false;
    }
    // Only disk files: a pipe or device could block or never end.
    LARGE_INTEGER size;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
        CloseHandle(h);
        *why = "not a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(size.QuadPart) > max) {
        CloseHandle(h);
        *why = "larger";
        return false;
    }
    out->clear();
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD err = GetLastError();
            CloseHandle(h);
            *why = os_detail::system_text(err);
            return false;
        }
        if (n == 0) break;
        if (out->size() + n > max) {
            CloseHandle(h);
            *why = "larger";
            return false;
        }
        out->append(buf, n);
    }
    CloseHandle(h);
    return true;
#else
    // Only regular files: a FIFO or device could block or never end.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = "not a regular file";
        return false;
    }
    if (st.st_size > off_t(max)) {
        close(fd);
        *why = "larger";
        return false;
    }
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            *why = strerror(e);
            return false;
        }
        if (n == 0) break;
        if (out->size() + size_t(n) > max) {
            close(fd);
            *why = "larger";
            return false;
        }
        out->append(buf, size_t(n));
    }
    close(fd);
    return true;
#endif
}

} // namespace velorn_cli

#endif
