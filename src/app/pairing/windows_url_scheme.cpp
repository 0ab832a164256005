#include "pairing/windows_url_scheme.h"

#include "platform/debug_log.h"
#include "platform/desktop_entry.h"
#include "platform/process_runner.h"
#include "platform/win32/url_scheme.h"

#include <QDir>

namespace bridge {

namespace {
void logFailure(const QString &error)
{
    debugLog(QStringLiteral("WindowsUrlScheme: could not register quorvelin://: %1").arg(error));
}
} // namespace

// A coroutine, so both strings come by value and live in its frame across the waits. `runner` is a
// reference and must outlive the task.
QCoro::Task<> WindowsUrlScheme::registerWithReg(ProcessRunner &runner, QString executablePath,
                                                QString systemFolder)
{
    const QString reg = systemFolder + QStringLiteral("\\reg.exe");
    const auto runs = win32::urlSchemeRegistration(executablePath.toStdU16String());
    for (const auto &run : runs) {
        QStringList arguments;
        for (const std::u16string &argument : run)
            arguments << QString::fromStdU16String(argument);
        try {
            auto running = runner.run(reg, arguments);
            co_await std::move(running); // the exit code is not examined
        } catch (...) {
            logFailure(describeError(std::current_exception()));
            co_return;
        }
    }
}

void WindowsUrlScheme::registerDesktopEntry(const QString &applicationsFolder,
                                            const QString &executablePath)
{
    try {
        // arg() replaces a percent sign followed by a digit, so `%u` stays in the text for the
        // launcher to fill with the opened link.
        writeTextFile(QDir(applicationsFolder).filePath(QStringLiteral("quorvelin-bridge.desktop")),
                      QStringLiteral("[Desktop Entry]\n"
                                     "Type=Application\n"
                                     "Name=Quorvelin Bridge\n"
                                     "Exec=%1 %u\n"
                                     "MimeType=x-scheme-handler/quorvelin;\n"
                                     "NoDisplay=true\n"
                                     "Terminal=false\n")
                          .arg(desktopEntryQuoted(executablePath)));
    } catch (const std::exception &e) {
        logFailure(QString::fromUtf8(e.what()));
    }
}

} // namespace bridge
