// SERVICE in the TLS build: an https URL is spoken over TLS, verified against
// the URL's host, with the URL's port, path and Host line byte for byte; nginx
// with the test's own authority takes it; an http URL stays plain.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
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
        agent_exit r = run_binary(agent_binary, run_dir(name, config), 20000);
        std::string log = read_file(dir_ + "/" + name + "/ZEMORAL.LOG");
        e2e::expect_ran(r, code);
        e2e::expect_console_mirrors_log(r.console, log);
        e2e::expect_secret_absent(log, r.console, password);
        e2e::expect_secret_absent(log, r.console, e2e::basic_credentials(std::string("joe:") + password));
        return log;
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
    const std::string nginx = "/usr/sbin/nginx";
    if (::access(nginx.c_str(), X_OK) != 0) {
        if (in_ci())
            FAIL() << "nginx is not installed, and CI needs it";
        GTEST_SKIP() << "nginx is not installed (apt-get install -y nginx)";
    }
    // A port nobody else uses now: taken from the kernel, then let go for nginx.
    int port = 0;
    {
        LoopbackServer probe({{ok_reply}}, 0);
        ASSERT_TRUE(probe.listening());
        port = probe.port();
    }
    std::string srv = dir_ + "/nginx";
    ASSERT_EQ(::mkdir(srv.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((srv + "/tmp").c_str(), 0700), 0);
    std::string cmd = "openssl passwd -apr1 '" + std::string(password) + "' > '" + srv + "/hash'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    write_file(srv + "/htpasswd", "joe:" + read_file(srv + "/hash"));
    write_file(srv + "/good.txt", "good\n");
    write_file(srv + "/nginx.conf",
               "daemon off;\nmaster_process off;\npid " + srv + "/nginx.pid;\nerror_log " + srv +
                   "/error.log;\nevents { worker_connections 16; }\nhttp {\n"
                   "  access_log " + srv + "/access.log;\n"
                   "  client_body_temp_path " + srv + "/tmp;\n  proxy_temp_path " + srv + "/tmp;\n"
                   "  fastcgi_temp_path " + srv + "/tmp;\n  uwsgi_temp_path " + srv + "/tmp;\n"
                   "  scgi_temp_path " + srv + "/tmp;\n"
                   "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
                   "    ssl_certificate " + certs("server.pem") + ";\n"
                   "    ssl_certificate_key " + certs("server.key") + ";\n"
                   "    location = /nic/update {\n      auth_basic \"zemoral\";\n"
                   "      auth_basic_user_file " + srv + "/htpasswd;\n"
                   "      default_type text/plain;\n      alias " + srv + "/good.txt;\n"
                   "    }\n  }\n}\n");
    Background server({nginx, "-e", srv + "/error.log", "-p", srv, "-c", srv + "/nginx.conf"}, srv + "/nginx.out");
    ASSERT_TRUE(accepting("127.0.0.1", port, 5000)) << read_file(srv + "/nginx.out") << read_file(srv + "/error.log");

    std::string log = run("nginx-run", ini("https://localhost:" + std::to_string(port) + "/nic/update"));
    EXPECT_NE(log.find("SRSP> HTTP/1.1 200 OK\n"), std::string::npos) << log;
    for (int waited = 0; split_lines(read_file(srv + "/access.log")).empty() && waited < 5000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines access = split_lines(read_file(srv + "/access.log"));
    ASSERT_EQ(access.size(), 1u) << read_file(srv + "/access.log");
    EXPECT_NE(access[0].find(std::string("\"GET /nic/update") + query + " HTTP/1.0\" 200 "), std::string::npos)
        << access[0];
}
