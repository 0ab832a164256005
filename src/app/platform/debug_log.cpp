/*
 * Cuts each debug line to the limit and hands it first to the log file, if one is set, then to the
 * sink or, without one, to standard output. The file and the sink are process-wide and can be
 * replaced between lines.
 */
#include "platform/debug_log.h"

#include "platform/log_file.h"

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

QString capped(const QString &line)
{
    if (line.size() <= debugLineLimit)
        return line;
    // With a limit of 4096, a high surrogate at index 4095 would lose its other half, so 4095
    // units are kept.
    qsizetype kept = debugLineLimit;
    if (line.at(kept - 1).isHighSurrogate())
        --kept; // not half a character
    return line.left(kept) + QStringLiteral("… [cut: %1 characters in all]").arg(line.size());
}
} // namespace

void debugLog(const QString &whole)
{
    const QString line = capped(whole);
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

// Rethrows the error to reach its type, so the pointer must hold an exception.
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
