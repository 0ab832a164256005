/*
 * Makes the program the handler of its link scheme, either by running reg once for each prepared
 * argument list or by writing a desktop entry file. A run that throws or a file that cannot be
 * written is logged, and the caller is not told.
 */
#include "services/windows_url_scheme.h"

#include "platform/debug_log.h"
#include "platform/process_runner.h"
#include "platform/win32/url_scheme.h"

#include <QDir>
#include <QSaveFile>

namespace bridge {

namespace {
void logFailure(const QString &error)
{
    debugLog(QStringLiteral("WindowsUrlScheme: could not register quorvelin://: %1").arg(error));
}
} // namespace

QCoro::Task<> WindowsUrlScheme::registerWithReg(ProcessRunner &runner, QString executablePath)
{
    const auto runs = win32::urlSchemeRegistration(executablePath.toStdU16String());
    for (const auto &run : runs) {
        QStringList arguments;
        for (const std::u16string &argument : run)
            arguments << QString::fromStdU16String(argument);
        try {
            // The call sits inside the try as well, so a throw on starting is caught like one
            // while waiting.
            auto running = runner.run(QStringLiteral("reg"), arguments);
            co_await std::move(running); // the exit code is not examined
        } catch (...) {
            // The first throw ends the registration: later runs are skipped, and what earlier ones
            // wrote stays.
            logFailure(describeError(std::current_exception()));
            co_return;
        }
    }
}

// Escapes in two layers, and the order matters: the quoting backslashes must be in place before
// all backslashes are doubled. A $ becomes \$ and then \\$, a single backslash ends up as four,
// and 50% becomes 50%%.
QString WindowsUrlScheme::desktopExecQuoted(const QString &executablePath)
{
    QString quoted;
    for (const QChar c : executablePath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    // The value itself escapes backslashes once more, and field codes use %.
    quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'%', QStringLiteral("%%"));
    return u'"' + quoted + u'"';
}

void WindowsUrlScheme::registerDesktopEntry(const QString &applicationsFolder,
                                            const QString &executablePath)
{
    if (!QDir().mkpath(applicationsFolder)) {
        logFailure(QStringLiteral("cannot make %1").arg(applicationsFolder));
        return;
    }
    // QSaveFile replaces the target only on commit, so an existing entry stays whole if an earlier
    // step fails.
    QSaveFile file(QDir(applicationsFolder).filePath(QStringLiteral("quorvelin-bridge.desktop")));
    // Only %1 is filled in by arg; %u is not a numbered marker and stays as the field that
    // receives the link.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Quorvelin Bridge\n"
                                         "Exec=%1 %u\n"
                                         "MimeType=x-scheme-handler/quorvelin;\n"
                                         "NoDisplay=true\n"
                                         "Terminal=false\n")
                              .arg(desktopExecQuoted(executablePath));
    const QByteArray bytes = entry.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush() ||
        !file.commit()) {
        logFailure(file.errorString());
        file.cancelWriting();
    }
}

} // namespace bridge
