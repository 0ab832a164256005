#pragma once

#include "app_export.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace bridge {

enum class RealtimePurpose { print, unknown };

// "RealtimePurpose.print", "RealtimePurpose.unknown".
[[nodiscard]] APP_EXPORT QString toString(RealtimePurpose purpose);

struct APP_EXPORT RealtimeChannel
{
    RealtimePurpose purpose = RealtimePurpose::unknown;
    QString name;
    QString event;
    bool isPrivate = true;

    [[nodiscard]] bool isUsable() const { return !name.isEmpty() && !event.isEmpty(); }
    // The name on the wire: "private-" in front when private.
    [[nodiscard]] QString fullName() const;

    static RealtimeChannel fromJson(const QJsonObject &json);
    bool operator==(const RealtimeChannel &) const = default;
};

struct APP_EXPORT RealtimeConfig
{
    QString key;
    QString host;
    qint64 port = 443;
    QString scheme = QStringLiteral("https");
    QList<RealtimeChannel> channels;
    QString authEndpoint;
    // Not read from the record: the address of the server it came from. The
    // token goes to `authEndpoint` only on this server's scheme, host and port.
    QString serverUrl;

    [[nodiscard]] bool isUsable() const;

    // Keeps the usable channels of a purpose this bridge handles, in the
    // server's order; elements that are not objects are skipped.
    static RealtimeConfig fromJson(const QJsonObject &json);
    bool operator==(const RealtimeConfig &) const = default;
};

struct APP_EXPORT BridgeSession
{
    QString deviceName;
    QStringList capabilities;
    QString profileName;
    QString userName;
    std::optional<RealtimeConfig> realtime;

    static BridgeSession fromJson(const QJsonObject &json);
};

} // namespace bridge
