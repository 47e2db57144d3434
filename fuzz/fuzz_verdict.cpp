// The service's answer read from a body of any bytes, for any list of host
// names: the readers never look past the body or the answers given them, an
// address is only ever address characters taken from the body, a later line
// never changes an earlier host's answer, an update that sent 127.0.0.1 is
// never read as ignored, and the cycle's reading logs one whole record a
// host, with no byte of the body that could break a record. The body's first
// line is also read as a Retry-After value.
//
// Input: up to the first line feed (at most 255 bytes) HOSTNAME, its bytes
// kept to those a configuration value can hold; the rest is the body, of
// which the agent keeps at most 4096 bytes. Byte 0 also gives the number of
// answers read on their own (1 to 128) and the myip the update sent; the
// first five bytes, the wall clock's time for the Retry-After value.
#include "fuzz_common.h"

#include "agent/agent.h"
#include "state/state.h"
#include "diag/diag.h"
#include "update/update.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int MAX_HOSTS = TEXT_FIELD_SIZE / 2;

const char* const words[] = {"good",   "nochg",   "badauth", "!donator",   "notfqdn",       "nohost",
                             "numhost", "abuse",   "badagent", "dnserr",    "911",           "badsys",
                             "!yours", "!active", "conflict A", "conflict AAAA", "good 127.0.0.1"};

bool known(const answer_code* code)
{
    for (const char* w : words)
        if (std::strcmp(code->word, w) == 0)
            return true;
    return false;
}

// What the update sent: nothing, or an address that some answers name.
const char* const sent_of[] = {"", "127.0.0.1", "192.0.2.1,127.0.0.1"};

// The answers of an exact copy of body, so that a read past it is caught.
std::vector<host_answer> answers_of(const std::string& body, int count, const char* sent)
{
    std::vector<char> copy(body.begin(), body.end());
    std::vector<host_answer> out(static_cast<std::size_t>(count));
    read_answers(copy.data(), static_cast<std::int32_t>(copy.size()), out.data(), count, sent);
    return out;
}

bool same(const host_answer& a, const host_answer& b)
{
    return a.code == b.code && std::strcmp(a.address, b.address) == 0 && std::strcmp(a.second, b.second) == 0;
}

