// The agent binary following the host's addresses, each case in a network of
// its own: a forked child enters a new user and network namespace, builds
// its links with ip(8), starts the local update service there on the agent's
// compiled-in port, and runs the agent. Each change is made once the service
// has recorded the request before it, and each wait is a bounded poll for
// the service's record of the next one, never a sleep that hopes.
#include "follow_fixture.h"

#include "support/nginx.h"

// Single mode reads the interface once: a public address is sent, a private
// one or none is not, and the agent says why and ends with 8.
TEST_F(Follow, SingleModeSendsOnlyAPublicAddress)
{
    struct single_case {
        const char* name;
        const char* address;  // on v0, with the default route through it; null: no route at all
        int code;
        const char* request;  // the update that arrives; null: none
        lines said;           // in the log, among its records
    };
    const single_case cases[] = {
        {"public", "203.0.113.7/24", 0, "203.0.113.7", {"IPv4 address 203.0.113.7 found on \"v0\"."}},
        {"private",
         "10.1.2.3/8",
         8,
         nullptr,
         {"*** ERROR - Private IPv4 address 10.1.2.3 on \"v0\": the host is behind NAT, so DETECT4 should name "
          "a check service.",
          "*** ERROR - No address detected: update of \"myhost\" not sent."}},
        {"no route",
         nullptr,
         8,
         nullptr,
         {"*** ERROR - No IPv4 route toward the Internet.",
          "*** ERROR - No address detected: update of \"myhost\" not sent."}},
    };
    for (const single_case& c : cases) {
        SCOPED_TRACE(c.name);
        in_own_network([&](Service& service) {
            veth("v0", "v1");
            if (c.address != nullptr) {
                ip(std::string("addr add ") + c.address + " dev v0");
                ip(std::string("route add default via ") + (c.code == 0 ? "203.0.113.1" : "10.0.0.1"));
            }
            lines records = run_single("agent", "DETECT4: interface\n", c.code);
            for (const std::string& line : c.said)
                EXPECT_EQ(count(records, line), 1) << line << "\n" << show(records);
            EXPECT_EQ(service.requests(), answered_once(c.request));
        });
    }
}

// In periodic mode a change reaches the service at once, with no period
// waited out: each change is made once the request before it has arrived.
TEST_F(Follow, ChangeOnTheInterfaceIsSentAtOnce)
{
    struct change_case {
        const char* name;
        const char* on_v2;  // an address of the second interface; null: none
        std::function<void()> change;
    };
    const change_case cases[] = {
        {"address replaced", nullptr,
         [] {
             ip("addr add 198.51.100.9/24 dev v0");
             ip("addr del 203.0.113.7/24 dev v0");
         }},
        {"default route moved to another interface", "198.51.100.9/24",
         [] { ip("route replace default via 198.51.100.1"); }},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        in_own_network([&](Service& service) {
            veth("v0", "v1");
            veth("v2", "v3");
            ip("addr add 203.0.113.7/24 dev v0");
            if (c.on_v2 != nullptr)
                ip(std::string("addr add ") + c.on_v2 + " dev v2");
            ip("route add default via 203.0.113.1");
            Periodic agent(*this, "agent", "DETECT4: interface\n");
            ASSERT_TRUE(service.wait_for(1)) << service.output();
            c.change();
            ASSERT_TRUE(service.wait_for(2)) << service.output();
            lines records = agent.stop();
            EXPECT_EQ(service.requests(), (lines{answered("203.0.113.7"), answered("198.51.100.9")}));
            EXPECT_EQ(count(records, "IPv4 address is now 198.51.100.9 (was 203.0.113.7)."), 1) << show(records);
        });
    }
}

