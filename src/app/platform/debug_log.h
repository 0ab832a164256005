#pragma once

#include "app_export.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace bridge {

// The developer-facing log: one line per event on standard output, flushed.
// Never shown to the user; never given a token or a pairing code. A line
// longer than `debugLineLimit` characters (a whole server message, say) is
// cut there and says so, so one line cannot push the rest out of the log.
constexpr qsizetype debugLineLimit = 4096;
APP_EXPORT void debugLog(const QString &line);

// An error's text for a debug line.
[[nodiscard]] QString describeError(std::exception_ptr error);

// Where debug lines go instead of standard output; an empty sink restores it.
using DebugLogSink = std::function<void(const QString &)>;
APP_EXPORT void setDebugLogSink(DebugLogSink sink);

class LogFile;
// Every debug line is also written to `file`; none stops that.
APP_EXPORT void setDebugLogFile(std::shared_ptr<LogFile> file);

} // namespace bridge
