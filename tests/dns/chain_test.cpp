// The whole chain for real: the agent binary sends its update to the local
// service, which keeps its records in named; afterwards dig asks named what
// the zone holds. Every case runs in a network namespace of its own, so the
// agent's compiled-in port is free there and nothing is shared.
#include "dns_support.h"

#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/run_agent.h"

#include <algorithm>
#include <memory>
#include <sys/stat.h>

namespace {

using lines = std::vector<std::string>;
using dns_test::dns_port;

const char password[] = "Dns:s3cret!";

lines sorted(lines l)
{
    std::sort(l.begin(), l.end());
    return l;
}

// The zone's lines for one name and type, as a query for them answers.
lines records_of(const lines& zone, const std::string& name, const std::string& type)
{
    lines out;
    for (const std::string& r : zone)
        if (r.rfind(name + ". 60 IN " + type + " ", 0) == 0)
            out.push_back(r);
    return out;
}

class DnsChain : public dns_test::NamedTest {
protected:
    void SetUp() override
    {
        NamedTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        start_service(named_->key_file());
    }

    // The service with that key, its output in dir/name.out.
    void start_service(const std::string& key, const std::string& name = "service")
    {
        service_.reset();
        service_out_ = dir_ + "/" + name + ".out";
        ASSERT_EQ(dns_test::start_service(service_,
                                          {"--port", std::to_string(e2e_port), "--bind", "127.0.0.1", "--bind", "::1",
                                           "--user", "joe", "--password", password, "--dns", std::to_string(dns_port),
                                           "--key", key},
                                          service_out()),
                  e2e_port)
            << read_file(service_out());
        ASSERT_TRUE(wait_for_text(service_out(), "listening on 127.0.0.1:", 5000)) << read_file(service_out());
    }

    const std::string& service_out() const { return service_out_; }

    struct run_result {
        agent_exit exit;
        std::string log;
        lines body;  // the service's answer, as the agent logged it
    };

    // One single-mode update of the agent binary in a directory of its own.
    run_result update(const std::string& name, const std::string& hostname, const std::string& myip,
                      const std::string& pass)
    {
        std::string dir = run_dir(name, "USERID: joe\nPASSWORD: " + pass + "\nHOSTNAME: " + hostname + "\nMYIP: " +
                                            myip + "\nPERIOD: 0\nVERBOSE: 1\n");
        run_result r;
        r.exit = run_agent(dir, 20000);
        r.log = read_file(dir + "/ZEMORAL.LOG");
        for (const std::string& record : e2e::records(r.log))
            if (record.rfind("SBDY> ", 0) == 0)
                r.body.push_back(record.substr(6));
        EXPECT_FALSE(r.exit.timed_out);
        EXPECT_EQ(r.exit.signal, 0);
        EXPECT_EQ(r.exit.errors, "");
        e2e::expect_console_mirrors_log(r.exit.console, r.log);
        e2e::expect_secret_absent(r.log, r.exit.console, password);
        return r;
    }

    std::string service_out_;
};

}  // namespace

// Each step's answer comes from what named did, and named's zone afterwards
// holds what the answer says: a new record, the same one kept, an old address
// replaced rather than joined, each family on its own and both at once, and
// nothing changed by a refused update.
TEST_F(DnsChain, EachAnswerMatchesWhatTheDnsServerHoldsAfterwards)
{
    const std::string home = "home.dyn.example.test";
    const std::string office = "office.dyn.example.test";
    auto rr = [](const std::string& name, const std::string& type, const std::string& address) {
        return name + ". 60 IN " + type + " " + address;
    };
    struct step {
        const char* what;
        std::string hostname;
        const char* myip;
        bool right_password;
        lines body;
        int code;  // a refusal stops the agent until its configuration is mended
        lines zone;
    };
    const step steps[] = {
        {"a new A record", home, "192.0.2.7", true, {"good 192.0.2.7"}, 0, {rr(home, "A", "192.0.2.7")}},
        {"the same address again", home, "192.0.2.7", true, {"nochg 192.0.2.7"}, 0, {rr(home, "A", "192.0.2.7")}},
        {"a new address replaces the old", home, "192.0.2.8", true, {"good 192.0.2.8"}, 0,
         {rr(home, "A", "192.0.2.8")}},
        {"an IPv6 address beside it", home, "2001:db8::8", true, {"good 2001:db8::8"}, 0,
         {rr(home, "A", "192.0.2.8"), rr(home, "AAAA", "2001:db8::8")}},
        {"both in the comma form", home, "192.0.2.9,2001:db8::9", true, {"good 192.0.2.9,2001:db8::9"}, 0,
         {rr(home, "A", "192.0.2.9"), rr(home, "AAAA", "2001:db8::9")}},
        {"both unchanged", home, "192.0.2.9,2001:db8::9", true, {"nochg 192.0.2.9,2001:db8::9"}, 0,
         {rr(home, "A", "192.0.2.9"), rr(home, "AAAA", "2001:db8::9")}},
        {"a wrong password", home, "192.0.2.10", false, {"badauth"}, 6,
         {rr(home, "A", "192.0.2.9"), rr(home, "AAAA", "2001:db8::9")}},
        {"a name outside the zone", "home.example.org", "192.0.2.10", true, {"nohost"}, 6,
         {rr(home, "A", "192.0.2.9"), rr(home, "AAAA", "2001:db8::9")}},
        {"several names, one outside", home + ",home.example.org," + office, "192.0.2.11", true,
         {"good 192.0.2.11", "nohost", "good 192.0.2.11"}, 6,
         {rr(home, "A", "192.0.2.11"), rr(home, "AAAA", "2001:db8::9"), rr(office, "A", "192.0.2.11")}},
    };
    std::size_t n = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        run_result r = update("run" + std::to_string(n++), s.hostname, s.myip,
                              s.right_password ? password : "not the password");
        EXPECT_EQ(r.body, s.body) << r.log;
        EXPECT_EQ(r.exit.code, s.code) << r.log;
        // One request each: nothing is repeated, the refusals included.
        EXPECT_EQ(lines_with(read_file(service_out()), " -> 200").size(), n) << read_file(service_out());

        lines zone = dns_test::zone_addresses(dns_port);
        EXPECT_EQ(zone, sorted(s.zone));
        // An ordinary query answers the same as the zone's transfer.
        for (const std::string& name : {home, office})
            for (const char* type : {"A", "AAAA"})
                EXPECT_EQ(dns_test::dig_answer(dns_port, name, type), records_of(zone, name, type))
                    << name << " " << type;
    }
    EXPECT_EQ(dns_test::dig_answer(dns_port, "home.example.org", "A"), lines{}) << "named holds no other zone";
}

