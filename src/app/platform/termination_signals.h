#pragma once

#include <functional>

namespace bridge {

// Calls `handler` on the event loop when the process is asked to end
// (SIGTERM or SIGINT on Linux), once per request. Set once, at start-up.
void onTerminationRequest(std::function<void()> handler);

} // namespace bridge
