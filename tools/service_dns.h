// The records of zemoral-service kept in a real DNS server: what a request
// may name (host names, addresses), and the query and the signed dynamic
// update that turn one host's update into its answer code.
#pragma once

#include <chrono>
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

// The addresses of one update, in the text form inet_ntop gives; empty when
// the request sent none of that family.
struct Addresses {
    std::string v4;
    std::string v6;
};
// One IPv4 or IPv6 literal, or one of each with a comma between ("IPv4,IPv6");
// nothing for anything else.
std::optional<Addresses> parse_addresses(std::string_view text);
// The addresses as an answer names them: "IPv4,IPv6", or the one there is.
std::string addresses_text(const Addresses& a);

// ---- helper programs ----

struct HelperRun {
    int status = -1;  // exit code; -1 when it could not run, was killed or overran
    std::string out;  // its standard output (at most 64 KiB)
    std::string err;  // its standard error (at most 64 KiB)
};
// Runs argv[0] found on PATH, no shell, input on its standard input; killed
// after limit.
HelperRun run_helper(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds limit);

// ---- one host's update ----

// Applies the update of one host name of a request to the DNS server and
// gives its answer line without the line end: "good A", "nochg A", "nohost",
// "notfqdn" or "911". Why a "911" came is one line on standard error.
std::string update_host(const DnsBackend& dns, std::string_view host, const Addresses& to);

}  // namespace service
