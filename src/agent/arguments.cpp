// The command line: without arguments, or with --config FILE, the agent
// runs; --dry-run shows what it would send; --help and --version answer and
// end; anything else is refused. None of these answers opens, reads or sends
// anything, so none leaves a log behind.
#include "agent/agent.h"

#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

// Serves both the refusal on standard error and the help text, which inserts it through its second
// %s; its own newline lets the help's last line start afresh.
const char usage[] = "usage: zemoral [--help | --version | [--dry-run] [--config FILE]]\n";

void print_version()
{
    // The default text is 31 characters, so with its NUL it fills the 32 bytes exactly: a longer
    // wording needs a larger buffer.
    char port[32] = "port from the services database";
    // A setting of 0 keeps the default text; any other number replaces it, 8080 giving "port
    // 8080".
    if (http_port_setting != 0)
        std::snprintf(port, sizeof port, "port %d", http_port_setting);
    std::printf("%s\n", AGENT_BANNER);
    std::printf("Update service: %s, path %s, %s, %s\n", update_host, update_path, port,
                tls_setting ? "HTTPS (TLS)" : "plain HTTP");
}

void print_help()
{
    std::printf("%s\n", AGENT_BANNER);
    // The text is a printf format: its two %s take update_host and usage in that order, and a
    // literal percent sign would have to be doubled.
    std::printf("Keeps one dynamic DNS record up to date: sends an update to %s\n"
                "now, then every PERIOD hours, or once when PERIOD is 0.\n"
                "Reads ZEMORAL.INI in the working directory (--config FILE: FILE instead);\n"
                "appends every record to ZEMORAL.LOG in the working directory and a\n"
                "shortened copy to standard output.\n"
                "A line SERVICE: http[s]://host[:port]/path in it names another update\n"
                "service: its host, port (80 or 443 unless given), plain or TLS, path\n"
                "and Host line.\n"
                "With DETECT4 or DETECT6 (interface, DETECT4: gateway for the address the\n"
                "router reports, DETECT6: interface ::HOST-ID for another LAN host, or a\n"
                "check service's URL) it sends the address it detects in place of MYIP:\n"
                "at start, when it changes, and every REFRESH days (default 25) while it\n"
                "stays; a check service is asked every CHECK minutes (default 5). While\n"
                "one family is unknown the other waits, 10 minutes at most.\n"
                "--dry-run reads the configuration and detects the addresses as a start\n"
                "would, then prints the URL and the request (credentials masked) to\n"
                "standard output instead of sending them; it writes no ZEMORAL.LOG.\n"
                "Exit codes: 0 after a single update that succeeded; 8 after one that\n"
                "failed, a signal, or a failed start (log, configuration, network);\n"
                "6 when the service refused the update until the configuration is\n"
                "mended (badauth, nohost, ...): no further update is sent.\n"
                "%s"
                "See zemoral(8).\n",
                update_host, usage);
}

// --dry-run and --config FILE, each at most once, in either order: the
// mode, or 8 for anything else.
int read_run_options(int argc, char** argv)
{
    // Each flag records that its option was seen, so a repeat matches neither branch and is
    // refused.
    bool dry = false;
    bool config = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--dry-run") == 0 && !dry) {
            dry = true;
        } else if (std::strcmp(argv[i], "--config") == 0 && !config && i + 1 < argc && argv[i + 1][0] != '\0') {
            config = true;
            // Stepping i past the file name keeps the loop from reading it as an option: "--config
            // --dry-run" names a file called --dry-run and leaves dry false.
            agent.config_path = argv[++i];
        } else {
            // An earlier --config may already have been stored, as in "--config a.ini --bogus";
            // the refusal puts the default name back.
            agent.config_path = "ZEMORAL.INI";
            return 8;
        }
    }
    // Both modes are negative, so main can tell them from exit codes, which start at 0.
    return dry ? ARGUMENTS_DRY_RUN : ARGUMENTS_RUN;
}

}  // namespace

int read_arguments(int argc, char** argv)
{
    if (argc <= 1)
        return ARGUMENTS_RUN;
    // The 8 is not final here: --version and --help come back with it too, and are told apart
    // below.
    int mode = read_run_options(argc, argv);
    if (mode != 8)
        return mode;
    // Answered only as the sole argument: "--version --dry-run" falls through to the usage line
    // and 8.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        print_version();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help();
        return 0;
    }
    std::fputs(usage, stderr);
    return 8;
}
