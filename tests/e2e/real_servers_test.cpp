// The real binary against two HTTP servers that nobody here wrote, started on
// loopback on the agent's port: nginx with auth_basic, and PHP's built-in
// server running an update script. Each server says what it parsed of the
// request and which status it gave; the agent's log says how the reply was
// framed. Missing servers skip the tests, and fail them under CI.
#include "support/agent_fixture.h"
#include "support/e2e_checks.h"
#include "support/loopback_server.h"
#include "support/nginx.h"
#include "support/programs.h"
#include "support/run_agent.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char user[] = "joe";
const char password[] = "open sesame";
const char target[] = "/dyn/dyndns.php?hostname=home.example.org&myip=192.0.2.7&backmx=NO&wildcard=OFF";
const char answer[] = "good home.example.org 192.0.2.7";
// An update takes milliseconds; the watchdog would end a stuck one after 30 s.
const int quick_ms = 5000;

// The lines of the request head as a server parses them: the request line,
// then each header as name and value.
std::vector<std::string> head_lines(const std::string& head)
{
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(head)) {
        std::string text = line;
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (!text.empty())
            lines.push_back(text);
    }
    return lines;
}

std::string header_value(const std::vector<std::string>& lines, const std::string& name)
{
    for (const std::string& line : lines)
        if (line.compare(0, name.size() + 2, name + ": ") == 0)
            return line.substr(name.size() + 2);
    return "-";
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& text)
{
    std::size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(text) != std::string::npos;
    return n;
}

// A server started by the test in its directory; stopped with SIGTERM (and
// SIGKILL if it lingers).
class ServerTest : public AgentTest {
protected:
    void TearDown() override
    {
        stop_server();
        AgentTest::TearDown();
    }

    // Starts the server and waits until it accepts connections on the agent's port.
    void start_server(const std::vector<std::string>& argv, const std::string& output)
    {
        output_ = output;
        pid_ = start_program(argv, output);
        ASSERT_GT(pid_, 0);
        for (int waited = 0; waited < 10000; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                FAIL() << argv[0] << " ended at start:\n" << read_file(output);
            }
            if (accepting("127.0.0.1", e2e_port, 0))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << argv[0] << " does not listen on port " << e2e_port << ":\n" << read_file(output);
    }

