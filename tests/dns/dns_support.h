// What the tests of the local service and its DNS server share: a network
// namespace of the test program's own, programs run to their end under a
// time limit, named started by tools/dns-server.sh, dig's view of the zone,
// and a plain HTTP client.
#pragma once

#include "support/agent_fixture.h"
#include "support/programs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace dns_test {

// Why the program could not get a network namespace of its own ("" once it
// has one: entered before the first test, loopback up, 127.0.0.1 and ::1).
const std::string& netns_refusal();

// The missing one of named, dig, nsupdate and tsig-keygen, or "".
std::string missing_dns_tool();

#define DNS_TEST_NEEDS_NETNS()                                  \
    REQUIRE_OR_SKIP(::dns_test::netns_refusal().empty(),        \
                    "no network namespace of its own (unshare -rn): " << ::dns_test::netns_refusal())

#define DNS_TEST_NEEDS_DNS_TOOLS()                              \
    REQUIRE_OR_SKIP(::dns_test::missing_dns_tool().empty(),     \
                    ::dns_test::missing_dns_tool() << " is missing (Debian: bind9 bind9-dnsutils)")

struct Captured {
    int code = -1;  // exit code; -1 when killed at the limit or not run
    std::string out;
};
// Runs argv to its end, at most timeout_ms; standard output captured,
// standard error dropped.
Captured capture(const std::vector<std::string>& argv, int timeout_ms);

// named for the zone dyn.example.test on 127.0.0.1 and ::1 at port, its
// files (the key among them) in dir; serving once ready() says so.
class DnsServer {
public:
    DnsServer(const std::string& dir, int port);
    bool ready();  // the zone loaded and served, within 10 s
    std::string key_file() const { return dir_ + "/update.key"; }
    std::string log() const;
    int stop() { return named_.stop(); }
    // Stopped and let go on: a server that takes queries and never answers.
    bool pause() { return named_.signal(SIGSTOP); }
    bool resume() { return named_.signal(SIGCONT); }

private:
    std::string dir_;
    Background named_;
};

// The zone's A and AAAA records but the name server's own, from a zone
// transfer, as dig prints them with each run of blanks made one:
// "home.dyn.example.test. 60 IN A 192.0.2.7", sorted.
std::vector<std::string> zone_addresses(int port);
// Every record of the zone (its SOA, NS and the name server's own A among
// them), from a zone transfer, in the same form, sorted, each once.
std::vector<std::string> zone_records(int port);
// The answer section of one query, in the same form.
std::vector<std::string> dig_answer(int port, const std::string& name, const std::string& type);

// One request for path to address (IPv4 or IPv6) at port, with the header
// lines given (each ending in CRLF); everything the server sent until it
// closed, within 10 s. Empty when nothing accepted the connection.
std::string http_get(const std::string& address, int port, const std::string& path,
                     const std::string& method = "GET", const std::string& headers = "");
struct Reply {
    int status = 0;  // 0: no status line
    std::string body;  // decoded when chunked
};
Reply parse_reply(const std::string& raw);

// zemoral-service started with args after the binary, its output in out;
// the port of its first listening address, or 0 when it did not start.
int start_service(std::unique_ptr<Background>& service, const std::vector<std::string>& args, const std::string& out);

// The port named listens on in the tests' own network.
constexpr int dns_port = 5300;

// named serving the zone for the length of each test, in the test program's
// own network, and a place for the service in front of it; both stopped, the
// service first, before the test's directory goes.
class NamedTest : public AgentTest {
protected:
    // A derived SetUp goes on only where this one neither skipped nor failed.
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<DnsServer> named_;
    std::unique_ptr<Background> service_;
};

}  // namespace dns_test
