/*
 * Keeps the state behind the pairing form and runs the attempt to pair this device with a server.
 * Edits change the server, name and code and emit one shared signal, from which the form reads
 * everything again. Connecting starts a detached coroutine that pairs, remembers the server and
 * then hands over to the caller's action. For an https address on this computer a second coroutine
 * asks alongside whether plain http answers, and may end the attempt. Both outlive the screen if
 * need be, so after waiting they check that it still exists and that their attempt still counts
 * before they touch it.
 */
#include "screens/pairing_screen.h"

#include "platform/debug_log.h"
#include "async/detached.h"
#include "platform/url_origin.h"
#include "server/bridge_api_exception.h"
#include "pairing/pairing_service.h"
#include "pairing/server_address.h"
#include "pairing/settings_store.h"

#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

namespace bridge {

const QString PairingScreen::defaultServerUrl = QStringLiteral("https://app.quorvelin.com");
const QString PairingScreen::developmentServerUrl = QStringLiteral("http://127.0.0.1:8787");

namespace {
#ifdef BRIDGE_DEVELOPMENT_BUILD
// Sets only the starting choice of whether the development server is offered without asking if it
// answers; setDevelopmentServer() can replace it.
constexpr bool developmentBuild = true;
#else
constexpr bool developmentBuild = false;
#endif

// What the screen says when nothing answered at `server`: the address tried,
// and plain http for a server on this computer, which seldom speaks https.
QString unreachableText(const QString &server)
{
    QString text = QStringLiteral("Could not reach the server at %1.").arg(server);
    const QUrl url(server);
    if (url.scheme() == QLatin1String("https") && isLoopbackHost(url.host())) {
        QUrl plain = url;
        plain.setScheme(QStringLiteral("http"));
        text += QStringLiteral(" A server on this computer usually speaks plain http: try %1.")
                    .arg(plain.toString());
    }
    return text;
}
} // namespace

// Without a service passed in, the screen makes its own. It is held by shared pointer because a
// running coroutine keeps a copy that must survive the screen.
PairingScreen::PairingScreen(QString initialCode, PairedAction onPaired, bool canGoBack,
                             std::shared_ptr<PairingService> pairing, QObject *parent)
    : QObject(parent), m_onPaired(std::move(onPaired)),
      m_pairing(pairing ? std::move(pairing) : std::make_shared<PairingService>()),
      m_developmentServer(developmentServerUrl), m_offerDevelopmentServerAnyway(developmentBuild),
      m_canGoBack(canGoBack)
{
    if (!initialCode.isEmpty())
        takeLinkCode(initialCode);
}

PairingScreen::~PairingScreen()
{
    // Leaving mid-attempt is a cancel too: a late answer must not pair.
    m_attempt.cancel();
}

bool PairingScreen::canConnect() const
{
    // While an attempt runs this is false, which is what keeps connectDevice() from starting a
    // second one beside it.
    return !m_busy && m_code.trimmed().size() >= 4 && !m_server.trimmed().isEmpty();
}

QString PairingScreen::connectLabel() const
{
    return m_busy ? QStringLiteral("Connecting…") : QStringLiteral("Connect");
}

QString PairingScreen::connectHint() const
{
    // The checks follow the same conditions as canConnect(), so a disabled button has its reason
    // beside it; the last hint shows only when connecting is possible.
    if (m_busy)
        return {};
    if (m_server.trimmed().isEmpty())
        return QStringLiteral("Enter the address of the server to connect to.");
    if (m_code.trimmed().size() < 4)
        return QStringLiteral("Enter the pairing code that the web app shows.");
    if (m_canGoBack)
        return QStringLiteral("Connecting replaces this device's current pairing.");
    return {};
}

QStringList PairingScreen::suggestedServers() const
{
    if (m_developmentServerOffered)
        return {defaultServerUrl, m_developmentServer};
    return {defaultServerUrl};
}

QString PairingScreen::currentServer() const
{
    // Text that does not parse as a server address gives an empty string, not the raw input.
    return parseServerAddress(m_server).value_or(QString());
}

void PairingScreen::setServerText(const QString &text)
{
    if (text == m_server)
        return;
    m_server = text;
    clearError(); // it spoke of the input that changed
    Q_EMIT changed();
}

void PairingScreen::setDevelopmentServer(QString url, bool offerWithoutAsking)
{
    m_developmentServer = std::move(url);
    m_offerDevelopmentServerAnyway = offerWithoutAsking;
}

void PairingScreen::setNameText(const QString &text)
{
    if (text == m_name)
        return;
    m_name = text;
    Q_EMIT changed();
}

QString PairingScreen::filterCode(const QString &text)
{
    // Everything but ASCII letters and digits goes before the cut to eight, so separators do not
    // use up places: "abcd-efgh-ij" becomes "ABCDEFGH".
    static const QRegularExpression notAllowed(QStringLiteral("[^a-zA-Z0-9]"));
    QString code = text;
    code.remove(notAllowed);
    return code.left(8).toUpper();
}

void PairingScreen::editCode(const QString &text)
{
    const QString code = filterCode(text);
    // With "AB" stored, typing "AB-" filters back to "AB": the code is unchanged but the field is
    // not, so the signal must still go out, and the error stays.
    if (code == m_code && code == text)
        return;
    if (code != m_code)
        clearError(); // it spoke of the input that changed
    m_code = code;
    Q_EMIT changed(); // the field shows the filtered text even when it was unchanged
}

QString PairingScreen::shortLabel(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return address;
    const int port = url.port();
    const QString scheme = url.scheme().toLower();
    const bool defaultPort = (scheme == QLatin1String("http") && port == 80) ||
                             (scheme == QLatin1String("https") && port == 443);
    if (port < 0 || defaultPort)
        return url.host();
    return url.host() + u':' + QString::number(port);
}

void PairingScreen::takeLinkCode(const QString &code)
{
    const bool wellFormed = PairingService::isWellFormedCode(code);
    // A malformed code is dropped, not shown for correction, and the error takes its place; a good
    // one clears any earlier error.
    m_code = wellFormed ? code : QString();
    m_error = wellFormed ? QString() : PairingService::malformedCodeText();
    Q_EMIT changed();
}

void PairingScreen::useServer(const QString &address)
{
    // Must come before clearError(): usePlainHttp() passes m_plainHttpAddress by reference, and
    // clearing that first would leave the server empty.
    m_server = address;
    clearError();
    Q_EMIT changed();
}

void PairingScreen::usePlainHttp()
{
    if (!m_plainHttpAddress.isEmpty())
        useServer(m_plainHttpAddress);
}

void PairingScreen::clearError()
{
    m_error.clear();
    // The plain http address belongs to the error that offered it, so both go together.
    m_plainHttpAddress.clear();
}

void PairingScreen::cancelConnecting()
{
    if (!m_busy)
        return;
    debugLog(QStringLiteral("[bridge] pairing cancelled"));
    abandonAttempt({});
}

void PairingScreen::abandonAttempt(QString error, QString plainHttpAddress)
{
    // The coroutines hold copies of this attempt and see the cancel through them. Clearing the
    // busy flag at once lets the user try again while the old request is still winding down.
    m_attempt.cancel();
    m_busy = false;
    m_error = std::move(error);
    m_plainHttpAddress = std::move(plainHttpAddress);
    Q_EMIT changed();
}

QCoro::Task<> PairingScreen::watchForPlainHttp(PairingAttempt attempt, QString server)
{
    // Taken before the first wait, together with the service, because neither member can be read
    // once the screen is gone.
    QPointer<PairingScreen> self(this);
    std::shared_ptr<PairingService> pairing = m_pairing;
    auto asking = pairing->plainHttpInstead(server, plainHttpProbeLimit);
    const std::optional<QString> plain = co_await std::move(asking);
    // The attempt may have ended meanwhile, paired, failed or cancelled,
    // and another begun.
    if (!self || !plain || !m_busy || !(m_attempt == attempt))
        co_return;
    const QString text = QStringLiteral("The server at %1 speaks plain http, not https: choose its "
                                        "http:// address below and connect again.")
                             .arg(shortLabel(server));
    debugLog(QStringLiteral("[bridge] pairing stopped: %1").arg(text));
    abandonAttempt(text, *plain);
}

QCoro::Task<> PairingScreen::restore()
{
    QPointer<PairingScreen> self(this);
    const QString stored = co_await SettingsStore::serverUrl();
    const QStringList recent = co_await SettingsStore::recentServers();
    if (!self)
        co_return;
    // On a first run nothing is stored, so the field starts with the default server.
    m_server = stored.isEmpty() ? defaultServerUrl : stored;
    // A suggestion is offered once, under Suggested, and the development
    // server only as a suggestion.
    const QStringList suggested{SettingsStore::normaliseServerUrl(defaultServerUrl),
                                SettingsStore::normaliseServerUrl(m_developmentServer)};
    // Compared in normalised form, so another spelling of a suggested address does not show up
    // twice.
    m_recent.clear();
    for (const QString &server : recent) {
        if (!suggested.contains(SettingsStore::normaliseServerUrl(server)))
            m_recent.append(server);
    }
    m_developmentServerOffered = m_offerDevelopmentServerAnyway;
    // Sent before the development server is asked, so the form does not wait for that answer.
    Q_EMIT changed();
    if (m_developmentServerOffered)
        co_return;

    std::shared_ptr<PairingService> pairing = m_pairing;
    auto asking = pairing->answers(m_developmentServer, developmentProbeLimit);
    const bool answered = co_await std::move(asking);
    if (!self || !answered)
        co_return;
    m_developmentServerOffered = true;
    Q_EMIT changed();
}

void PairingScreen::connectDevice()
{
    // QCoro tasks start running at once, so for an address that parses the busy flag is already
    // set when this returns, and a second click is refused.
    if (canConnect())
        startDetached(pair(), QStringLiteral("[bridge] pairing"));
}

QCoro::Task<> PairingScreen::pair()
{
    // Refused here, before any name is looked up: a mistyped address must
    // not become a request to some other host. No address at all is the
    // service's to refuse, as before.
    const bool empty = m_server.trimmed().isEmpty();
    const std::optional<QString> parsed =
        empty ? std::optional<QString>(QString()) : parseServerAddress(m_server);
    if (!parsed) {
        m_error = notAServerAddressText(m_server);
        debugLog(QStringLiteral("[bridge] pairing not started: %1").arg(m_error));
        Q_EMIT changed();
        co_return;
    }
    QPointer<PairingScreen> self(this);
    m_busy = true;
    clearError();
    // A fresh attempt for each try: a cancelled one stays cancelled, and the watcher compares
    // attempts to tell whether its own is still the current one.
    m_attempt = PairingAttempt();
    // Its own copy: cancelling, or a later attempt, leaves this one's
    // outcome with nothing to change.
    const PairingAttempt attempt = m_attempt;
    Q_EMIT changed();
    const QString server = *parsed;
    const QUrl url(server);
    // Started only after the busy flag and the attempt are set, since the watcher drops its answer
    // when either does not match.
    if (url.scheme() == QLatin1String("https") && isLoopbackHost(url.host()))
        startDetached(watchForPlainHttp(attempt, server),
                      QStringLiteral("[bridge] asking for plain http"));
    std::shared_ptr<PairingService> pairing = m_pairing;
    // Copied, because the action may lead to this screen being closed while it is still running.
    PairedAction onPaired = m_onPaired;
    QString failure;
    std::exception_ptr unexpected;
    try {
        auto pairingTask = pairing->pair(m_code, m_name, server, attempt);
        co_await std::move(pairingTask);
        co_await SettingsStore::rememberServer(server);
        // Checked again after the waits: a screen left or cancelled meanwhile must not hand over.
        if (self && !attempt.cancelled()) {
            auto handingOver = onPaired();
            co_await std::move(handingOver);
        }
    } catch (const BridgeApiException &e) {
        if (attempt.cancelled())
            co_return; // said when it was cancelled
        // No status and a cause: the request never got an answer.
        const bool unanswered = !e.statusCode() && e.cause();
        failure = unanswered ? unreachableText(server) : e.message();
        debugLog(QStringLiteral("[bridge] pairing failed: %1%2")
                     .arg(failure, unanswered ? QStringLiteral(" (") + describeError(e.cause()) +
                                                    QStringLiteral(")")
                                              : QString()));
    } catch (...) {
        // Held until the screen is usable again, then rethrown to the detached start. The failure
        // text stays empty in this case, as it does on success.
        unexpected = std::current_exception(); // not for the screen
    }
    if (self && !attempt.cancelled()) { // left or cancelled: nothing to show
        m_error = failure;
        m_busy = false;
        Q_EMIT changed();
    }
    if (unexpected)
        std::rethrow_exception(unexpected);
}

} // namespace bridge
