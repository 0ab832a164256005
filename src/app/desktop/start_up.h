#pragma once

#include "app_export.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace bridge {

class BridgeRuntime;
class Daemon;
class UpdateService;

// What start-up brings together, so that its order can be run on fakes.
struct StartUpParts
{
    BridgeRuntime &runtime;
    Daemon &daemon;
    UpdateService &updates;
    std::function<QCoro::Task<>()> registerUrlScheme;
    // Calls its argument whenever the application is resumed.
    std::function<void(std::function<void()>)> onResumed;
    std::function<void(bool paired)> showRoot;
    // Asks whether to quit and calls `quit` on yes; false when it cannot ask.
    std::function<bool(std::function<void()> quit)> askToQuit{};
};

// Brings the bridge up in its fixed order; completes once the root screen
// is shown. The engine is started, not waited for, when paired and set to
// start by itself.
APP_EXPORT QCoro::Task<> startUp(StartUpParts parts);

} // namespace bridge
