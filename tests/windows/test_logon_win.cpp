// The logon domain of the current user, from netapi32.dll loaded at run
// time: Windows (and Wine) always name one, the machine's own name when it
// belongs to no domain.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "locate/locate.h"

namespace {

TEST(LogonWin, NetapiNamesTheLogonDomain) {
    char *domain = ldapdns_logon_domain();
    ASSERT_NE(domain, nullptr);
    EXPECT_GT(strlen(domain), 0u);
    // netapi32 is given back after the call.
    EXPECT_EQ(GetModuleHandleA("netapi32.dll"), nullptr);
    free(domain);
}

} // namespace
