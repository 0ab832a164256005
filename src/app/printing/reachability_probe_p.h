#pragma once

#include "app_export.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace bridge::probe_detail {

// A local address to bind to, or none for the operating system's default route.
using Candidate = std::optional<QString>;

struct Waves
{
    QList<Candidate> first;  // same /24 as the printer, then the default route
    QList<Candidate> second; // the other private addresses
};

[[nodiscard]] APP_EXPORT Waves buildWaves(const QString &printerAddress,
                                          const QStringList &localAddresses);

// Textual: the first three dotted parts are equal ("010" differs from "10").
[[nodiscard]] APP_EXPORT bool sameSlash24(const QString &a, const QString &b);

} // namespace bridge::probe_detail