// The address gone and none left: nothing is sent, the outage is said once;
// the next address is the next update, with nothing between.
TEST_F(Follow, NoAddressLeftSendsNothingAndSaysSoOnce)
{
    in_own_network([&](Service& service) {
        veth("v0", "v1");
        ip("addr add 203.0.113.7/24 dev v0");
        ip("route add default via 203.0.113.1");
        Periodic agent(*this, "agent", "DETECT4: interface\n");
        ASSERT_TRUE(service.wait_for(1)) << service.output();
        ip("addr del 203.0.113.7/24 dev v0");
        ASSERT_TRUE(agent.wait_for_line("*** ERROR - No ")) << "the outage was not said";
        // More changes during the outage: still nothing to say or send.
        ip("link set v0 down");
        ip("link set v0 up");
        ip("addr add 192.0.2.44/24 dev v0");
        ip("route replace default via 192.0.2.1");
        ASSERT_TRUE(service.wait_for(2)) << service.output();
        lines records = agent.stop();
        EXPECT_EQ(service.requests(), (lines{answered("203.0.113.7"), answered("192.0.2.44")}));
        int outage_lines = 0;
        for (const std::string& r : records)
            outage_lines += r.rfind("*** ERROR - No ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(outage_lines, 1) << show(records);
        // The only family followed: nothing could go, so nothing is held.
        EXPECT_EQ(count_like(records, "Update held until ", ""), 0) << show(records);
        EXPECT_EQ(count(records, "IPv4 address is now 192.0.2.44 (was 203.0.113.7)."), 1) << show(records);
    });
}

// Both families followed, and the IPv6 address unknown for good: the hold is
// said at once, the IPv4 address waits for the hold's end (3 s in this twin,
// 10 minutes in the product) and then goes alone, saying so; the IPv6
// address back, the next update carries both again. Two updates each, as a
// third would wait a minute for the rate bound.
TEST_F(Follow, AFamilyLostForGoodHoldsTheOtherOnlyForTheHold)
{
    struct lost_case {
        const char* name;
        bool ipv6_at_start;
        std::function<void()> change;  // after the first update
        lines requests;
    };
    const lost_case cases[] = {
        {"lost after the first update, and the IPv4 address changed", true,
         [] {
             ip("-6 addr del 2001:db8::5/64 dev v0");
             ip("addr add 198.51.100.9/24 dev v0");
             ip("route replace default via 198.51.100.1");
             ip("addr del 203.0.113.7/24 dev v0");
         },
         {answered("203.0.113.7,2001:db8::5"), answered("198.51.100.9")}},
        {"none at start, then one", false,
         [] {
             ip("-6 addr add 2001:db8::6/64 dev v0");
             ip("-6 route add default via 2001:db8::1 dev v0");
         },
         {answered("203.0.113.7"), answered("203.0.113.7,2001:db8::6")}},
    };
    for (const lost_case& c : cases) {
        SCOPED_TRACE(c.name);
        in_own_network([&](Service& service) {
            veth("v0", "v1");
            sysctl("net.ipv6.conf.v0.accept_dad", "0");
            ip("addr add 203.0.113.7/24 dev v0");
            ip("route add default via 203.0.113.1");
            if (c.ipv6_at_start) {
                ip("-6 addr add 2001:db8::5/64 dev v0");
                ip("-6 route add default via 2001:db8::1 dev v0");
            }
            Periodic agent(*this, "agent", "DETECT4: interface\nDETECT6: interface\n", SHORT_HOLD_BINARY);
            if (c.ipv6_at_start) {
                ASSERT_TRUE(service.wait_for(1)) << service.output();
                c.change();
            }
            ASSERT_TRUE(agent.wait_for_line(": no IPv6 address is known; IPv4 goes alone then.")) << "no hold said";
            EXPECT_EQ(service.requests().size(), c.ipv6_at_start ? 1u : 0u) << "sent inside the hold";
            ASSERT_TRUE(agent.wait_for_line("IPv4 sent alone: ")) << "the lone update was not said";
            if (!c.ipv6_at_start) {
                ASSERT_TRUE(service.wait_for(1)) << service.output();
                c.change();
            }
            ASSERT_TRUE(service.wait_for(2)) << service.output();
            lines records = agent.stop();
            EXPECT_EQ(service.requests(), c.requests);
            EXPECT_EQ(count_like(records, "Update held until ", ": no IPv6 address is known; IPv4 goes alone then."),
                      1)
                << show(records);
            EXPECT_EQ(
                count(records, "IPv4 sent alone: IPv6 is left as the service holds it, as no IPv6 address is known."),
                1)
                << show(records);
        });
    }
}

// A third change within the minute waits for the rate bound, which is said
// at once (level 1) instead of 57 silent seconds.
TEST_F(Follow, TheRateBoundIsSaid)
{
    in_own_network([&](Service& service) {
        veth("v0", "v1");
        ip("addr add 203.0.113.7/24 dev v0");
        ip("route add default via 203.0.113.1");
        Periodic agent(*this, "agent", "DETECT4: interface\n", SHORT_HOLD_BINARY);
        ASSERT_TRUE(service.wait_for(1)) << service.output();
        ip("addr add 198.51.100.9/24 dev v0");
        ip("route replace default via 198.51.100.1");
        ip("addr del 203.0.113.7/24 dev v0");
        ASSERT_TRUE(service.wait_for(2)) << service.output();
        ip("addr add 192.0.2.44/24 dev v0");
        ip("route replace default via 192.0.2.1");
        ip("addr del 198.51.100.9/24 dev v0");
        ASSERT_TRUE(agent.wait_for_line(" by the one-a-minute bound.")) << "the rate bound was not said";
        lines records = agent.stop();
        EXPECT_EQ(service.requests(), (lines{answered("203.0.113.7"), answered("198.51.100.9")}));
        EXPECT_EQ(count_like(records, "Update held until ", " by the one-a-minute bound."), 1) << show(records);
    });
}

// An IPv6 address counts only once its duplicate check is over. The far end
// stays down until the agent has looked once, so the check cannot end early.
TEST_F(Follow, Ipv6AddressIsSentOnlyAfterItsDuplicateCheck)
{
    in_own_network([&](Service& service) {
        ip("link add v0 type veth peer name v1");
        ip("link set v0 up");
        ip("-6 addr add 2001:db8::5/64 dev v0");
        ip("-6 route add default via 2001:db8::1 dev v0");
        ASSERT_NE(ip("-6 addr show dev v0").find("2001:db8::5/64 scope global tentative"), std::string::npos)
            << ip("-6 addr show dev v0");
        Periodic agent(*this, "agent", "DETECT6: interface\n");
        ASSERT_TRUE(agent.wait_for_line("*** ERROR - No ")) << "the tentative address was not looked at";
        EXPECT_EQ(service.requests(), lines{}) << "a tentative address was sent";
        ip("link set v1 up");
        ASSERT_TRUE(service.wait_for(1)) << service.output() << ip("-6 addr show dev v0");
        EXPECT_EQ(ip("-6 addr show dev v0").find("2001:db8::5/64 scope global tentative"), std::string::npos)
            << "sent while its duplicate check was still on";
        lines records = agent.stop();
        EXPECT_EQ(service.requests(), lines{answered("2001:db8::5")});
        EXPECT_TRUE(has(records, "IPv6 address 2001:db8::5 found on \"v0\".")) << show(records);
    });
}

// The kernel prefers the temporary (privacy) address as its source; the
// record gets the stable one. Both families together go as "IPv4,IPv6".
TEST_F(Follow, StableIpv6AddressAndBothFamilies)
{
    struct family_case {
        const char* name;
        const char* detect;
        const char* myip;
    };
    const family_case cases[] = {
        {"stable beside temporary", "DETECT6: interface\n", "2001:db8::5"},
        {"both families", "DETECT4: interface\nDETECT6: interface\n", "203.0.113.7,2001:db8::5"},
    };
    for (const family_case& c : cases) {
        SCOPED_TRACE(c.name);
        in_own_network([&](Service& service) {
            veth("v0", "v1");
            sysctl("net.ipv6.conf.v0.accept_dad", "0");
            sysctl("net.ipv6.conf.v0.use_tempaddr", "2");
            ip("addr add 203.0.113.7/24 dev v0");
            ip("route add default via 203.0.113.1");
            ip("-6 addr add 2001:db8::5/64 dev v0 mngtmpaddr");
            ip("-6 route add default via 2001:db8::1 dev v0");
            for (int waited = 0; waited < ARRIVAL_MS; waited += 10) {
                if (ip("-6 addr show dev v0").find("temporary") != std::string::npos)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::string kernel_choice = ip("-6 route get 2000::1");
            ASSERT_EQ(kernel_choice.find("src 2001:db8::5 "), std::string::npos)
                << "the kernel chose the stable address itself, so this case shows nothing: " << kernel_choice;
            run_single("agent", c.detect, 0);
            EXPECT_EQ(service.requests(), lines{answered(c.myip)});
        });
    }
}

// A check service's answer is the address sent; a hostile one sends
// nothing and says why, at level 0, without a crash or a hang.
TEST_F(Follow, CheckServiceAnswers)
{
    struct check_case {
        const char* answer;
        std::vector<std::string> extra;  // more flags of the check service
        const char* served;   // how the check service's record of it ends
        int code;
        const char* request;  // the update that arrives; null: none
        const char* said;     // in the log, after "*** ERROR - ", URL for the URL; null: the address found
    };
    const check_case cases[] = {
        {"address", {"--address", "203.0.113.7"}, "200", 0, "203.0.113.7", nullptr},
        {"address", {"--address", "203.0.113.7", "--framing", "chunked"}, "200", 0, "203.0.113.7", nullptr},
        {"address", {"--address", "203.0.113.7", "--framing", "close"}, "200", 0, "203.0.113.7", nullptr},
        {"two", {"--address", "203.0.113.7"}, "200", 0, "203.0.113.7", nullptr},
        // A slow answer that ends is an answer: about a second, byte by byte.
        {"trickle", {"--address", "203.0.113.7", "--trickle-ms", "30"}, "200", 0, "203.0.113.7", nullptr},
        {"none", {}, "200", 8, nullptr, "Address check answered no IPv4 address: \"URL\"."},
        {"private", {"--address", "203.0.113.7"}, "200", 8, nullptr,
         "Not a public address: 192.168.1.2, answered by the address check \"URL\"."},
        // The peer's own address, 127.0.0.1, is no public one either.
        {"address", {}, "200", 8, nullptr, "Not a public address: 127.0.0.1, answered by the address check \"URL\"."},
        {"500", {}, "500", 8, nullptr, "Address check ended with status 500: \"URL\"."},
        // Past the reply's cap: refused before the address at its end.
        {"huge", {"--address", "203.0.113.7"}, "200", 8, nullptr, "Address check ended with status 0: \"URL\"."},
        {"close", {}, "close", 8, nullptr, "Address check ended with status 0: \"URL\"."},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + (c.extra.empty() ? "" : " " + c.extra.back()));
        in_own_network([&](Service& service) {
            std::vector<std::string> args = {"--check", "--port", "0", "--answer", c.answer};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            Service check(args, case_dir_ + "/check.out");
            ASSERT_TRUE(check.ready()) << check.output();
            std::string url = "http://127.0.0.1:" + std::to_string(check.port()) + "/";
            lines records = run_single("agent", "DETECT4: " + url + "\n", c.code);
            EXPECT_EQ(check.requests(), lines{std::string("GET / -> ") + c.served});
            EXPECT_EQ(service.requests(), answered_once(c.request));
            if (c.said != nullptr) {
                EXPECT_EQ(count(records, error_about(c.said, url)), 1) << show(records);
                EXPECT_EQ(count(records, "*** ERROR - No address detected: update of \"myhost\" not sent."), 1)
                    << show(records);
            } else {
                EXPECT_EQ(count(records, "IPv4 address 203.0.113.7 found by \"" + url + "\"."), 1) << show(records);
            }
        });
    }
}

// What reaches a check service: a plain GET of its path, no credentials.
TEST_F(Follow, CheckRequestCarriesNoCredentials)
{
    in_own_network([&](Service& service) {
        LoopbackServer check({{"HTTP/1.0 200 OK\r\nContent-Length: 31\r\n\r\nCurrent IP Address: 203.0.113.7"}});
        ASSERT_TRUE(check.listening());
        std::string host = "127.0.0.1:" + std::to_string(check.port());
        run_single("agent", "DETECT4: http://" + host + "/ip?fmt=text\n", 0);
        std::vector<std::string> requests = check.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], "GET /ip?fmt=text HTTP/1.0\r\nHost: " + host +
                                   "\r\nUser-Agent: Norvexa - Device Tavelmore - 12.0\r\nAccept: */*\r\n"
                                   "Connection: close\r\n\r\n");
        EXPECT_EQ(service.requests(), lines{answered("203.0.113.7")});
    });
}

