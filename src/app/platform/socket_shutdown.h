#pragma once

#include <cstdint>

namespace bridge {

// shutdown() of the sending direction on a native socket; false on failure.
bool shutdownSending(std::intptr_t descriptor);

} // namespace bridge
