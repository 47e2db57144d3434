// The process entry point: --help and --version answer before anything starts.
#include "agent/agent.h"

#include "platform/platform.h"

int main(int argc, char** argv)
{
    int answered = read_arguments(argc, argv);
    if (answered >= 0)
        control.exit(answered);
    int code = start_agent();
    if (code != 0)
        control.exit(code);
    update_cycle();
    control.exit(end_agent());
    return 0;
}