// An address field: ended inside it, of address characters, taken from the body.
void check_address(const char* address, const host_answer& a, const std::string& body)
{
    std::size_t len = strnlen(address, ANSWER_ADDRESS_SIZE);
    fuzz::check(len < ANSWER_ADDRESS_SIZE, "an address is not ended inside its field");
    fuzz::check(len == 0 || (a.code != nullptr && a.code->kind == VERDICT_DONE),
                "an address beside an answer that is no success");
    fuzz::check(std::strspn(address, "0123456789abcdefABCDEF.:") == len, "an address of other characters", address);
    fuzz::check(len == 0 || body.find(address) != std::string::npos, "an address that is not in the body", address);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_private_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t lf = input.find('\n');
    std::string hostname = input.substr(0, lf == std::string::npos ? input.size() : lf).substr(0, 255);
    for (char& c : hostname)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = ' ';
    std::string body = lf == std::string::npos ? "" : input.substr(lf + 1);
    if (body.size() > REPLY_BODY_SIZE)
        body.resize(REPLY_BODY_SIZE);

    std::vector<char> exact(body.begin(), body.end());
    const answer_code* first = answer_code_of_body(exact.data(), static_cast<std::int32_t>(exact.size()));
    fuzz::check(first == nullptr || known(first), "the body's code is none of the codes");

    const int count = static_cast<int>(data[0] % MAX_HOSTS) + 1;
    const char* sent = sent_of[data[0] % 3];
    std::vector<host_answer> answers = answers_of(body, count, sent);
    // The ignored update's answer stands in for the "good" it begins with.
    bool first_ignored = answers[0].code != nullptr && std::strcmp(answers[0].code->word, "good 127.0.0.1") == 0;
    fuzz::check(answers[0].code == first || (first_ignored && std::strcmp(first->word, "good") == 0),
                "the first host's answer is not the body's code");
    for (const host_answer& a : answers) {
        fuzz::check(a.code == nullptr || known(a.code), "an answer is none of the codes");
        check_address(a.address, a, body);
        check_address(a.second, a, body);
        fuzz::check(a.second[0] == '\0' || a.address[0] != '\0', "a second address without a first");
        bool ignored = a.code != nullptr && std::strcmp(a.code->word, "good 127.0.0.1") == 0;
        fuzz::check(!ignored || std::strstr(sent, "127.0.0.1") == nullptr,
                    "an update that sent 127.0.0.1 read as ignored");
    }
    // More lines after the body leave the answers that it gave as they were.
    std::vector<host_answer> longer = answers_of(body + "\nnohost 192.0.2.1\n911\n", count, sent);
    for (int i = 0; i < count; i++)
        if (answers[static_cast<std::size_t>(i)].code != nullptr)
            fuzz::check(same(answers[static_cast<std::size_t>(i)], longer[static_cast<std::size_t>(i)]),
                        "a later line changed an earlier host's answer");

    // The body's first line as a 429's Retry-After value, read at a time
    // from the input's first bytes: never past the text, never below -1.
    std::string value = body.substr(0, std::min<std::size_t>(body.find_first_of("\r\n"), RETRY_AFTER_SIZE - 1));
    std::int64_t now = 0;
    for (std::size_t i = 0; i < 5 && i < size; i++)
        now = now * 256 + data[i];
    std::vector<char> text(value.c_str(), value.c_str() + value.size() + 1);
    std::int64_t pause = retry_after_seconds(text.data(), now);
    fuzz::check(pause >= -1, "a pause below -1", value);
    fuzz::check(value.empty() || value.find_first_not_of("0123456789") != std::string::npos || pause >= 0,
                "a count of seconds that does not read", value);

    // The cycle's reading of it, as a 2xx reply.
    std::memset(agent.hostname, 0, sizeof agent.hostname);
    std::memcpy(agent.hostname, hostname.data(), hostname.size());
    std::memset(agent.reply_body, 0, sizeof agent.reply_body);
    std::memcpy(agent.reply_body, body.data(), body.size());
    agent.reply_body_len = static_cast<std::int32_t>(body.size());
    agent.verbose.store(1);
    fuzz::open_empty_log();
    update_verdict verdict = report_cycle(200, sent);
    std::string log = fuzz::close_and_read_log();
    fuzz::check(first != nullptr || log.empty(), "a body in no code was read as an answer", log);
    std::size_t records = 0;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        fuzz::check(end != std::string::npos, "the log's last record is not ended", log);
        std::string line = log.substr(at, end - at);
        fuzz::check(fuzz::is_timestamp(line) && line.size() > 25, "a log line that is no record", line);
        for (char c : line)
            fuzz::check(static_cast<unsigned char>(c) >= 0x20, "a control byte inside a record", line);
        // A host name may itself hold "*** ERROR": only a record's start makes it one.
        fuzz::check(verdict.kind != VERDICT_DONE || line.compare(25, 9, "*** ERROR") != 0,
                    "an error logged for a cycle that was done", line);
        records++;
        at = end + 1;
    }
    // One record a host name of HOSTNAME (HOSTNAME whole when it names none).
    std::size_t hosts = 0;
    for (std::size_t at = 0; at <= hostname.size();) {
        std::size_t comma = hostname.find(',', at);
        if (comma == std::string::npos)
            comma = hostname.size();
        if (hostname.substr(at, comma - at).find_first_not_of(' ') != std::string::npos)
            hosts++;
        at = comma + 1;
    }
    if (first != nullptr)
        fuzz::check(records == (hosts == 0 ? 1 : hosts), "not one record a host name", log);
    return 0;
}
