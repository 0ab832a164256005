/*
 * Turns a one-time code into a stored server address and token. A link first yields its code; pair
 * then checks the form, redeems the code and stores the result, while two probes tell whether a
 * server answers plain http where https gets no answer. What pair itself refuses leaves as
 * BridgeApiException with a text for the user. The object keeps only an optional HTTP client, and
 * cancellation comes in through the attempt.
 */
#include "pairing/pairing_service.h"

#include "server/bridge_api_client.h"
#include "platform/clock.h"
#include "platform/key_value_store.h"
#include "platform/qt_http_client.h"
#include "pairing/settings_store.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace bridge {

PairingService::PairingService(std::shared_ptr<HttpClient> httpClient)
    : m_httpClient(std::move(httpClient))
{
}

QCoro::Task<QString> PairingService::pair(QString code, QString deviceName, QString serverUrl,
                                          PairingAttempt attempt) const
{
    static const QRegularExpression trailingSlashes(QStringLiteral("/+$"));
    const QString address = serverUrl.trimmed().remove(trailingSlashes);
    if (address.isEmpty())
        throw BridgeApiException(QStringLiteral("Set the server address before pairing."));
    // Refused before anything is sent: a code of any other form is not one
    // the server issued.
    const QString trimmedCode = code.trimmed();
    if (!isWellFormedCode(trimmedCode))
        throw BridgeApiException(malformedCodeText());
    const QString name =
        deviceName.trimmed().isEmpty() ? QStringLiteral("Bridge device") : deviceName.trimmed();
    auto redeeming = BridgeApiClient::redeem(trimmedCode.toUpper(), name, address, m_httpClient);
    const PairingResult result = co_await std::move(redeeming);
    // The server has spent the code, but whoever cancelled has moved on:
    // storing now would pair behind their back.
    if (attempt.cancelled())
        throw BridgeApiException(cancelledText());
    // Checked before the store is touched: storing an empty token would unpair a computer that was
    // paired before.
    if (result.token.isEmpty())
        throw BridgeApiException(QStringLiteral("The server did not return a device token."));
    try {
        // The address goes first: isPaired looks at the token alone, so a failure to save the
        // address leaves no new token beside an old address.
        co_await SettingsStore::setServerUrl(address);
        co_await SettingsStore::setBridgeToken(result.token);
    } catch (const KeyValueStoreError &e) {
        // Shown on the pairing screen: the server said yes, this computer
        // could not keep it.
        throw BridgeApiException(QStringLiteral("Could not save the pairing on this computer (%1).")
                                     .arg(QString::fromUtf8(e.what())));
    }
    QString registered = result.deviceName;
    co_return registered;
}

QCoro::Task<bool> PairingService::answers(QString serverUrl, std::chrono::milliseconds limit) const
{
    std::shared_ptr<HttpClient> http =
        m_httpClient ? m_httpClient : std::make_shared<QtHttpClient>(Clock::system());
    HttpRequest request;
    request.url = QUrl(serverUrl, QUrl::StrictMode);
    try {
        auto asking = http->send(std::move(request), limit);
        co_await std::move(asking);
        // Reaching this line is enough: the response itself is dropped. Only HttpError becomes
        // false; another exception passes to the caller.
        co_return true;
    } catch (const HttpError &) {
        co_return false;
    }
}

QCoro::Task<std::optional<QString>>
PairingService::plainHttpInstead(QString serverUrl, std::chrono::milliseconds limit) const
{
    QUrl secure(serverUrl, QUrl::StrictMode);
    QUrl plain = secure;
    plain.setScheme(QStringLiteral("http"));
    // An https address without a port means 443, but under http it would mean 80. Setting 443
    // keeps asking the same port; a written port such as 8443 stays.
    if (plain.port() < 0)
        plain.setPort(443);
    // Both asked at once, so the answer comes within `limit`, not twice that.
    secure.setPath({});
    QUrl plainRoot = plain;
    plainRoot.setPath({});
    // A QCoro task starts running when called, not when awaited, so these two calls put both
    // requests under way before the first wait.
    auto askingSecure = answers(secure.toString(), limit);
    auto askingPlain = answers(plainRoot.toString(), limit);
    const bool secureAnswered = co_await std::move(askingSecure);
    const bool plainAnswered = co_await std::move(askingPlain);
    if (!plainAnswered || secureAnswered)
        co_return std::nullopt;
    // The empty path was only for asking: the address returned keeps the path it was given.
    co_return plain.toString();
}

QString PairingService::cancelledText()
{
    return QStringLiteral("Pairing was cancelled.");
}

std::optional<QString> PairingService::codeFromDeepLink(const QString &link)
{
    const QString text = link.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("quorvelin"))
        return std::nullopt;
    // Either place will do: "pair" as the host, or as the path with its slashes removed, which
    // covers a link written without a host.
    if (url.host().toLower() != QLatin1String("pair") &&
        url.path().remove(u'/') != QLatin1String("pair"))
        return std::nullopt;
    // Query text with "+" read as a blank, then percent escapes decoded.
    QString query = url.query(QUrl::FullyEncoded);
    // A plus sign meant as such arrives as %2B. Replacing before decoding keeps it, so "AB+1%2B2"
    // becomes "AB 1+2".
    query.replace(u'+', QStringLiteral("%20"));
    const QUrlQuery items(query);
    if (!items.hasQueryItem(QStringLiteral("code")))
        return std::nullopt;
    const QString code = items.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).trimmed();
    if (code.isEmpty())
        return std::nullopt;
    // The form is not checked here; pair refuses a code without it.
    return code.toUpper();
}

bool PairingService::isWellFormedCode(const QString &code)
{
    // Hyphens must stand between letters or digits: "AB-12" fits, "-AB12" and "AB--12" do not. The
    // length counts hyphens too, so "A-B" is too short at 3.
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9]+(-[A-Za-z0-9]+)*")));
    return code.size() >= 4 && code.size() <= 32 && form.match(code).hasMatch();
}

QString PairingService::malformedCodeText()
{
    return QStringLiteral("That is not a pairing code. A code is 4 to 32 letters and digits, "
                          "as the web app shows it: check the link or type the code.");
}

} // namespace bridge