// When named cannot take the update, refuses it, does not answer or is gone,
// the answer says so ("911") in time and the zone is as it was; the service
// names the cause on its standard error, and the key's secret shows up
// nowhere.
TEST_F(DnsChain, AnUpdateTheDnsServerDoesNotTakeIsAnswered911)
{
    std::string key = read_file(named_->key_file());
    std::size_t quote = key.find("secret \"");
    ASSERT_NE(quote, std::string::npos) << "a key as tsig-keygen writes it";
    std::string secret = key.substr(quote + 8, key.find('"', quote + 8) - quote - 8);
    ASSERT_GT(secret.size(), 20u);

    // A key of the same name that named does not know: named refuses.
    std::string other_key = dir_ + "/other.key";
    dns_test::Captured made = dns_test::capture({"tsig-keygen", "-a", "hmac-sha256", "zemoral-update"}, 10000);
    if (made.code != 0)
        made = dns_test::capture({"/usr/sbin/tsig-keygen", "-a", "hmac-sha256", "zemoral-update"}, 10000);
    ASSERT_EQ(made.code, 0);
    write_file(other_key, made.out);
    start_service(other_key, "service-other-key");
    run_result refused = update("refused", "home.dyn.example.test", "192.0.2.7", password);
    EXPECT_EQ(refused.body, lines{"911"}) << refused.log;
    EXPECT_EQ(refused.exit.code, 8) << "a single update that the service asks to pause has failed";
    EXPECT_EQ(dns_test::zone_addresses(dns_port), lines{});
    EXPECT_EQ(lines_with(read_file(service_out()), "zemoral-service: nsupdate failed: ").size(), 1u)
        << read_file(service_out());

    // named paused: it takes the queries and never answers. The agent still
    // gets its answer within its 30 seconds for one receive, for each name.
    start_service(named_->key_file(), "service-named-paused");
    ASSERT_TRUE(named_->pause());
    run_result paused = update("paused", "home.dyn.example.test,office.dyn.example.test,www.dyn.example.test",
                               "192.0.2.7", password);
    ASSERT_TRUE(named_->resume());
    EXPECT_EQ(paused.body, (lines{"911", "911", "911"})) << paused.log;
    EXPECT_EQ(paused.exit.code, 8);
    EXPECT_EQ(lines_with(paused.log, "Timed out operation"), lines{}) << paused.log;
    EXPECT_EQ(lines_with(read_file(service_out()), "zemoral-service: dig failed: ").size(), 1u)
        << "the names after the first do not wait for the paused server too: " << read_file(service_out());
    EXPECT_EQ(dns_test::zone_addresses(dns_port), lines{});

    // named stopped: nothing answers on its port.
    start_service(named_->key_file(), "service-named-down");
    EXPECT_NE(named_->stop(), -1) << "named ends on SIGTERM";
    run_result down = update("down", "home.dyn.example.test", "192.0.2.7", password);
    EXPECT_EQ(down.body, lines{"911"}) << down.log;
    EXPECT_EQ(lines_with(read_file(service_out()), "zemoral-service: dig failed: ").size(), 1u)
        << read_file(service_out());

    for (const std::string& text : {read_file(dir_ + "/service-other-key.out"),
                                    read_file(dir_ + "/service-named-paused.out"), read_file(service_out()),
                                    refused.log, paused.log, down.log})
        EXPECT_EQ(text.find(secret), std::string::npos);
}
