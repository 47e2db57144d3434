// SERVICE with the real binary: the URL decides the host connected to, the
// port, the path and the Host line, byte for byte; each bad form is refused
// at start with its one line and nothing connected to.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/own_network.h"
#include "support/programs.h"
#include "support/run_agent.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::banner;
const char ok_reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood";
const char password[] = "Pw:7q9Zx!k";
const char query[] = "?hostname=myhost&myip=1.1.1.1&backmx=NO&wildcard=OFF";

std::string ini(const std::string& service, int verbose = 0)
{
    return "USERID: joe\nPASSWORD: " + std::string(password) + "\nHOSTNAME: myhost\nPERIOD: 0\nVERBOSE: " +
           std::to_string(verbose) + "\nSERVICE: " + service + "\n";
}

struct service_case {
    std::string url;
    const char* listen;     // the server's address
    std::string path;       // the request's path, before the query
    std::string host_line;
};

}  // namespace

class ServiceUrl : public AgentTest {
protected:
    // One update with the case's SERVICE, on the case's server: the request
    // as it arrived, or "" after a failure.
    std::string update(const service_case& c, LoopbackServer& server)
    {
        std::string d = run_dir(std::to_string(runs_++), ini(c.url, 1));
        agent_exit r = run_agent(d, 10000);
        e2e::expect_ran(r, 0);
        std::string log = read_file(d + "/ZEMORAL.LOG");
        e2e::expect_console_mirrors_log(r.console, log);
        e2e::expect_secret_absent(log, r.console, password);
        std::vector<std::string> requests = server.requests();
        EXPECT_EQ(requests.size(), 1u) << log;
        return requests.empty() ? "" : requests[0];
    }

    int runs_ = 0;
};

// Ports the URL names: a free one, never the build's.
TEST_F(ServiceUrl, TheUrlDecidesHostPortPathAndHostLine)
{
    LoopbackServer build_default({{ok_reply}}, e2e_port);
    ASSERT_TRUE(build_default.listening()) << "port " << e2e_port << " is taken";
    struct listen_case {
        const char* listen;
        const char* url_host;  // as the URL writes it; the port follows
        const char* path;      // as the URL writes it, "" none
        const char* sent_path;
    };
    const listen_case cases[] = {
        {"127.0.0.1", "127.0.0.1", "/nic/update", "/nic/update"},
        {"127.0.0.1", "localhost", "/nic/update", "/nic/update"},
        {"::1", "[::1]", "/nic/update", "/nic/update"},
        {"127.0.0.1", "LocalHost", "/a/b%20c/~x_y-z.php", "/a/b%20c/~x_y-z.php"},
        {"127.0.0.1", "127.0.0.1", "", "/"},
    };
    for (const listen_case& lc : cases) {
        LoopbackServer server({{ok_reply}}, 0, lc.listen);
        ASSERT_TRUE(server.listening()) << lc.listen;
        std::string authority = std::string(lc.url_host) + ":" + std::to_string(server.port());
        service_case c{"http://" + authority + lc.path, lc.listen, lc.sent_path, authority};
        SCOPED_TRACE("SERVICE: " + c.url);
        std::string request = update(c, server);
        EXPECT_EQ(request, expected_request(c.path + query, c.host_line, std::string("joe:") + password));
    }
    EXPECT_TRUE(build_default.requests().empty()) << "the build's service was asked";
}

// Without a port the URL's scheme gives 80: a network of the test's own,
// where the test may listen there.
TEST_F(ServiceUrl, WithoutAPortTheRequestGoesToPort80AndTheHostLineNamesNoPort)
{
    const service_case cases[] = {
        {"http://127.0.0.1/nic/update", "127.0.0.1", "/nic/update", "127.0.0.1"},
        {"http://[::1]/nic/update", "::1", "/nic/update", "[::1]"},
        {"http://localhost/nic/update", "127.0.0.1", "/nic/update", "localhost"},
    };
    run_in_own_network([&] {
        for (const service_case& c : cases) {
            SCOPED_TRACE("SERVICE: " + c.url);
            LoopbackServer server({{ok_reply}}, 80, c.listen);
            if (!server.listening()) {
                ADD_FAILURE() << "cannot listen on port 80 of " << c.listen << " in the test's own network";
                continue;
            }
            std::string request = update(c, server);
            EXPECT_EQ(request, expected_request(c.path + query, c.host_line, std::string("joe:") + password));
        }
    });
}

// The longest URL a value holds and the longest fields: the target still
// fits the request line, and goes whole.
TEST_F(ServiceUrl, LongestPathWithLongestFieldsIsSentWhole)
{
    LoopbackServer server({{ok_reply}}, 0);
    ASSERT_TRUE(server.listening());
    std::string authority = "127.0.0.1:" + std::to_string(server.port());
    std::string url = "http://" + authority + "/";
    std::string path = "/" + std::string(126 - url.size(), 'p');
    url = "http://" + authority + path;
    ASSERT_EQ(url.size(), 126u);
    const std::string field(127, 'f');
    std::string config = "USERID: joe\nPASSWORD: pw\nHOSTNAME: " + field + "\nTLD: " + field + "\nMYIP: " + field +
                         "\nMX: " + field + "\nBACKMX: YYYYYYY\nWILDCARD: WWWWWWW\nPERIOD: 0\nSERVICE: " + url + "\n";
    agent_exit r = run_agent(run_dir("long", config), 10000);
    e2e::expect_ran(r, 0);
    std::string target = path + "?hostname=" + field + "&tld=" + field + "&myip=" + field + "&mx=" + field +
                         "&backmx=YYYYYYY&wildcard=WWWWWWW";
    EXPECT_LE(target.size(), 1008u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expected_request(target, authority, "joe:pw"));
}

