/*
 * Turns each message into one escaped, length-limited line and hands it on: to the log file if one
 * is set, then to the sink or, without one, to standard output. File and sink live in function
 * statics, made on first use and replaced by the two setters.
 */
#include "platform/debug_log.h"

#include "platform/log_file.h"

#include <algorithm>
#include <cstdio>

namespace bridge {

namespace {
DebugLogSink &sink()
{
    static DebugLogSink s;
    return s;
}

std::shared_ptr<LogFile> &file()
{
    static std::shared_ptr<LogFile> f;
    return f;
}

bool needsEscape(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

QString capped(const QString &line)
{
    if (line.size() <= debugLineLimit)
        return line;
    qsizetype kept = debugLineLimit;
    // With a high surrogate at index 4095 its other half would be cut off, so 4095 characters are
    // kept.
    if (line.at(kept - 1).isHighSurrogate())
        --kept; // not half a character
    // The note comes on top of the limit: a line of 5000 characters keeps 4096 and reports 5000.
    return line.left(kept) + QStringLiteral("… [cut: %1 characters in all]").arg(line.size());
}
} // namespace

QString oneLine(const QString &text)
{
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return needsEscape(c.unicode()); }))
        return text;
    QString escaped;
    escaped.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!needsEscape(u))
            escaped += c;
        else if (u == u'\n')
            escaped += QStringLiteral("\\n");
        else if (u == u'\r')
            escaped += QStringLiteral("\\r");
        else if (u == u'\t')
            escaped += QStringLiteral("\\t");
        else if (u < 0x100)
            escaped += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else
            escaped += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    }
    return escaped;
}

void debugLog(const QString &whole)
{
    // Escaped before the cut, so the cut counts what is written.
    const QString line = capped(oneLine(whole));
    // Written before the sink is tried, since a sink ends the function.
    if (const auto &f = file())
        f->write(line);
    if (const auto &s = sink()) {
        s(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Rethrowing is the way to reach the exception's type; `error` must hold one.
QString describeError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void setDebugLogSink(DebugLogSink s)
{
    sink() = std::move(s);
}

void setDebugLogFile(std::shared_ptr<LogFile> f)
{
    file() = std::move(f);
}

} // namespace bridge
