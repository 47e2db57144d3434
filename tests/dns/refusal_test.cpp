// What the local service and its DNS server refuse, as a real update service
// refuses it: hostile updates answered with their codes and the zone left as
// it was, a key that may change host addresses only, a DNS-server script
// that takes no zone or directory that could lead it out of its place, and a
// service that answers in time whatever its clients or its DNS server do.
#include "dns_support.h"

#include "support/agent_fixture.h"
#include "support/loopback_server.h"
#include "support/e2e_checks.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using dns_test::dns_port;
using dns_test::http_get;
using dns_test::parse_reply;
using dns_test::Reply;
using lines = std::vector<std::string>;
using clock_type = std::chrono::steady_clock;

const std::string zone = "dyn.example.test";

std::string credentials()
{
    return "Authorization: Basic " + e2e::basic_credentials("joe:pw") + "\r\n";
}

// The entries of a directory, but . and ..
lines entries(const std::string& dir)
{
    lines out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// named and the service in front of it, in the test program's own network.
class Refusal : public dns_test::NamedTest {
protected:
    void SetUp() override
    {
        NamedTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        out_ = dir_ + "/service.out";
        port_ = dns_test::start_service(service_,
                                        {"--port", "0", "--user", "joe", "--password", "pw", "--dns",
                                         std::to_string(dns_port), "--key", named_->key_file()},
                                        out_);
        ASSERT_NE(port_, 0) << read_file(out_);
    }

    // nsupdate with the service's own key: its output, and whether it succeeded.
    dns_test::Captured nsupdate(const std::string& commands)
    {
        std::string script = dir_ + "/nsupdate.txt";
        write_file(script, "server 127.0.0.1 " + std::to_string(dns_port) + "\nzone " + zone + ".\n" + commands +
                               "\nsend\n");
        // Its complaint goes to standard error: joined to the output here.
        return dns_test::capture({"sh", "-c", "exec nsupdate -k \"$0\" -t 3 \"$1\" 2>&1", named_->key_file(), script},
                                 10000);
    }

    std::string out_;
    int port_ = 0;
};

}  // namespace

