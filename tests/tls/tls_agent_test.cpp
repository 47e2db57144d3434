// The TLS agent itself, on the compiled-in port: a verified update in each
// framing against the local service over TLS, the single repeat after 401,
// each refused certificate with its message and no request byte sent, the
// server name it sends, nginx with ssl and auth_basic, and no credential in
// its log or on its console at VERBOSE 2.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/fake_stack.h"
#include "support/loopback_server.h"
#include "support/nginx.h"
#include "support/programs.h"
#include "support/run_agent.h"
#include "tls_peer.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using lines = std::vector<std::string>;

const char ip_agent[] = ZEMORAL_TLS_IP_AGENT;
const char name_agent[] = ZEMORAL_TLS_NAME_AGENT;
const char password[] = "Tl5:s3cret!";
const char target[] = "/dyn/dyndns.php?hostname=myhost&myip=1.1.1.1&backmx=NO&wildcard=OFF";
// The length of 4 counts "good" alone, with no newline after it.
const char ok_reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ngood";

std::string certs(const std::string& name)
{
    return std::string(ZEMORAL_TEST_CERTS) + "/" + name;
}

// Only the certificate, key and reply are set here; the rest of the script keeps its defaults. The
// file names are relative to the certificate directory.
tls_script with_cert(const std::string& cert, const std::string& key, std::string reply = ok_reply)
{
    tls_script s;
    s.cert = certs(cert);
    s.key = certs(key);
    s.reply = std::move(reply);
    return s;
}

std::string ini(const std::string& pass, int verbose)
{
    return "USERID: joe\nPASSWORD: " + pass + "\nHOSTNAME: myhost\nPERIOD: 0\nVERBOSE: " + std::to_string(verbose) +
           "\n";
}

class TlsAgent : public AgentTest {
protected:
    // Runs the agent in a directory of its own and checks what every run
    // must show; the log comes back in log.
    // A single update that failed ends with 8.
    agent_exit run(const char* binary, const std::string& name, const std::string& config, std::string& log,
                   int code = 0)
    {
        // The checks get the real password even when config holds a wrong one, as in the tests
        // that expect 401.
        e2e::checked_run run = e2e::run_checked(binary, run_dir(name, config), code, "joe", password);
        log = run.log;
        return run.exit;
    }

    // The local update service over TLS on the agent's port.
    std::unique_ptr<Background> service(const std::string& framing, const std::string& out)
    {
        // The port is fixed when the agent is built, so whatever holds it must be gone before the
        // next service or peer starts.
        auto svc = std::make_unique<Background>(
            std::vector<std::string>{ZEMORAL_SERVICE_BINARY, "--port", std::to_string(e2e_port), "--user", "joe",
                                     "--password", password, "--framing", framing, "--tls", certs("server.pem"),
                                     certs("server.key")},
            out);
        // Without this wait the agent could connect before the service listens. EXPECT is used
        // because the ASSERT macros return without a value, which a function returning a pointer
        // cannot do.
        EXPECT_TRUE(wait_for_text(out, "listening on 127.0.0.1:", 5000)) << read_file(out);
        return svc;
    }
};

}  // namespace

TEST_F(TlsAgent, VerifiedUpdateInEachFramingEndsNormally)
{
    for (const char* framing : {"length", "chunked", "close"}) {
        SCOPED_TRACE(framing);
        // One file per framing, since a started program appends its output: a shared file would
        // carry the earlier rounds' requests into the comparison below.
        std::string out = dir_ + "/service-" + framing + ".out";
        auto svc = service(framing, out);
        std::string log;
        run(ip_agent, framing, ini(password, 1), log);
        EXPECT_NE(log.find("SRSP> HTTP/1.0 200 OK\n"), std::string::npos) << log;
        EXPECT_NE(log.find(" Secured by TLSv1.3 using cipher "), std::string::npos) << log;
        EXPECT_NE(log.find("Normal Program Termination"), std::string::npos);
        EXPECT_EQ(log.find("*** ERROR"), std::string::npos) << log;
        // Destroying the object waits for the service to end, which completes its output file and
        // frees the port for the next round.
        svc.reset();
        // Comparing the whole list also proves that exactly one request was made.
        EXPECT_EQ(lines_with(read_file(out), " -> "), lines{std::string("GET ") + target + " -> 200"});
    }
}

