#pragma once

#include <QString>

namespace bridge {

// How healthy one service is, worst last.
enum class HealthLevel { good, warning, down };

// "good", "warning", "down": the screens' and the diagnostics' word for it.
[[nodiscard]] inline QString levelName(HealthLevel level)
{
    switch (level) {
    case HealthLevel::good:
        return QStringLiteral("good");
    case HealthLevel::warning:
        return QStringLiteral("warning");
    case HealthLevel::down:
        return QStringLiteral("down");
    }
    return QStringLiteral("unknown");
}

// One row of the health report: a service, its level, and one or two
// sentences for the user.
struct ServiceHealth
{
    QString title;
    HealthLevel level = HealthLevel::good;
    QString detail;

    bool operator==(const ServiceHealth &) const = default;
};

} // namespace bridge
