// trace_file.h - a private trace file for the tests that read what the
// library traces. The trace library reads its settings once, when the first
// session (or trace call) starts it, so a test binary names the file in a
// global before anything runs:
//
//   velorn_test::TraceFile g_trace;          // at namespace scope
//   long start = g_trace.size();             // before the step under test
//   std::string t = g_trace.read_from(start);
//
// The mask is the test's own business (write_ldap_debug). The file is
// removed when the process ends.
#ifndef VELORN_TESTS_SUPPORT_TRACE_FILE_H
#define VELORN_TESTS_SUPPORT_TRACE_FILE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace velorn_test {

struct TraceFile {
    char path[64] = "/tmp/velorn_trace_XXXXXX";
    TraceFile() {
        int fd = mkstemp(path);
        if (fd >= 0) close(fd);
        setenv("VELORNLDAP_DEBUG_FILE", path, 1);
        unsetenv("VELORNLDAP_DEBUG");
    }
    ~TraceFile() { unlink(path); }
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;

    // What the file holds from offset off on.
    std::string read_from(long off) const {
        FILE *fp = fopen(path, "r");
        if (!fp) return "";
        fseek(fp, off, SEEK_SET);
        std::string out;
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
        fclose(fp);
        return out;
    }
    long size() const { return static_cast<long>(read_from(0).size()); }
};

} // namespace velorn_test

#endif
