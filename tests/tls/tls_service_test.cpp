// SERVICE in the TLS build: an https URL is spoken over TLS, verified against
// the URL's host, with the URL's port, path and Host line byte for byte; nginx
// with the test's own authority takes it; an http URL stays plain.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/nginx.h"
#include "support/own_network.h"
#include "support/programs.h"
#include "support/run_agent.h"
#include "tls_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using lines = std::vector<std::string>;

const char agent_binary[] = ZEMORAL_TLS_IP_AGENT;  // trusts the test's authority
const char password[] = "Tl5:s3cret!";
const char query[] = "?hostname=myhost&myip=1.1.1.1&backmx=NO&wildcard=OFF";
const char ok_reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood";

std::string certs(const std::string& name)
{
    return std::string(ZEMORAL_TEST_CERTS) + "/" + name;
}

std::string ini(const std::string& service)
{
    return "USERID: joe\nPASSWORD: " + std::string(password) + "\nHOSTNAME: myhost\nPERIOD: 0\nVERBOSE: 1\n" +
           "SERVICE: " + service + "\n";
}

tls_script server_script()
{
    tls_script s;
    s.cert = certs("server.pem");
    s.key = certs("server.key");
    s.reply = ok_reply;
    return s;
}

struct tls_case {
    std::string url;
    const char* listen;
    std::string host_line;
    const char* server_name;  // what the handshake asks for: a name, never an address
};

class TlsService : public AgentTest {
protected:
    // One update with config; its log.
    std::string run(const std::string& name, const std::string& config, int code = 0)
    {
        return e2e::run_checked(agent_binary, run_dir(name, config), code, "joe", password).log;
    }

    void expect_verified_update(const tls_case& c, TlsPeer& peer)
    {
        std::string log = run(std::to_string(runs_++), ini(c.url));
        EXPECT_NE(log.find(" Secured by TLSv1.3 using cipher "), std::string::npos) << log;
        ASSERT_TRUE(peer.wait_for_connections(1, 5000));
        EXPECT_EQ(peer.server_names(), lines{c.server_name});
        EXPECT_EQ(peer.requests(), lines{expected_request(std::string("/nic/update") + query, c.host_line,
                                                          std::string("joe:") + password)});
    }

    int runs_ = 0;
};

}  // namespace

TEST_F(TlsService, HttpsUrlIsVerifiedAndSentWithItsHostLine)
{
    // The build's own service, which SERVICE replaces.
    LoopbackServer build_default({{ok_reply}}, e2e_port);
    ASSERT_TRUE(build_default.listening()) << "port " << e2e_port << " is taken";
    struct listen_case {
        const char* listen;
        const char* url_host;
        const char* server_name;
    };
    const listen_case cases[] = {
        {"127.0.0.1", "127.0.0.1", ""},
        {"127.0.0.1", "localhost", "localhost"},
        {"::1", "[::1]", ""},
    };
    for (const listen_case& lc : cases) {
        TlsPeer peer(server_script(), 0, lc.listen);
        ASSERT_TRUE(peer.listening()) << lc.listen;
        std::string authority = std::string(lc.url_host) + ":" + std::to_string(peer.port());
        tls_case c{"https://" + authority + "/nic/update", lc.listen, authority, lc.server_name};
        SCOPED_TRACE("SERVICE: " + c.url);
        expect_verified_update(c, peer);
    }
    EXPECT_TRUE(build_default.requests().empty()) << "the build's service was asked";
}

// https without a port is 443: in a network of the test's own.
TEST_F(TlsService, HttpsUrlWithoutAPortGoesTo443)
{
    run_in_own_network([&] {
        TlsPeer peer(server_script(), 443, "127.0.0.1");
        if (peer.listening())
            expect_verified_update({"https://localhost/nic/update", "127.0.0.1", "localhost", "localhost"}, peer);
        else
            ADD_FAILURE() << "cannot listen on port 443 in the test's own network";
    });
}

// The scheme is the URL's in a TLS build too: http stays plain.
TEST_F(TlsService, HttpUrlStaysPlain)
{
    LoopbackServer server({{ok_reply}}, 0);
    ASSERT_TRUE(server.listening());
    std::string authority = "127.0.0.1:" + std::to_string(server.port());
    std::string log = run("plain", ini("http://" + authority + "/nic/update"));
    EXPECT_EQ(log.find("Secured by"), std::string::npos) << log;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              expected_request(std::string("/nic/update") + query, authority, std::string("joe:") + password));
}

// nginx with ssl and auth_basic behind /nic/update, on a port the URL names.
TEST_F(TlsService, NginxTakesTheUpdateAtTheUrlsPath)
{
    const std::string nginx = find_program("nginx");
    REQUIRE_OR_SKIP(!nginx.empty(), "nginx is missing (Debian: nginx)");
    // A port nobody else uses now: taken from the kernel, then let go for nginx.
    int port = 0;
    {
        LoopbackServer probe({{ok_reply}}, 0);
        ASSERT_TRUE(probe.listening());
        port = probe.port();
    }
    std::string srv = dir_ + "/nginx";
    ASSERT_EQ(::mkdir(srv.c_str(), 0700), 0);
    ASSERT_TRUE(write_htpasswd(srv, "joe", password));
    write_file(srv + "/good.txt", "good\n");
    write_nginx_conf(srv, {.as_root = false,
                           .error_level = "",
                           .access_format = "",
                           .server = nginx_tls_listen("127.0.0.1:" + std::to_string(port), certs("server.pem"),
                                                      certs("server.key")) +
                                     nginx_auth_location(srv, "/nic/update", "good.txt")});
    Background server(nginx_command(nginx, srv), srv + "/nginx.out");
    ASSERT_TRUE(accepting("127.0.0.1", port, 5000)) << nginx_said(srv);

    std::string log = run("nginx-run", ini("https://localhost:" + std::to_string(port) + "/nic/update"));
    EXPECT_NE(log.find("SRSP> HTTP/1.1 200 OK\n"), std::string::npos) << log;
    lines access = wait_for_lines(srv + "/access.log", 1, 5000);
    ASSERT_EQ(access.size(), 1u) << read_file(srv + "/access.log");
    EXPECT_NE(access[0].find(std::string("\"GET /nic/update") + query + " HTTP/1.0\" 200 "), std::string::npos)
        << access[0];
}
