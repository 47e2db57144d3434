// The process entry point: --help and --version answer before anything
// starts; --dry-run goes its own way.
#include "agent/agent.h"

#include "platform/platform.h"

int main(int argc, char** argv)
{
    int answered = read_arguments(argc, argv);
    if (answered >= 0)
        control.exit(answered);
    if (answered == ARGUMENTS_DRY_RUN)
        control.exit(dry_run());
    int code = start_agent();
    if (code != 0)
        end_process(code);
    update_cycle();
    end_process(end_agent());
    return 0;
}