    void stop_server()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int waited = 0; ::waitpid(pid_, &status, WNOHANG) != pid_; waited += 10) {
            if (waited == 5000)
                ::kill(pid_, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

    // One update with the given password; checks that it ended by itself
    // with code (8: the update failed, which is then its one error), quickly,
    // without the watchdog, and kept the secret out of its output.
    std::string update_with(const std::string& pw, int code = 0)
    {
        write_file(dir_ + "/ZEMORAL.INI", std::string("USERID: ") + user + "\nPASSWORD: " + pw +
                                              "\nHOSTNAME: home.example.org\nMYIP: 192.0.2.7\nPERIOD: 0\nVERBOSE: 1\n");
        auto started = std::chrono::steady_clock::now();
        agent_exit r = run_agent(dir_, 20000);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        e2e::expect_ran(r, code);
        EXPECT_LT(took.count(), quick_ms) << "the update waited for something";
        std::string log = read_file(dir_ + "/ZEMORAL.LOG");
        EXPECT_EQ(log.find("Timed out"), std::string::npos) << log;
        std::vector<std::string> errors;
        for (const std::string& record : e2e::records(log))
            if (record.rfind("*** ERROR", 0) == 0)
                errors.push_back(record);
        if (code == 0) {
            EXPECT_EQ(errors, std::vector<std::string>{}) << log;
        } else {
            EXPECT_EQ(errors, (std::vector<std::string>{
                                  "*** ERROR - Update of \"home.example.org\" ended with status 401.",
                                  "*** ERROR - The service refused the credentials: check USERID and PASSWORD in \"ZEMORAL.INI\"."}))
                << log;
        }
        e2e::expect_secret_absent(log, r.console, pw);
        return log;
    }

    std::string server_dir()
    {
        std::string dir = dir_ + "/server";
        ::mkdir(dir.c_str(), 0700);
        return dir;
    }

private:
    pid_t pid_ = -1;
    std::string output_;
};

// nginx serves the answer from a file behind auth_basic (a `return` would
// answer before the credentials are checked) and logs, per request, the
// status and the request line and headers as it parsed them.
class Nginx : public ServerTest {
protected:
    // More directives for the update's location.
    virtual std::string location_extra() const { return ""; }

    void SetUp() override
    {
        ServerTest::SetUp();
        std::string nginx = find_program("nginx");
        std::string htpasswd = find_program("htpasswd");
        REQUIRE_OR_SKIP(!nginx.empty() && !htpasswd.empty(),
                        "nginx or htpasswd is missing (Debian: nginx apache2-utils)");
        std::string srv = server_dir();
        ASSERT_EQ(run_program({htpasswd, "-cb", srv + "/htpasswd", user, password}, srv + "/htpasswd.out"), 0)
            << read_file(srv + "/htpasswd.out");
        write_file(srv + "/answer.txt", std::string(answer) + "\n");
        // One process, in the foreground, as the test's user; every file it
        // writes in the server directory.
        write_nginx_conf(srv, {.as_root = false,
                               .error_level = "info",
                               .access_format = "$status|$request|$http_host|$http_user_agent|$http_accept|"
                                                "$http_accept_language|$http_accept_charset|$http_connection|"
                                                "$http_authorization",
                               .server = "    listen 127.0.0.1:" + std::to_string(e2e_port) + ";\n" +
                                         nginx_auth_location(srv, "/dyn/dyndns.php", "answer.txt", location_extra())});
        start_server(nginx_command(nginx, srv), srv + "/nginx.out");
    }

    // The access log's records: status|request line|the agent's headers.
    std::vector<std::string> seen() { return split_lines(read_file(dir_ + "/server/access.log")); }

    // What nginx logs of the agent's exact request, answered with status.
    static std::string seen_as(const std::string& status, const std::string& credentials)
    {
        std::vector<std::string> lines = head_lines(expected_request(target, "127.0.0.1", credentials));
        std::string record = status + "|" + lines[0];
        for (const char* name :
             {"Host", "User-Agent", "Accept", "Accept-Language", "Accept-Charset", "Connection", "Authorization"})
            record += "|" + header_value(lines, name);
        return record;
    }
};

TEST_F(Nginx, RightPasswordIsOneRequestAnsweredWithContentLength)
{
    std::string log = update_with(password);
    std::vector<std::string> requests = seen();
    ASSERT_EQ(requests.size(), 1u) << read_file(dir_ + "/server/access.log");
    EXPECT_EQ(requests[0], seen_as("200", std::string(user) + ":" + password));
    std::vector<std::string> records = e2e::reply_records(log);
    EXPECT_EQ(count_of(records, "SRSP> HTTP/1.1 200 OK"), 1u) << log;
    EXPECT_EQ(count_of(records, "SHDR> Content-Length: " + std::to_string(sizeof answer)), 1u) << log;
    EXPECT_EQ(count_of(records, "Transfer-Encoding"), 0u) << log;
    EXPECT_EQ(count_of(records, std::string("SBDY> ") + answer), 1u) << log;
    // nginx keeps the connection open: only the length ends the reply.
    EXPECT_EQ(count_of(records, "SHDR> Connection: keep-alive"), 1u) << log;
}

TEST_F(Nginx, WrongPasswordIsExactlyTwo401Requests)
{
    std::string log = update_with("wrong secret", 8);
    std::vector<std::string> requests = seen();
    std::string wrong = seen_as("401", std::string(user) + ":wrong secret");
    ASSERT_EQ(requests.size(), 2u) << read_file(dir_ + "/server/access.log");
    EXPECT_EQ(requests[0], wrong);
    EXPECT_EQ(requests[1], wrong);
    EXPECT_EQ(count_of(e2e::records(log), "SRSP> HTTP/1.1 401 Unauthorized"), 2u) << log;
    EXPECT_EQ(count_of(e2e::records(log), "SHDR> Content-Length: "), 2u) << log;
}

// Fault: a header line of 2046 characters filled the line buffer but for its
// "\n", which the next read took for the empty line that ends the header
// block: the next header and part of the body became the counted body. Only
// a real empty line ends the block now.
class NginxLongHeader : public Nginx {
protected:
    static std::string long_header() { return "X-Long: " + std::string(2046 - 8, 'v'); }
    std::string location_extra() const override
    {
        return "      add_header X-Long \"" + long_header().substr(8) + "\";\n      add_header X-After yes;\n";
    }
};

TEST_F(NginxLongHeader, HeaderOf2046CharactersDoesNotEndTheHeaderBlock)
{
    std::string log = update_with(password);
    std::vector<std::string> records = e2e::reply_records(log);
    EXPECT_EQ(count_of(records, "SHDR> " + long_header().substr(0, 70)), 1u) << log;
    EXPECT_EQ(count_of(records, "SHDR> X-After: yes"), 1u) << "the header after the long one is a header:\n" << log;
    EXPECT_EQ(records.back(), "Normal Program Termination") << log;
}

// PHP's built-in server runs dyn/dyndns.php, which checks the credentials,
// answers as an update service does, and records each request as PHP parsed
// it, with the status it gave.
class PhpServer : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        std::string php = find_program("php");
        REQUIRE_OR_SKIP(!php.empty(), "php is missing (Debian: php-cli)");
        std::string srv = server_dir();
        ::mkdir((srv + "/www").c_str(), 0700);
        ::mkdir((srv + "/www/dyn").c_str(), 0700);
        ::mkdir((srv + "/tmp").c_str(), 0700);
        write_file(srv + "/www/dyn/dyndns.php",
                   "<?php\n"
                   "$ok = ($_SERVER['PHP_AUTH_USER'] ?? null) === '" + std::string(user) +
                       "' && ($_SERVER['PHP_AUTH_PW'] ?? null) === '" + password + "';\n"
                       "$seen = ($ok ? '200' : '401') . \"\\n\" . $_SERVER['REQUEST_METHOD'] . ' ' . "
                       "$_SERVER['REQUEST_URI'] . ' ' . $_SERVER['SERVER_PROTOCOL'] . \"\\n\";\n"
                       "foreach (getallheaders() as $name => $value) $seen .= \"$name: $value\\n\";\n"
                       "file_put_contents('" + srv + "/requests.txt', $seen . \"\\n\", FILE_APPEND);\n"
                       "header('Content-Type: text/plain');\n"
                       "if (!$ok) {\n  http_response_code(401);\n"
                       "  header('WWW-Authenticate: Basic realm=\"zemoral\"');\n  echo \"badauth\\n\";\n  exit;\n}\n"
                       "echo 'good ' . $_GET['hostname'] . ' ' . $_GET['myip'] . \"\\n\";\n");
        // No php.ini of the machine's; temporary files in the server directory.
        start_server({php, "-n", "-d", "sys_temp_dir=" + srv + "/tmp", "-S", "127.0.0.1:" + std::to_string(e2e_port),
                      "-t", srv + "/www"},
                     srv + "/php.out");
    }

    // Each request as the script recorded it: status, request line, headers.
    std::vector<std::string> seen()
    {
        std::vector<std::string> out;
        std::string text = read_file(dir_ + "/server/requests.txt");
        for (std::size_t at = 0, end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2)
            out.push_back(text.substr(at, end - at + 1));
        return out;
    }

    static std::string seen_as(const std::string& status, const std::string& credentials)
    {
        std::string record = status + "\n";
        for (const std::string& line : head_lines(expected_request(target, "127.0.0.1", credentials)))
            record += line + "\n";
        return record;
    }
};

