#pragma once

#include "app_export.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace bridge {

// A printer of the business, as the server lists it, plus what the
// reachability probe found from this machine.
struct APP_EXPORT BridgePrinter
{
    qint64 id = 0;
    QString name;
    std::optional<qint64> outletId;
    std::optional<QString> ip;
    qint64 paperWidthMm = 80;
    bool reachable = false;
    std::optional<QHostAddress> sourceAddress;

    [[nodiscard]] bool isNetworked() const { return ip && !ip->trimmed().isEmpty(); }
    [[nodiscard]] bool isServiceable() const { return reachable || !isNetworked(); }

    // sourceAddress becomes none when clearSourceAddress, else the given one
    // when given, else stays.
    [[nodiscard]] BridgePrinter copyWith(bool clearSourceAddress, bool reachable,
                                         std::optional<QHostAddress> sourceAddress = {}) const;

    static BridgePrinter fromJson(const QJsonObject &json);
    bool operator==(const BridgePrinter &) const = default;
};

} // namespace bridge