// An answer that ends before its end, or runs past the reply's cap, is a
// failed exchange: what came of it may hold an address cut short
// ("203.0.113.7" of "203.0.113.71"), so nothing of it is sent.
TEST_F(Follow, CheckAnswerCutShortIsNoAnswer)
{
    struct cut_case {
        const char* name;
        scripted_reply reply;
        lines said;  // in the log, after "*** ERROR - Address check ", URL for the URL
    };
    const std::string address_line = "Current IP Address: 203.0.113.71\n";
    const std::string cut = "Current IP Address: 203.0.113.7";
    const cut_case cases[] = {
        {"a length that never comes",
         {"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(address_line.size()) + "\r\n\r\n" + cut},
         {"ended with status 0: \"URL\"."}},
        {"chunks without their last one",
         {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n21\r\n" + cut},
         {"ended with status 0: \"URL\"."}},
        {"an answer without a length that a reset ends",
         {"HTTP/1.0 200 OK\r\n\r\n" + cut, scripted_reply::RESET},
         {"ended with status 0: \"URL\"."}},
        {"a body past the cap, then the address",
         {"HTTP/1.0 200 OK\r\n\r\n" + std::string((1 << 20) + 1, '.') + address_line},
         {"ended with status 0: \"URL\"."}},
        // Whole, but longer than the part of it that is kept: the address
        // across the end of that part would be taken cut short.
        {"an address across the end of the kept part",
         {"HTTP/1.0 200 OK\r\n\r\n" + std::string(REPLY_BODY_SIZE - cut.size(), ' ') + address_line},
         {"answered no IPv4 address: \"URL\"."}},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        in_own_network([&](Service& service) {
            LoopbackServer check({c.reply});
            ASSERT_TRUE(check.listening());
            std::string url = "http://127.0.0.1:" + std::to_string(check.port()) + "/";
            lines records = run_single("agent", "DETECT4: " + url + "\n", 8);
            EXPECT_EQ(service.requests(), lines{}) << "an address from a cut answer was sent";
            for (const std::string& line : c.said)
                EXPECT_EQ(count(records, error_about("Address check " + line, url)), 1) << show(records);
        });
    }
}

// nginx as the check service, answering the address it sees the agent come
// from: a documentation address on the veth, so that it counts as public.
TEST_F(Follow, NginxAsTheCheckService)
{
    std::string nginx = find_program("nginx");
    REQUIRE_OR_SKIP(!nginx.empty(), "nginx is missing (Debian: nginx)");
    in_own_network([&](Service& service) {
        veth("v0", "v1");
        ip("addr add 203.0.113.7/24 dev v0");
        std::string srv = case_dir_ + "/nginx";
        ASSERT_EQ(::mkdir(srv.c_str(), 0700), 0);
        write_nginx_conf(srv, {.as_root = true,
                               .error_level = "info",
                               .access_format = "$status|$request|$remote_addr|$http_authorization",
                               .server = "    listen 203.0.113.7:8080;\n"
                                         "    location / {\n      default_type text/plain;\n"
                                         "      return 200 \"$remote_addr\\n\";\n    }\n"});
        Background server(nginx_command(nginx, srv), srv + "/nginx.out");
        ASSERT_TRUE(accepting("203.0.113.7", 8080, 5000)) << nginx_said(srv);
        lines records = run_single("agent", "DETECT4: http://203.0.113.7:8080/\n", 0);
        EXPECT_EQ(service.requests(), lines{answered("203.0.113.7")});
        EXPECT_EQ(split_lines(read_file(srv + "/access.log")), lines{"200|GET / HTTP/1.0|203.0.113.7|-"});
    });
}
