#pragma once

#include "app_export.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace bridge {

// The developer-facing log: one line per event on standard output, flushed,
// its controls escaped by oneLine. Never shown to the user; never given a
// token or a pairing code. A line
// longer than `debugLineLimit` characters (a whole server message, say) is
// cut there and says so, so one line cannot push the rest out of the log.
constexpr qsizetype debugLineLimit = 4096;
APP_EXPORT void debugLog(const QString &line);

// `text` with every character that could end a line, move the cursor or
// reorder what is shown (C0 and C1 controls, DEL, line and paragraph
// separators, bidi controls) written out as an escape: `\n`, `\x1b`,
// `\u202e`. Text from outside then cannot forge a line of its own.
[[nodiscard]] APP_EXPORT QString oneLine(const QString &text);

// An error's text for a debug line.
[[nodiscard]] QString describeError(std::exception_ptr error);

// Where debug lines go instead of standard output; an empty sink restores it.
using DebugLogSink = std::function<void(const QString &)>;
APP_EXPORT void setDebugLogSink(DebugLogSink sink);

class LogFile;
// Every debug line is also written to `file`; none stops that.
APP_EXPORT void setDebugLogFile(std::shared_ptr<LogFile> file);

} // namespace bridge
