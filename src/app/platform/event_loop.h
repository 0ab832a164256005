#pragma once

#include "app_export.h"

namespace bridge {

// Picks the event loop that every thread of this process runs. Before the
// first application object or thread exists.
APP_EXPORT void chooseEventLoop();

} // namespace bridge
