// A family's outage: its detections failing from the first failure until one
// finds an address again. The log hears of its start and of its end, not of
// every failure between.
#include "detect/detect.h"

#include "diag/diag.h"
#include "state/state.h"

void outage_failure(int version, const char* msg)
{
    std::int32_t& outage = agent.detect_outage[family_of_version(version)];
    if (outage)
        return;
    outage = 1;
    log_message(0, msg);
}

void outage_found(int version, const char* msg)
{
    std::int32_t& outage = agent.detect_outage[family_of_version(version)];
    log_message(outage ? 0 : 1, msg);
    outage = 0;
}
