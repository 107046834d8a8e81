// The kit's failures reach the trace library with OpenSSL's own reasons,
// and no password does. Its own program: the trace settings are read once,
// on the kit's first call.
#include <fstream>
#include <sstream>

#include "unit/seckit/materials.h"

using namespace seckit_test;

namespace {

TEST(Trace, ReasonsAreTracedPasswordsAreNot) {
    Materials &m = Materials::get();
    std::string trace = m.dir / "trace.log";
    setenv("VELORNLDAP_DEBUG", "0xffff", 1);
    setenv("VELORNLDAP_DEBUG_FILE", trace.c_str(), 1);
    const char *pw = "Tr4ce-Must-Not-Show";
    std::string db = m.dir / "traced.p12";
    write_file(db, pkcs12_of(pw, "client", &m.client, {m.ca.cert}));
    {
        KitEnv wrong(db, "Wrong-Guess-1234");
        EXPECT_EQ(wrong.rc, HMX_ERR_BAD_KEYFILE_PW);
    }
    KitEnv env(db, pw);
    ASSERT_EQ(env.rc, 0);
    ServerOptions o;
    o.cert = &m.expired;
    TlsPeer peer(o);
    {
        KitConn conn(env.env, peer.port(), "localhost", "client");
        EXPECT_EQ(conn.rc, HMX_ERR_BAD_DATE);
    }
    peer.join();
    std::ifstream in(trace);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    EXPECT_NE(text.find("certificate has expired"), std::string::npos) << text;
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    EXPECT_NE(text.find("rc=401 Bad date"), std::string::npos) << text;
    EXPECT_NE(text.find("rc=408 Bad keyfile password"), std::string::npos) << text;
    EXPECT_NE(text.find("integrity check failed: wrong password"), std::string::npos) << text;
    EXPECT_EQ(text.find(pw), std::string::npos);
    EXPECT_EQ(text.find("Wrong-Guess-1234"), std::string::npos);
}

} // namespace
