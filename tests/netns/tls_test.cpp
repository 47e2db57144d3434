// The TLS agent built for "[::1]" in a network of its own: the peer's
// certificate must carry ::1 among its addresses, and no server name goes out
// for an address.
#include "netns.h"
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/run_agent.h"
#include "tls_peer.h"

#include <sys/stat.h>

namespace {

using lines = std::vector<std::string>;

const char tls_v6_agent[] = ZEMORAL_NETNS_TLS_V6_AGENT;
const char password[] = "s1x:tls";
// The settings written below give only the hostname; the myip, backmx and wildcard values here are
// what the agent must send when the file is silent on them.
const char target[] = "/dyn/dyndns.php?hostname=myhost&myip=1.1.1.1&backmx=NO&wildcard=OFF";

std::string certs(const std::string& name)
{
    return std::string(ZEMORAL_TEST_CERTS) + "/" + name;
}

class TlsInNetns : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        REQUIRE_NETNS();
    }
};

}  // namespace

// One agent run per certificate, each against a fresh peer on ::1: a match must end in a full
// request, a mismatch in exit code 8 before any request byte leaves.
TEST_F(TlsInNetns, Ipv6AddressMustBeAmongTheCertificatesAddresses)
{
    struct cert_case {
        const char* cert;
        const char* key;
        int code;
        const char* error;  // the handshake's failure, null for none
    };
    const cert_case cases[] = {
        {"server.pem", "server.key", 0, nullptr},
        {"v4only.pem", "v4only.key", 8, "IP address mismatch"},
        {"other.pem", "other.key", 8, "IP address mismatch"},
    };
    // Must stay a reference into the array: the run directory's name, 0, 1 or 2, comes from its
    // distance to the first element.
    for (const cert_case& c : cases) {
        SCOPED_TRACE(c.cert);
        tls_script script;
        script.cert = certs(c.cert);
        script.key = certs(c.key);
        script.reply = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood";
        // Lives for one pass only, so the port is given up before the next pass listens on it
        // again.
        TlsPeer peer(script, netns::port, "::1");
        ASSERT_TRUE(peer.listening());
        std::string run_dir = dir_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
        write_file(run_dir + "/ZEMORAL.INI",
                   std::string("USERID: joe\nPASSWORD: ") + password + "\nHOSTNAME: myhost\nPERIOD: 0\nVERBOSE: 1\n");
        agent_exit r = run_binary(tls_v6_agent, run_dir, 20000);
        std::string log = read_file(run_dir + "/ZEMORAL.LOG");
        e2e::expect_ran(r, c.code);
        e2e::expect_secret_absent(log, r.console, password);
        ASSERT_TRUE(peer.wait_for_connections(1, 5000));
        // One empty string stands for one connection that named no server; an empty list would
        // mean no connection was recorded.
        EXPECT_EQ(peer.server_names(), lines{""}) << "no server name for an address";
        lines errors;
        for (const std::string& record : e2e::records(log))
            if (record.rfind("*** ERROR", 0) == 0)
                errors.push_back(record);
        if (c.error == nullptr) {
            EXPECT_EQ(errors, lines{}) << log;
            EXPECT_EQ(peer.requests(), lines{expected_request(target, "[::1]", std::string("joe:") + password)});
        } else {
            // The parentheses around the list keep the macro from splitting its arguments at the
            // comma between the two strings.
            EXPECT_EQ(errors, (lines{std::string("*** ERROR in connect_socket() - TLS handshake with \"[::1]\" failed: ") +
                                         c.error + ".",
                                     "*** ERROR - Update of \"myhost\" ended with status 0."}));
            // The connection is counted although the handshake failed, so the list holds one empty
            // request and is not empty.
            EXPECT_EQ(peer.requests(), lines{""}) << "not one byte of the request";
        }
    }
}
