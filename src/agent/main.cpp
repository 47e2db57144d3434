// The process entry point. The agent takes no arguments.
#include "agent/agent.h"

#include "platform/platform.h"

int main(int /*argc*/, char** /*argv*/)
{
    int code = start_agent();
    if (code != 0)
        control.exit(code);
    update_cycle();
    control.exit(end_agent());
    return 0;
}
