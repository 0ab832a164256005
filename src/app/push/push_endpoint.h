#pragma once

#include "app_export.h"
#include "models/bridge_session.h"

#include <QString>
#include <QUrl>

namespace bridge {

// Where a realtime block may send the push connection. The record comes from
// the server, but a wrong or hostile one must not turn the bridge into a
// client of whatever sits on the local network: the push server is the API
// server's own host or a sibling in its domain, encrypted unless it is this
// computer, and the key stays one path segment.
class APP_EXPORT PushEndpoint
{
public:
    struct Result
    {
        // Empty when refused.
        QUrl url;
        // Why there is no URL, in words for the health row; empty when accepted.
        QString refusal;

        [[nodiscard]] bool accepted() const { return refusal.isEmpty(); }
    };

    static constexpr qsizetype maxKeyLength = 128;

    // `apiServerUrl` is the bridge's server address; `version` goes in the query.
    [[nodiscard]] static Result check(const QString &apiServerUrl, const RealtimeConfig &config,
                                      const QString &version);
    // True when `pushHost` is `apiHost`, or both are DNS names and `pushHost`
    // ends with "." and the parent of `apiHost`, of at least two labels.
    [[nodiscard]] static bool sameSite(const QString &pushHost, const QString &apiHost);
    [[nodiscard]] static bool isLoopback(const QString &host);
};

} // namespace bridge