// Each hostile update gets the code a real service gives it, and named's zone
// is afterwards exactly what it was: the names the zone itself uses, addresses
// that no host can have, and names that would carry text into nsupdate.
TEST_F(Refusal, HostileUpdatesAreRefusedWithTheirCodesAndLeaveTheZoneAsItWas)
{
    const lines before = dns_test::zone_records(dns_port);
    ASSERT_GE(before.size(), 3u) << "the SOA, the NS and the name server's address";
    struct hostile_case {
        const char* what;
        std::string query;
        int status;
        std::string body;
    };
    const std::string home = "home." + zone;
    const hostile_case cases[] = {
        {"the zone's apex", "hostname=" + zone + "&myip=192.0.2.66", 200, "nohost\n"},
        {"the zone's name server", "hostname=ns." + zone + "&myip=192.0.2.66", 200, "nohost\n"},
        {"the name server, another case and a final dot", "hostname=NS.Dyn.Example.Test.&myip=192.0.2.66", 200,
         "nohost\n"},
        {"the name server and the apex in one request", "hostname=ns." + zone + "," + zone + "&myip=2001:db8::66", 200,
         "nohost\nnohost\n"},
        {"the unspecified IPv4 address", "hostname=" + home + "&myip=0.0.0.0", 400, "400 Bad Request\n"},
        {"an address of this network", "hostname=" + home + "&myip=0.1.2.3", 400, "400 Bad Request\n"},
        {"the broadcast address", "hostname=" + home + "&myip=255.255.255.255", 400, "400 Bad Request\n"},
        {"a reserved address", "hostname=" + home + "&myip=240.0.0.1", 400, "400 Bad Request\n"},
        {"an IPv4 multicast address", "hostname=" + home + "&myip=224.0.0.1", 400, "400 Bad Request\n"},
        {"the unspecified IPv6 address", "hostname=" + home + "&myip=::", 400, "400 Bad Request\n"},
        {"an IPv4 address in IPv6 clothes", "hostname=" + home + "&myip=::ffff:192.0.2.66", 400,
         "400 Bad Request\n"},
        {"the same in hexadecimal", "hostname=" + home + "&myip=::ffff:c000:242", 400, "400 Bad Request\n"},
        {"the withdrawn IPv4-compatible form", "hostname=" + home + "&myip=::192.0.2.66", 400, "400 Bad Request\n"},
        {"an IPv6 multicast address", "hostname=" + home + "&myip=ff02::1", 400, "400 Bad Request\n"},
        {"a good address beside a bad one", "hostname=" + home + "&myip=192.0.2.66,::", 400, "400 Bad Request\n"},
        {"a quote in the name", "hostname=home%22." + zone + "&myip=192.0.2.66", 200, "notfqdn\n"},
        {"a blank and a command in the name", "hostname=home%20update%20add%20x." + zone + "&myip=192.0.2.66", 200,
         "notfqdn\n"},
        {"a line end in the name", "hostname=home%0Aupdate." + zone + "&myip=192.0.2.66", 400,
         "400 Bad Request\n"},
        {"a semicolon in the name", "hostname=home;." + zone + "&myip=192.0.2.66", 200, "notfqdn\n"},
        {"a wildcard", "hostname=*." + zone + "&myip=192.0.2.66", 200, "notfqdn\n"},
        {"a name outside the zone that ends like it", "hostname=evildyn.example.test&myip=192.0.2.66", 200,
         "nohost\n"},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = "/dyn/dyndns.php?" + c.query;
        Reply r = parse_reply(http_get("127.0.0.1", port_, path, "GET", credentials()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(dns_test::zone_records(dns_port), before);
    }
    EXPECT_EQ(read_file(out_).find("failed"), std::string::npos) << "nothing reached named: " << read_file(out_);
}

// With the service's own key, named takes an address of a host and nothing
// else: no name server, delegation, alias or mail exchanger, and nothing at
// the names the zone itself uses.
TEST_F(Refusal, TheUpdateKeyChangesHostAddressesOnly)
{
    const lines before = dns_test::zone_records(dns_port);
    struct update_case {
        const char* what;
        std::string commands;
    };
    const update_case cases[] = {
        {"the apex's name server", "update add " + zone + ". 60 NS evil.example.org."},
        {"the apex's name server removed", "update delete " + zone + ". NS"},
        {"a delegation", "update add sub." + zone + ". 60 NS evil.example.org."},
        {"an alias", "update add www." + zone + ". 60 CNAME evil.example.org."},
        {"a mail exchanger at the apex", "update add " + zone + ". 60 MX 10 mail.example.org."},
        {"a mail exchanger at a host", "update add home." + zone + ". 60 MX 10 mail.example.org."},
        {"a text record", "update add home." + zone + ". 60 TXT \"x\""},
        {"the name server's address", "update add ns." + zone + ". 60 A 192.0.2.66"},
        {"the name server's address removed", "update delete ns." + zone + ". A"},
        {"an address at the apex", "update add " + zone + ". 60 A 192.0.2.66"},
        {"an IPv6 address at the apex", "update add " + zone + ". 60 AAAA 2001:db8::66"},
    };
    for (const update_case& c : cases) {
        SCOPED_TRACE(c.what);
        dns_test::Captured run = nsupdate(c.commands);
        EXPECT_NE(run.code, 0) << run.out;
        EXPECT_NE(run.out.find("REFUSED"), std::string::npos) << run.out;
        EXPECT_EQ(dns_test::zone_records(dns_port), before);
    }
    // The refusals are the policy's: the same key sets a host's addresses.
    dns_test::Captured good = nsupdate("update add home." + zone + ". 60 A 192.0.2.7\nupdate add home." + zone +
                                       ". 60 AAAA 2001:db8::7");
    EXPECT_EQ(good.code, 0) << good.out;
    EXPECT_EQ(dns_test::zone_addresses(dns_port),
              (lines{"home." + zone + ". 60 IN A 192.0.2.7", "home." + zone + ". 60 IN AAAA 2001:db8::7"}));
}

// A paused named takes the queries and never answers: a request of twenty
// names is answered 911 for each, and well within the agent's 30 seconds for
// one receive; three clients that send nothing delay nobody meanwhile.
TEST_F(Refusal, AnswersInTimeWhateverTheDnsServerAndTheOtherClientsDo)
{
    std::vector<int> silent;
    for (int i = 0; i < 3; i++) {
        silent.push_back(connect_to("127.0.0.1", port_));  // a client that sends nothing
        ASSERT_GE(silent.back(), 0);
    }
    std::string hosts;
    for (int i = 0; i < 20; i++)
        hosts += (i == 0 ? "" : ",") + ("h" + std::to_string(i) + "." + zone);
    auto started = clock_type::now();
    Reply good = parse_reply(
        http_get("127.0.0.1", port_, "/dyn/dyndns.php?hostname=home." + zone + "&myip=192.0.2.7", "GET",
                 credentials()));
    auto took = clock_type::now() - started;
    EXPECT_EQ(good.body, "good 192.0.2.7\n");
    EXPECT_LT(took, std::chrono::seconds(3)) << "waited for the clients that send nothing";

    ASSERT_TRUE(named_->pause());
    started = clock_type::now();
    Reply paused = parse_reply(http_get("127.0.0.1", port_, "/dyn/dyndns.php?hostname=" + hosts + "&myip=192.0.2.8",
                                        "GET", credentials()));
    took = clock_type::now() - started;
    ASSERT_TRUE(named_->resume());
    EXPECT_EQ(paused.status, 200);
    std::string all_911;
    for (int i = 0; i < 20; i++)
        all_911 += "911\n";
    EXPECT_EQ(paused.body, all_911);
    EXPECT_LT(took, std::chrono::seconds(10)) << "each name waited for the paused DNS server";
    EXPECT_EQ(lines_with(read_file(out_), "zemoral-service: dig failed: ").size(), 1u) << read_file(out_);
    for (int fd : silent)
        ::close(fd);
    EXPECT_EQ(dns_test::zone_addresses(dns_port), lines{"home." + zone + ". 60 IN A 192.0.2.7"});
}

// The script checks its zone and its directory before it writes anything: a
// zone that would name a path outside the directory, or carry a quote or a
// line into named.conf, and a directory that would do the same, are refused
// with exit code 2, and nothing is made or removed.
TEST(DnsServerScript, RefusesAZoneOrDirectoryThatCouldLeadOutOfItsPlace)
{
    char made[] = "/tmp/zemoral-dns-script-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string top = made;
    // What "../victim" would have written and removed beside the directory.
    write_file(top + "/victim.zone.jnl", "a journal\n");
    struct script_case {
        const char* what;
        std::string dir;
        std::string zone;
    };
    const script_case cases[] = {
        {"a zone up the tree", top + "/d", "../victim"},
        {"a zone that is a path", top + "/d", "a/b"},
        {"a quote in the zone", top + "/d", "a\"; }; zone \"evil"},
        {"a line end in the zone", top + "/d", "a\nb.test"},
        {"a blank in the zone", top + "/d", "a b.test"},
        {"an empty label", top + "/d", "a..test"},
        {"a final dot", top + "/d", "a.test."},
        {"a hyphen at a label's end", top + "/d", "a-.test"},
        {"a label of 64", top + "/d", std::string(64, 'a') + ".test"},
        {"a quote in the directory", top + "/d\"; include \"/etc/passwd", "dyn.example.test"},
        {"a backslash in the directory", top + "/d\\x", "dyn.example.test"},
        {"a line end in the directory", top + "/d\nx", "dyn.example.test"},
    };
    for (const script_case& c : cases) {
        SCOPED_TRACE(c.what);
        dns_test::Captured run = dns_test::capture({"sh", ZEMORAL_DNS_SERVER_SCRIPT, c.dir, "0", c.zone}, 10000);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "") << "no port line";
        EXPECT_EQ(entries(top), lines{"victim.zone.jnl"});
    }
    EXPECT_EQ(read_file(top + "/victim.zone.jnl"), "a journal\n");
    ::unlink((top + "/victim.zone.jnl").c_str());
    ::rmdir(top.c_str());
}
