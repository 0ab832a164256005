/*
 * Carries a failed server call as an exception and chooses the words a person reads for it. The
 * status decides between fixed texts and the stored message, and messageForPeople extends this to
 * failures of other types.
 */
#include "server/bridge_api_exception.h"

#include "platform/debug_log.h"

namespace bridge {

// m_what is declared last, so toString() reads members already set, and what() can return a
// pointer into stored bytes.
BridgeApiException::BridgeApiException(QString message, std::optional<int> statusCode,
                                       std::exception_ptr cause)
    : m_message(std::move(message)), m_statusCode(statusCode), m_cause(std::move(cause)),
      m_what(toString().toUtf8())
{
}

QString BridgeApiException::displayMessage() const
{
    if (m_statusCode == 401 || m_statusCode == 403)
        return QStringLiteral(
            "This device is no longer authorised. Pair it again from the web app.");
    // With no status both tests fail and m_message is shown, as for 404; 302 and 500 give the
    // fixed text.
    if (m_statusCode && (*m_statusCode < 400 || *m_statusCode > 499))
        return QStringLiteral("The server had a problem.");
    return m_message;
}

QString BridgeApiException::toString() const
{
    QString text = QStringLiteral("BridgeApiException: ") + m_message;
    if (m_statusCode)
        text += QStringLiteral(" (HTTP %1)").arg(*m_statusCode);
    return text;
}

BridgeApiException BridgeApiException::unreachable(std::exception_ptr cause)
{
    return BridgeApiException(QStringLiteral("Could not reach the server."), std::nullopt,
                              std::move(cause));
}

BridgeApiException BridgeApiException::unreadable(std::exception_ptr cause)
{
    return BridgeApiException(QStringLiteral("The server's answer could not be read."),
                              std::nullopt, std::move(cause));
}

QString messageForPeople(std::exception_ptr error)
{
    try {
        // Rethrowing reveals the stored type; error must not be null.
        std::rethrow_exception(error);
    } catch (const BridgeApiException &e) {
        return e.displayMessage();
    } catch (...) {
        return describeError(std::current_exception());
    }
}

} // namespace bridge