// Each form that cannot name the service: the banner and one line that names
// the key, the value (never a password) and what is wrong; exit 8; nothing
// connected to, neither the URL's host nor the build's.
TEST_F(ServiceUrl, BadFormIsRefusedAtStartWithItsLine)
{
    LoopbackServer build_default({{ok_reply}}, e2e_port);
    ASSERT_TRUE(build_default.listening()) << "port " << e2e_port << " is taken";
    LoopbackServer named({{ok_reply}}, 0);
    ASSERT_TRUE(named.listening());
    const std::string at = "127.0.0.1:" + std::to_string(named.port());
    struct bad_case {
        std::string value;
        std::string shown;  // "": the value as it is
        std::string why;
    };
    const bad_case cases[] = {
        {"ftp://" + at + "/nic/update", "", "it does not begin with http:// or https://"},
        {at + "/nic/update", "", "it does not begin with http:// or https://"},
        {"http://" + at + "/nic/update?system=dyndns", "", "it holds a query (the agent writes the query itself)"},
        {"http://" + at + "/nic/update?", "", "it holds a query (the agent writes the query itself)"},
        {"http://" + at + "/nic/update#top", "", "it holds a fragment"},
        {"http://joe:" + std::string(password) + "@" + at + "/nic/update",
         "http://joe:********@" + at + "/nic/update", "it holds user info"},
        {"http://joe@" + at + "/nic/update", "", "it holds user info"},
        {"http:///nic/update", "", "its host name is missing or not valid"},
        {"http://:" + std::to_string(named.port()) + "/nic/update", "", "its host name is missing or not valid"},
        {"http://127.0.0.1:0/nic/update", "", "its port is not a number from 1 to 65535"},
        {"http://127.0.0.1:65536/nic/update", "", "its port is not a number from 1 to 65535"},
        {"http://127.0.0.1:/nic/update", "", "its port is not a number from 1 to 65535"},
        {"http://127.0.0.1:80a/nic/update", "", "its port is not a number from 1 to 65535"},
        {"http://[::1/nic/update", "", "its IPv6 address is not valid"},
        {"http://[fe80::1%25lo]/nic/update", "", "its IPv6 address is not valid"},
        {"http://" + at + "/nic/up\"date", "", "its path holds a character that a URL path may not (only letters, "
                                               "digits, -._~!$&()*+,=:@/ and %XX)"},
        {"http://" + at + "/nic\\update", "", "its path holds a character that a URL path may not (only letters, "
                                              "digits, -._~!$&()*+,=:@/ and %XX)"},
        {"http://" + at + "/nic%2update", "", "its path holds a character that a URL path may not (only letters, "
                                              "digits, -._~!$&()*+,=:@/ and %XX)"},
        {"http://" + at + "/nic update", "", "its path holds a blank or a byte that is not printable"},
        {"http://" + at + "/" + std::string(126 - ("http://" + at + "/").size() + 1, 'p'), "",
         "it is too long: a value holds at most 126 characters here"},
        {"https://" + at + "/nic/update", "", "https:// needs the TLS build"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE("SERVICE: " + c.value);
        for (int verbose : {0, 2}) {
            std::string d = run_dir(std::to_string(&c - cases) + "-" + std::to_string(verbose), ini(c.value, verbose));
            agent_exit r = run_agent(d, 10000);
            e2e::expect_ran(r, 8);
            std::string log = read_file(d + "/ZEMORAL.LOG");
            std::string line = "*** ERROR - Bad \"service\" in \"ZEMORAL.INI\" file: \"" +
                               (c.shown.empty() ? c.value : c.shown) + "\": " + c.why + ".";
            std::vector<std::string> records = e2e::records(log);
            EXPECT_EQ(records, (std::vector<std::string>{banner, line}));
            if (verbose == 2) {
                // The listing names SERVICE, as the error line does.
                EXPECT_NE(log.find("\n   Verbose: 2\n   Service: " + (c.shown.empty() ? c.value : c.shown) + "\n"),
                          std::string::npos)
                    << log;
            }
            e2e::expect_console_mirrors_log(r.console, log);
            e2e::expect_secret_absent(log, r.console, password);
        }
    }
    EXPECT_TRUE(named.requests().empty()) << "the URL's host was connected to";
    EXPECT_TRUE(build_default.requests().empty()) << "the build's service was connected to";
}

// The listing at VERBOSE 2 names SERVICE after the other keys, only when it
// is set (the listing without it is the startup tests').
TEST_F(ServiceUrl, ListingNamesTheServiceWhenSet)
{
    LoopbackServer server({{ok_reply}}, 0);
    ASSERT_TRUE(server.listening());
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/nic/update";
    std::string d = run_dir("listing", ini(url, 2));
    agent_exit r = run_agent(d, 10000);
    e2e::expect_ran(r, 0);
    std::vector<std::string> lines = strip_timestamps(read_file(d + "/ZEMORAL.LOG"));
    const std::vector<std::string> listing = {
        banner,          "Parsed ZEMORAL.INI Contents:", "   Userid: joe", "   Password: ********",
        "   Hostname: myhost", "   Tld: ",                  "   Myip: 1.1.1.1", "   Mx: ",
        "   Backmx: NO",      "   Wildcard: OFF",           "   Period: 0 hours", "   Verbose: 2",
        "   Service: " + url};
    ASSERT_GE(lines.size(), listing.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(listing.size())),
              listing);
    EXPECT_EQ(server.requests().size(), 1u);
}
