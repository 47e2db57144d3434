// The records of zemoral-service kept in a real DNS server: what a request
// may name (host names, addresses), and the query and the signed dynamic
// update that turn one host's update into its answer code.
#pragma once

#include <chrono>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// ---- where the records live ----

struct DnsBackend {
    std::string server = "127.0.0.1";  // the DNS server's address
    unsigned long port = 0;            // its port; 0: no DNS server behind the service
    std::string zone = "dyn.example.test";
    std::string key_file;  // the TSIG key, as tsig-keygen writes it; read by nsupdate only
    unsigned long ttl = 60;
};

// ---- names and addresses from a request ----

// The name in lower case without a trailing dot, when it is a host name that
// DNS can hold (letters, digits and hyphens in labels of 1 to 63, at most 253
// in all); nothing otherwise.
std::optional<std::string> dns_name(std::string_view text);
// Whether name (as dns_name gives it) is zone itself or below it.
bool in_zone(std::string_view name, std::string_view zone);
// Whether name is one that the zone itself uses (its apex, its name server's
// host "ns." as tools/dns-server.sh writes them): no host's to update.
bool zone_own_name(std::string_view name, std::string_view zone);

// The addresses of one update, in the text form inet_ntop gives; empty when
// the request sent none of that family.
struct Addresses {
    std::string v4;
    std::string v6;
};
// One IPv4 or IPv6 literal, or one of each with a comma between ("IPv4,IPv6");
// nothing for anything else, and nothing for an address that no host can
// have: unspecified (0.0.0.0/8, ::), broadcast or reserved (240/4),
// multicast (224/4, ff00::/8), an IPv4 address in IPv6 form (::ffff:0:0/96,
// and the withdrawn ::/96 but for ::1).
std::optional<Addresses> parse_addresses(std::string_view text);
// The addresses as an answer names them: "IPv4,IPv6", or the one there is.
std::string addresses_text(const Addresses& a);

// ---- output ----

// One whole line on out (std::cout, std::cerr), never interleaved with the
// line of another connection's thread.
void say(std::ostream& out, const std::string& line);

// ---- helper programs ----

struct HelperRun {
    int status = -1;  // exit code; -1 when it could not run, was killed or overran
    std::string out;  // its standard output (at most 64 KiB)
    std::string err;  // its standard error (at most 64 KiB)
};
// Runs argv[0] found on PATH, no shell, input on its standard input; killed
// once limit has passed, whether it still writes or has closed its output.
HelperRun run_helper(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds limit);

// ---- one host's update ----

// What is left to one request for the DNS server's work: the answer must
// reach the agent well inside its 30 seconds for one receive, whatever the
// DNS server does. Once the server has failed one host of the request, the
// others are not asked: they would only wait for it too.
struct DnsBudget {
    std::chrono::steady_clock::time_point deadline;
    bool server_failed = false;
};
constexpr std::chrono::seconds kRequestBudget{20};

// Applies the update of one host name of a request to the DNS server and
// gives its answer line without the line end: "good A", "nochg A", "nohost"
// (outside the zone, or a name the zone itself uses), "notfqdn" or "911".
// Why a "911" came is one line on standard error.
std::string update_host(const DnsBackend& dns, std::string_view host, const Addresses& to, DnsBudget& budget);

}  // namespace service
