#pragma once

#include "app_export.h"

#include <QJsonObject>

#include <chrono>

namespace bridge {

// How often the server wants to be polled: `interval` while push is live,
// `intervalNoPush` while it is not.
struct APP_EXPORT PollPolicy
{
    std::chrono::milliseconds interval{std::chrono::seconds(120)};
    std::chrono::milliseconds intervalNoPush{std::chrono::seconds(20)};

    // Each value is whole seconds, clamped; absent, non-numeric or below 1 gives the default.
    static PollPolicy fromJson(const QJsonObject &json);
    bool operator==(const PollPolicy &) const = default;
};

} // namespace bridge
