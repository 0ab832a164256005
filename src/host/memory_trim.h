#pragma once

namespace bridge::host {

// Hands memory the program no longer uses back to the system, so a bridge
// that sits in the tray holds no more than it needs.
void returnFreeMemory();

} // namespace bridge::host
