#pragma once

#include "app_export.h"

#include <chrono>
#include <functional>

namespace bridge {

// Adds a random part to a wait, so that bridges which lost the server at the
// same moment do not all come back at the same moment.
class APP_EXPORT Jitter
{
public:
    // A number in [0, 1).
    using Source = std::function<double()>;
    // The most the random part may add, as a share of the step.
    static constexpr double maxShare = 0.1;

    // QRandomGenerator::global().
    Jitter();
    explicit Jitter(Source source);

    // Always `value`: for tests and calculations.
    [[nodiscard]] static Jitter fixed(double value);

    // `step` plus up to a tenth of it; never shorter.
    [[nodiscard]] std::chrono::milliseconds spread(std::chrono::milliseconds step) const;

private:
    Source m_source;
};

} // namespace bridge