TEST_F(TlsAgent, UnauthorizedTwiceGivesExactlyTwoRequests)
{
    std::string out = dir_ + "/service.out";
    auto svc = service("length", out);
    std::string log;
    // The service knows another password, so it answers both the first request and its repeat with
    // 401, and the update ends with 8.
    run(ip_agent, "run", ini("not the password", 1), log, 8);
    svc.reset();
    std::string refused = std::string("GET ") + target + " -> 401";
    EXPECT_EQ(lines_with(read_file(out), " -> "), (lines{refused, refused}));
    EXPECT_EQ(lines_with(log, "SRSP> ").size(), 2u);
}

// Each certificate that must not pass: its reason in the log, one connection,
// its handshake refused, and not one byte of the request sent.
TEST_F(TlsAgent, RefusedCertificateEndsTheExchangeBeforeTheRequest)
{
    struct refused_case {
        const char* agent;
        const char* host;
        const char* cert;
        const char* key;
        const char* reason;
    };
    // other.pem appears twice because the reason depends on the agent: the one that connects by
    // name reports a hostname mismatch, the one that connects by address an IP address mismatch.
    const refused_case cases[] = {
        {ip_agent, "127.0.0.1", "expired.pem", "expired.key", "certificate has expired"},
        {name_agent, "localhost", "other.pem", "other.key", "hostname mismatch"},
        {ip_agent, "127.0.0.1", "other.pem", "other.key", "IP address mismatch"},
        {ip_agent, "127.0.0.1", "rogue-chain.pem", "rogue.key", "self-signed certificate in certificate chain"},
        {ip_agent, "127.0.0.1", "rogue.pem", "rogue.key", "unable to get local issuer certificate"},
        {ip_agent, "127.0.0.1", "self.pem", "self.key", "self-signed certificate"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.cert);
        SCOPED_TRACE(c.host);
        // Made anew in each round, so that its destructor releases the port before the next case
        // listens on it.
        TlsPeer peer(with_cert(c.cert, c.key), e2e_port);
        ASSERT_TRUE(peer.listening()) << "port " << e2e_port << " is taken";
        std::string log;
        // The case's index, 0 to 5, names the run directory; the certificate's name would not do,
        // as other.pem occurs twice.
        run(c.agent, std::to_string(&c - cases), ini(password, 1), log, 8);
        ASSERT_TRUE(peer.wait_for_connections(1, 5000));
        EXPECT_EQ(peer.handshakes(), std::vector<bool>{false}) << "no repeat, no second connection";
        // After a failed handshake the peer records whatever raw bytes still arrive as the
        // request, so an empty entry shows that nothing followed.
        EXPECT_EQ(peer.requests(), lines{""});
        lines errors = lines_with(log, "*** ERROR");
        ASSERT_EQ(errors.size(), 2u) << log;
        // The first 25 characters are what the log puts before each message. The size check above
        // has to be an ASSERT, because both entries are indexed here.
        EXPECT_EQ(errors[0].substr(25), std::string("*** ERROR in connect_socket() - TLS handshake with \"") +
                                            c.host + "\" failed: " + c.reason + ".");
        EXPECT_EQ(errors[1].substr(25), "*** ERROR - Update of \"myhost\" ended with status 0.");
        EXPECT_EQ(log.find("CREQ>"), std::string::npos) << "no request line was sent";
        EXPECT_NE(log.find("Normal Program Termination"), std::string::npos);
    }
}

TEST_F(TlsAgent, ServerNameIndicationCarriesANameButNoAddress)
{
    for (const char* agent_binary : {name_agent, ip_agent}) {
        SCOPED_TRACE(agent_binary);
        TlsPeer peer(with_cert("server.pem", "server.key"), e2e_port);
        ASSERT_TRUE(peer.listening());
        std::string log;
        run(agent_binary, agent_binary == name_agent ? "name" : "ip", ini(password, 0), log);
        ASSERT_TRUE(peer.wait_for_connections(1, 5000));
        // The peer records an empty string when the client sent no server name, which is what is
        // expected for an address.
        EXPECT_EQ(peer.server_names(), lines{agent_binary == name_agent ? "localhost" : ""});
        std::string host = agent_binary == name_agent ? "localhost" : "127.0.0.1";
        // The whole request is compared, so the host and the credentials must match the agent that
        // ran.
        EXPECT_EQ(peer.requests(), lines{expected_request(target, host, std::string("joe:") + password)});
    }
}

