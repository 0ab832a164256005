#pragma once

#include <QString>
#include <QUrl>

namespace bridge {

// Same scheme, host and port; a port left out counts as the scheme's own.
[[nodiscard]] bool isSameOrigin(const QUrl &a, const QUrl &b);
// A host on this computer: localhost, 127.0.0.0/8 or ::1.
[[nodiscard]] bool isLoopbackHost(const QString &host);
// Where a token may travel: https anywhere, plain http only to this computer.
[[nodiscard]] bool isSafeForCredentials(const QUrl &url);

} // namespace bridge
