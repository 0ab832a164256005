#pragma once

#include "app_export.h"

#include <QString>

#include <exception>

namespace bridge {

// No connection could be made to a printer. Its text form is
// "Could not reach the printer at {host} ({cause})".
class APP_EXPORT PrinterUnreachable : public std::exception
{
public:
    PrinterUnreachable(QString host, QString cause)
        : m_host(std::move(host)), m_cause(std::move(cause)),
          m_what(QStringLiteral("Could not reach the printer at %1 (%2)")
                     .arg(m_host, m_cause)
                     .toUtf8())
    {
    }

    [[nodiscard]] const QString &host() const { return m_host; }
    [[nodiscard]] const QString &cause() const { return m_cause; }
    [[nodiscard]] QString toString() const { return QString::fromUtf8(m_what); }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_host;
    QString m_cause;
    QByteArray m_what;
};

} // namespace bridge