TEST_F(PhpServer, RightPasswordIsOneRequestAnsweredUntilClose)
{
    std::string log = update_with(password);
    std::vector<std::string> requests = seen();
    ASSERT_EQ(requests.size(), 1u) << read_file(dir_ + "/server/requests.txt");
    EXPECT_EQ(requests[0], seen_as("200", std::string(user) + ":" + password));
    std::vector<std::string> records = e2e::reply_records(log);
    EXPECT_EQ(count_of(records, "SRSP> HTTP/1.0 200 OK"), 1u) << log;
    EXPECT_EQ(count_of(records, "Content-Length"), 0u) << log;
    EXPECT_EQ(count_of(records, "Transfer-Encoding"), 0u) << log;
    EXPECT_EQ(count_of(records, std::string("SBDY> ") + answer), 1u) << log;
}

TEST_F(PhpServer, WrongPasswordIsExactlyTwo401Requests)
{
    std::string log = update_with("wrong secret", 8);
    std::vector<std::string> requests = seen();
    std::string wrong = seen_as("401", std::string(user) + ":wrong secret");
    ASSERT_EQ(requests.size(), 2u) << read_file(dir_ + "/server/requests.txt");
    EXPECT_EQ(requests[0], wrong);
    EXPECT_EQ(requests[1], wrong);
    EXPECT_EQ(count_of(e2e::records(log), "SRSP> HTTP/1.0 401 Unauthorized"), 2u) << log;
    EXPECT_EQ(count_of(e2e::records(log), "SBDY> badauth"), 2u) << log;
}

}  // namespace
