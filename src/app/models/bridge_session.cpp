/*
 * Reads the server's session record into plain values. BridgeSession::fromJson takes the outer
 * fields and, when there is a realtime part, passes it to RealtimeConfig::fromJson, which builds
 * each channel with RealtimeChannel::fromJson and keeps only those it can use. Whether the config
 * as a whole will do is a separate question: one left with no channels is still returned, and the
 * caller has to ask isUsable.
 */
#include "models/bridge_session.h"

#include "models/json_fields.h"

#include <algorithm>

namespace bridge {

QString toString(RealtimePurpose purpose)
{
    return purpose == RealtimePurpose::print ? QStringLiteral("RealtimePurpose.print")
                                             : QStringLiteral("RealtimePurpose.unknown");
}

QString RealtimeChannel::fullName() const
{
    return isPrivate ? QStringLiteral("private-") + name : name;
}

RealtimeChannel RealtimeChannel::fromJson(const QJsonObject &json)
{
    RealtimeChannel channel;
    // An unfamiliar purpose becomes unknown rather than an error, and RealtimeConfig::fromJson
    // then leaves the channel out.
    channel.purpose = json::string(json, QStringLiteral("purpose")) == QLatin1String("print")
                          ? RealtimePurpose::print
                          : RealtimePurpose::unknown;
    channel.name = json::string(json, QStringLiteral("name"));
    channel.event = json::string(json, QStringLiteral("event"));
    // A missing flag means private, so the channel then needs an auth endpoint.
    channel.isPrivate = json::boolean(json, QStringLiteral("private"), true);
    return channel;
}

bool RealtimeConfig::isUsable() const
{
    if (key.isEmpty() || host.isEmpty() || channels.isEmpty())
        return false;
    if (!authEndpoint.isEmpty())
        return true;
    // Without an auth endpoint one private channel is enough to make the whole config unusable:
    // two public channels pass, one public and one private do not.
    return std::none_of(channels.cbegin(), channels.cend(),
                        [](const RealtimeChannel &c) { return c.isPrivate; });
}

RealtimeConfig RealtimeConfig::fromJson(const QJsonObject &json)
{
    RealtimeConfig config;
    config.key = json::string(json, QStringLiteral("key"));
    config.host = json::string(json, QStringLiteral("host"));
    config.port = json::integer(json, QStringLiteral("port"), 443);
    config.scheme = json::string(json, QStringLiteral("scheme"), QStringLiteral("https"));
    for (const QJsonValue &element : json::array(json, QStringLiteral("channels"))) {
        if (!element.isObject())
            continue;
        const RealtimeChannel channel = RealtimeChannel::fromJson(element.toObject());
        if (channel.isUsable() && channel.purpose != RealtimePurpose::unknown)
            config.channels.append(channel);
    }
    config.authEndpoint = json::string(json, QStringLiteral("auth_endpoint"));
    return config;
}

BridgeSession BridgeSession::fromJson(const QJsonObject &json)
{
    BridgeSession session;
    const QJsonObject device = json::object(json, QStringLiteral("device"));
    const QJsonObject profile = json::object(device, QStringLiteral("profile"));
    const QJsonObject user = json::object(json, QStringLiteral("user"));

    // These four fields are checked but not stored in the session.
    json::checkNumber(device, QStringLiteral("id"));
    json::checkString(device, QStringLiteral("platform"));
    json::checkNumber(profile, QStringLiteral("id"));
    json::checkNumber(user, QStringLiteral("id"));

    session.deviceName = json::string(device, QStringLiteral("name"));
    for (const QJsonValue &capability : json::array(device, QStringLiteral("capabilities")))
        session.capabilities.append(json::text(capability));
    session.profileName = json::string(profile, QStringLiteral("name"));
    session.userName = json::string(user, QStringLiteral("name"));
    const QJsonValue realtime = json.value(QStringLiteral("realtime"));
    // An absent realtime and a null one both leave the optional empty; any other value goes on to
    // RealtimeConfig::fromJson.
    if (!realtime.isUndefined() && !realtime.isNull())
        session.realtime = RealtimeConfig::fromJson(json::object(json, QStringLiteral("realtime")));
    return session;
}

} // namespace bridge
