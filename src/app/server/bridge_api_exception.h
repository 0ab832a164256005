#pragma once

#include "app_export.h"

#include <QString>

#include <exception>
#include <optional>

namespace bridge {

// The one failure of the server API: unreachable (no status, with a cause),
// or refused (the server's message or a fixed text, with the status).
class APP_EXPORT BridgeApiException : public std::exception
{
public:
    explicit BridgeApiException(QString message, std::optional<int> statusCode = std::nullopt,
                                std::exception_ptr cause = nullptr);

    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] std::optional<int> statusCode() const { return m_statusCode; }
    [[nodiscard]] std::exception_ptr cause() const { return m_cause; }

    // The text to show a user.
    [[nodiscard]] QString displayMessage() const;
    // "BridgeApiException: {message}" and " (HTTP {status})" when there is one.
    [[nodiscard]] QString toString() const;
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

    static BridgeApiException unreachable(std::exception_ptr cause);
    // A successful answer whose content cannot be read.
    static BridgeApiException unreadable(std::exception_ptr cause);

private:
    QString m_message;
    std::optional<int> m_statusCode;
    std::exception_ptr m_cause;
    QByteArray m_what;
};

// The text a person reads for any failure: a server failure's display
// message, else the failure's own text.
[[nodiscard]] QString messageForPeople(std::exception_ptr error);

} // namespace bridge
