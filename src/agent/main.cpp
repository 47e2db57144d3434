// The process entry point. The agent takes no arguments.
#include "agent/agent.h"

#include "platform/platform.h"

int main(int /*argc*/, char** /*argv*/)
{
    int code = start_agent();
    if (code != 0)
        end_process(code);
    update_cycle();
    end_process(end_agent());
    return 0;
}