// At VERBOSE 2 every byte is dumped in the clear as sent and received, the
// Authorization line masked; the peer gets the credentials themselves.
TEST_F(TlsAgent, DumpsShowThePlainTextWithTheCredentialsMasked)
{
    // A reply of 401 makes the agent repeat its request, so one run yields two requests and two
    // dumps to examine.
    TlsPeer peer(with_cert("server.pem", "server.key",
                           "HTTP/1.0 401 Unauthorized\r\nContent-Length: 7\r\n\r\nbadauth"),
                 e2e_port);
    ASSERT_TRUE(peer.listening());
    std::string log;
    run(ip_agent, "run", ini(password, 2), log, 8);
    ASSERT_TRUE(peer.wait_for_connections(2, 5000));
    // Basic authentication sends the base64 form of user, colon and password together.
    std::string encoded = base64_text(std::string("joe:") + password);
    for (const std::string& request : peer.requests())
        EXPECT_NE(request.find("Authorization: Basic " + encoded + "\r\n"), std::string::npos);
    lines entries = log_transcript(log);
    std::size_t masked = 0;
    for (const std::string& e : entries) {
        masked += e == "dump:Authorization: Basic ********\r\n";
        // Three forms are searched because none covers the others: "joe:" is 4 bytes, not a
        // multiple of 3, so the password's bytes fall into other base64 groups in the pair than
        // when encoded alone.
        for (const std::string& secret : {std::string(password), base64_text(password), encoded})
            EXPECT_EQ(e.find(secret), std::string::npos) << e;
    }
    EXPECT_EQ(masked, 2u) << "the masked line's dump, once per request";
    EXPECT_NE(std::find(entries.begin(), entries.end(), "dump:HTTP/1.0 401 Unauthorized\r\n"), entries.end())
        << "the reply is dumped as plain text";
}

TEST_F(TlsAgent, NginxWithSslAndBasicAuthAcceptsTheUpdate)
{
    const std::string nginx = find_program("nginx");
    REQUIRE_OR_SKIP(!nginx.empty(), "nginx is missing (Debian: nginx)");
    // The password file, the configuration and the served file are all written before nginx starts
    // and needs them.
    ASSERT_TRUE(write_htpasswd(dir_, "joe", password));
    write_nginx_conf(dir_, {.as_root = false,
                            .error_level = "",
                            .access_format = "",
                            .server = nginx_tls_listen("127.0.0.1:" + std::to_string(e2e_port),
                                                       certs("server.pem"), certs("server.key")) +
                                      nginx_auth_location(dir_, "/dyn/dyndns.php", "good.txt")});
    write_file(dir_ + "/good.txt", "good\n");
    Background server(nginx_command(nginx, dir_), dir_ + "/nginx.out");
    // nginx is taken as ready once its port accepts a connection. This probe sends no request, so
    // it adds no line to the access log counted below.
    ASSERT_TRUE(accepting("127.0.0.1", e2e_port, 5000)) << nginx_said(dir_);

    std::string log;
    run(ip_agent, "right", ini(password, 1), log);
    EXPECT_NE(log.find("SRSP> HTTP/1.1 200 OK\n"), std::string::npos) << log;
    run(ip_agent, "wrong", ini("not the password", 1), log, 8);
    // The refused request and its single repeat each leave one status line in the agent's log.
    EXPECT_EQ(lines_with(log, "SRSP> HTTP/1.1 401 Unauthorized").size(), 2u) << log;
    // nginx saw the three requests: one accepted, two refused.
    lines access = wait_for_lines(dir_ + "/access.log", 3, 5000);
    ASSERT_EQ(access.size(), 3u) << read_file(dir_ + "/access.log");
    // The order is certain because the run with the right password had ended before the other one
    // started.
    EXPECT_NE(access[0].find(std::string("\"GET ") + target + " HTTP/1.0\" 200 "), std::string::npos) << access[0];
    EXPECT_NE(access[1].find("\" 401 "), std::string::npos) << access[1];
    EXPECT_NE(access[2].find("\" 401 "), std::string::npos) << access[2];
}
