#pragma once

#include "app_export.h"

#include <QString>

#include <memory>

namespace bridge {

// The per-user entry that starts the program at login. Calls may throw.
class APP_EXPORT LaunchAtLogin
{
public:
    virtual ~LaunchAtLogin() = default;

    virtual void setup(const QString &name, const QString &executablePath,
                       const QString &packageName) = 0;
    [[nodiscard]] virtual bool isEnabled() = 0;
    virtual void enable() = 0;
    virtual void disable() = 0;

    // The Windows Run key, or an XDG autostart entry.
    static std::unique_ptr<LaunchAtLogin> create();
};

} // namespace bridge
