/*
 * Lengthens a wait by a random share of itself, drawn from a source of numbers that a caller can
 * replace.
 */
#include "platform/jitter.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace bridge {

Jitter::Jitter() : Jitter(Source([] { return QRandomGenerator::global()->generateDouble(); })) {}

Jitter::Jitter(Source source) : m_source(std::move(source)) {}

Jitter Jitter::fixed(double value)
{
    return Jitter(Source([value] { return value; }));
}

std::chrono::milliseconds Jitter::spread(std::chrono::milliseconds step) const
{
    // Calling an empty std::function would throw, so no source counts as a share of 0.
    double share = m_source ? m_source() : 0.0;
    // A faulty source must neither shorten the wait nor stretch it unbounded.
    if (!(share > 0.0))
        share = 0.0;
    share = std::min(share, std::nextafter(1.0, 0.0));
    // Cut to whole milliseconds: a 1000 ms step with share 0.5 gains 50 ms, a 5 ms step gains
    // none.
    const auto extra = static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(step.count()) * maxShare * share);
    return step + std::chrono::milliseconds(extra);
}

} // namespace bridge
