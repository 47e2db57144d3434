// What the tests in a network namespace of their own share: the check that
// enter_netns.sh made it, and its names and addresses.
#pragma once

#include "support/programs.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace netns {

// The port every test here listens on and every agent built for them sends
// to: inside the namespace it is nobody else's.
constexpr int port = ZEMORAL_NETNS_PORT;
inline std::string port_text()
{
    return std::to_string(port);
}

// ::1, then 127.0.0.1.
constexpr const char* dual_name = "dual.zemoral.test";
// ::1 alone.
constexpr const char* v6only_name = "v6only.zemoral.test";
// 2001:db8::2, which swallows every packet, then 127.0.0.1.
constexpr const char* silent_name = "silent.zemoral.test";
// 2001:db8::2, then 198.51.100.2: nothing answers.
constexpr const char* mute_name = "mute.zemoral.test";

// Whether this process runs in the namespace; why not in *why.
inline bool entered(std::string* why)
{
    const char* inside = std::getenv("ZEMORAL_NETNS");
    if (inside != nullptr && std::strcmp(inside, "1") == 0)
        return true;
    const char* refused = std::getenv("ZEMORAL_NETNS_REFUSED");
    *why = refused != nullptr ? refused : "the program was not started through enter_netns.sh";
    return false;
}

}  // namespace netns

// At the start of a test's SetUp: skips it outside the namespace, and fails
// it under CI, which must run it.
#define REQUIRE_NETNS()                                                                          \
    do {                                                                                         \
        std::string netns_why;                                                                   \
        REQUIRE_OR_SKIP(netns::entered(&netns_why), "no network namespace of its own: " << netns_why); \
    } while (0)
