/*
 * One function-local static mutex, shared by every queued_call and created on first use.
 */
#include "transport/queuedcall.h"

namespace transport {

std::mutex &queued_call_handoff()
{
    static std::mutex handoff;
    return handoff;
}

} // namespace transport
