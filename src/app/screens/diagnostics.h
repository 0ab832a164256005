#pragma once

#include "app_export.h"

#include <QDateTime>
#include <QString>

namespace bridge {

class BridgeRuntime;

// What the report says about this computer and this install, besides the
// engine's own state.
struct APP_EXPORT DiagnosticsContext
{
    QString version;
    QString platform; // "Windows 11 Version 23H2 (x86_64)"
    QString serverUrl;
    QString logFolder;
    QDateTime now;

    // This build, this computer, the default log folder and the wall clock;
    // the server address is the caller's.
    [[nodiscard]] static DiagnosticsContext current(const QString &serverUrl);
};

// A plain-text report for a support person: built only from the fields it
// names, so no token or pairing code can reach it.
[[nodiscard]] APP_EXPORT QString diagnosticsReport(const BridgeRuntime &runtime,
                                                   const DiagnosticsContext &context);

} // namespace bridge
