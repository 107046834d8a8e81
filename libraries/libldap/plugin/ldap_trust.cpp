// ldap_trust.cpp - the POSIX form of the files the plug-in code trusts: a
// regular file (after symbolic links), writable by neither group nor
// others, owned by root or the effective user; and the raised-privilege
// probe (AT_SECURE).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/alloc.h"
#include "debug/ldapdbg.h"
#include "plugin/plugin.h"

int ldap_os_secure_process() noexcept { return getauxval(AT_SECURE) != 0; }

bool ldap_file_exists(const char *path) noexcept {
    if (!path) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The size checked is the size read: a file that grows meanwhile is refused.
int ldap_read_trusted_file(const char *path, size_t max, char **text, size_t *len) noexcept {
    *text = nullptr;
    *len = 0;
    // Not blocking: a FIFO put in the file's place must not stall the bind.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT)
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: cannot open %s: errno %d\n", path, errno);
        return LDAP_PLUGIN_CONF_NOT_OPENED;
    }
    struct stat st;
    const char *why = nullptr;
    if (fstat(fd, &st) != 0)
        why = "cannot be examined";
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "writable by group or others";
    else if (st.st_uid != 0 && st.st_uid != geteuid())
        why = "owned by another user";
    else if (static_cast<unsigned long long>(st.st_size) > max)
        why = "too large";
    if (why) {
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: %s refused: %s\n", path, why);
        close(fd);
        return LDAP_PLUGIN_CONF_NOT_OPENED;
    }
    size_t cap = static_cast<size_t>(st.st_size) + 1;
    auto *buf = static_cast<char *>(ldap_int_malloc(cap));
    if (!buf) {
        close(fd);
        return LDAP_NO_MEMORY;
    }
    size_t got = 0;
    while (got < cap) {
        ssize_t r = read(fd, buf + got, cap - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: read of %s failed: errno %d\n", path, errno);
            close(fd);
            free(buf);
            return LDAP_PLUGIN_CONF_NOT_OPENED;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (got == cap) {
        // Grew while it was read: not the file that was checked.
        LDAP_TRACE(LDAP_DBG_ERRORS, "ldap_read_conf_file: %s changed while read\n", path);
        free(buf);
        return LDAP_PLUGIN_CONF_NOT_OPENED;
    }
    *text = buf;
    *len = got;
    return 0;
}
