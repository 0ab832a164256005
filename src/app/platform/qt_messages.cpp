/*
 * Turns Qt's messages into single lines with secrets blanked out and passes them to debugLog.
 * routeQtMessages installs handle for the whole process; handle formats with qtMessageLine on the
 * calling thread, then logs at once or queues the line to the application's thread.  A
 * thread-local flag drops a message raised while another is being handled on the same thread.
 */
#include "platform/qt_messages.h"

#include "platform/debug_log.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>

namespace bridge {

namespace {

QString levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("debug");
    case QtInfoMsg:
        return QStringLiteral("info");
    case QtWarningMsg:
        return QStringLiteral("warning");
    case QtCriticalMsg:
        return QStringLiteral("critical");
    case QtFatalMsg:
        return QStringLiteral("fatal");
    }
    return QStringLiteral("message");
}

void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A line the log itself causes would come back here.
    thread_local bool inside = false;
    if (inside)
        return;
    inside = true;
    // Formatted before any queuing, so the lambda below owns a QString and does not hold the
    // context's raw category pointer.
    const QString line = qtMessageLine(type, context.category, message);
    QCoreApplication *app = QCoreApplication::instance();
    // The log belongs to the main thread; a fatal message cannot wait for it.
    if (!app || QThread::currentThread() == app->thread() || type == QtFatalMsg)
        debugLog(line);
    else
        QMetaObject::invokeMethod(
            app, [line] { debugLog(line); }, Qt::QueuedConnection);
    inside = false;
}

} // namespace

QString qtMessageLine(QtMsgType type, const char *category, const QString &message)
{
    // A value runs up to the next &, whitespace or quote: "?code=123&x=1" becomes "?code=…&x=1".
    // bridge_token needs its own entry because \b finds no boundary between "_" and "token".
    static const QRegularExpression secret(
        QStringLiteral("\\b(code|token|bridge_token)=[^&\\s\"']+"),
        QRegularExpression::CaseInsensitiveOption);
    QString text = message;
    text.replace(secret, QStringLiteral("\\1=…"));
    QString line = QStringLiteral("[qt] ") + levelOf(type);
    // A null category counts as empty; both that and "default" give the short form "[qt] warning:
    // …".
    const QLatin1String name(category ? category : "");
    if (!name.isEmpty() && name != QLatin1String("default"))
        line += QLatin1Char(' ') + name;
    return line + QStringLiteral(": ") + text;
}

void routeQtMessages()
{
    qInstallMessageHandler(handle);
}

} // namespace bridge
