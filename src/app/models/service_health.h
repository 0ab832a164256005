#pragma once

#include <QString>

namespace bridge {

// How healthy one service is, worst last.
enum class HealthLevel { good, warning, down };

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
