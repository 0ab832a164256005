/*
 * Carries out the bridge API calls as coroutines that share one reference-counted state. A call
 * passes from the public method to a free function, through get or post into exchange, which sends
 * the request and turns failures into BridgeApiException; the records are read from the answer
 * after that. The answers to printers and pull can also replace the shared poll policy. Redeeming
 * a pairing code stands apart: it has no token or state yet, runs its own exchange and closes the
 * HTTP client it used.
 */
#include "server/bridge_api_client.h"

#include "models/json_fields.h"
#include "platform/clock.h"
#include "platform/qt_http_client.h"
#include "platform/url_origin.h"
#include "server/api_wire.h"

#include <QJsonArray>

namespace bridge {

const QString BridgeApiClient::plainHttpRefused =
    QStringLiteral("This server address is not encrypted. Use its https:// address: plain "
                   "http:// works only for a server on this computer.");

// What the calls share with the client object. Coroutines take the pointer by value, so the state
// lives in their frames until they end, even when the client is destroyed first.
struct BridgeApiClient::State
{
    QString baseUrl;
    QString token;
    std::shared_ptr<HttpClient> http;
    std::optional<PollPolicy> pollPolicy;
};

namespace {

using State = BridgeApiClient::State;
using StatePtr = std::shared_ptr<State>;

const QByteArray jsonMime = "application/json";

std::shared_ptr<HttpClient> defaultHttpClient()
{
    return std::make_shared<QtHttpClient>(Clock::system());
}

QUrl parseUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    // The scheme and host tests catch text that is still a valid URL: localhost:8080 parses with
    // localhost as its scheme and no host. The HttpError reaches callers as an unreachable server.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw HttpError("the server address does not parse as a URL");
    return url;
}

// The token, and the answer of a redemption that carries one, never cross
// the network in clear.
QUrl serverUrl(const QString &text)
{
    const QUrl url = parseUrl(text);
    if (!isSafeForCredentials(url))
        throw BridgeApiException(BridgeApiClient::plainHttpRefused);
    return url;
}

// _handle: the decoded object of a 2xx response, else the server's refusal.
QJsonObject handle(const HttpResponse &response)
{
    // Decoding comes before the status test, as a refusal's message is in the body too. A body
    // that is not valid in its character set therefore fails as unreachable, whatever its status.
    const QJsonObject decoded = wire::decode(wire::bodyText(response));
    if (response.status >= 200 && response.status <= 299)
        return decoded;
    // A "message" of another type is a JsonTypeError, which the transport
    // reports as unreachable.
    throw BridgeApiException(json::string(decoded, QStringLiteral("message"),
                                          QStringLiteral("The server rejected the request.")),
                             response.status);
}

// _get and _post: one exchange with the three headers under the 12 s limit.
QCoro::Task<QJsonObject> exchange(StatePtr state, HttpRequest::Method method, QString path,
                                  QByteArray body)
{
    try {
        HttpRequest request;
        request.method = method;
        request.url = serverUrl(state->baseUrl + QStringLiteral("/api/bridge/") + path);
        wire::setTokenHeaders(request, state->token);
        request.body = std::move(body);
        const HttpResponse response =
            co_await state->http->send(std::move(request), BridgeApiClient::exchangeLimit);
        co_return handle(response);
    } catch (const BridgeApiException &) {
        // Refusals pass through unchanged to keep their message and status; the handler below
        // would replace both with the unreachable text.
        throw;
    } catch (...) {
        // Transport errors, an address that does not parse and an unreadable body end here, with
        // the original kept as the cause.
        throw BridgeApiException::unreachable(std::current_exception());
    }
}

QCoro::Task<QJsonObject> get(StatePtr state, QString path)
{
    return exchange(std::move(state), HttpRequest::Method::get, std::move(path), {});
}

// Not a coroutine itself: the body is encoded before this returns, so the reference need not
// outlive the call even though the exchange does.
QCoro::Task<QJsonObject> post(StatePtr state, QString path, const wire::OrderedJson &body)
{
    return exchange(std::move(state), HttpRequest::Method::post, std::move(path),
                    wire::encodeObject(body));
}

// _readPollPolicy: absent or null keeps the policy in force.
void readPollPolicy(State &state, const QJsonObject &response)
{
    const QJsonValue poll = response.value(QStringLiteral("poll"));
    if (poll.isUndefined() || poll.isNull())
        return;
    // The policy is assigned after parsing succeeds, so a malformed poll block throws and leaves
    // the earlier policy in force.
    state.pollPolicy = PollPolicy::fromJson(json::object(response, QStringLiteral("poll")));
}

template <typename Record> QList<Record> readList(const QJsonObject &response, const QString &key)
{
    QList<Record> records;
    const QJsonArray array = json::array(response, key);
    records.reserve(array.size());
    for (const QJsonValue &element : array) {
        // Without this test toObject would turn a wrong element into an empty object. One such
        // element fails the whole list, and no partial list is returned.
        if (!element.isObject())
            throw JsonTypeError(
                QStringLiteral("an element of \"%1\" is not an object").arg(key).toStdString());
        records.append(Record::fromJson(element.toObject()));
    }
    return records;
}

QCoro::Task<BridgeSession> fetchSession(StatePtr state)
{
    const QJsonObject response = co_await get(state, QStringLiteral("session"));
    // Reading the record happens outside exchange and its handlers, so a JsonTypeError from here
    // reaches the caller as it is.
    BridgeSession session = BridgeSession::fromJson(response);
    if (session.realtime)
        session.realtime->serverUrl = state->baseUrl;
    co_return session;
}

QCoro::Task<QList<BridgePrinter>> fetchPrinters(StatePtr state)
{
    const QJsonObject response = co_await get(state, QStringLiteral("printers"));
    // The policy is taken before the list is read, so it is kept even when a printer record then
    // fails.
    readPollPolicy(*state, response);
    co_return readList<BridgePrinter>(response, QStringLiteral("printers"));
}

QCoro::Task<QList<PrintJob>> pullJobs(StatePtr state, QList<qint64> printerIds)
{
    // Printers 3 and 7 give {"reachable_printer_ids":[3,7],"limit":5}; no printers give an empty
    // array, and the request is still sent.
    QJsonArray ids;
    for (qint64 id : printerIds)
        ids.append(id);
    const wire::OrderedJson body{{QStringLiteral("reachable_printer_ids"), ids},
                                 {QStringLiteral("limit"), BridgeApiClient::pullLimit}};
    const QJsonObject response = co_await post(state, QStringLiteral("print/pull"), body);
    readPollPolicy(*state, response);
    co_return readList<PrintJob>(response, QStringLiteral("jobs"));
}

QCoro::Task<> postAck(StatePtr state, qint64 id, bool success, std::optional<QString> error,
                      bool unreachable)
{
    // The optional keys are left out rather than sent as null or false. Job 42 failing with "jam"
    // on an unreachable printer posts {"success":false,"error":"jam","unreachable":true} to
    // print/jobs/42/ack. An error that is set but empty is still sent.
    wire::OrderedJson body{{QStringLiteral("success"), success}};
    if (error)
        body.append({QStringLiteral("error"), *error});
    if (unreachable)
        body.append({QStringLiteral("unreachable"), true});
    co_await post(state, QStringLiteral("print/jobs/%1/ack").arg(id), body);
}

QCoro::Task<> postRevoke(StatePtr state)
{
    co_await post(state, QStringLiteral("revoke"), wire::OrderedJson{});
}

// Runs one exchange without a token and closes the client on each way out, including one the
// caller supplied, so that client must not be needed afterwards.
QCoro::Task<PairingResult> postRedeem(QString code, QString deviceName, QString address,
                                      std::shared_ptr<HttpClient> http)
{
    try {
        HttpRequest request;
        request.method = HttpRequest::Method::post;
        request.url = serverUrl(address + QStringLiteral("/api/bridge/pair/redeem"));
        request.headers = {{"Accept", jsonMime}, {"Content-Type", jsonMime}};
        request.body = wire::encodeObject(
            {{QStringLiteral("code"), code},
             {QStringLiteral("device_name"), deviceName},
             {QStringLiteral("platform"), QStringLiteral("windows")},
             {QStringLiteral("capabilities"),
              QJsonArray{QStringLiteral("print_relay"), QStringLiteral("background")}}});
        const HttpResponse response =
            co_await http->send(std::move(request), BridgeApiClient::exchangeLimit);
        // The response is already held locally, so the client can be closed before the answer is
        // read. A failure below closes it a second time in a handler.
        http->close();

        const QJsonObject decoded = wire::decode(wire::bodyText(response));
        // Narrower than the 2xx range of the other calls: a 204, for example, counts as a refusal
        // here.
        if (response.status != 200 && response.status != 201) {
            throw BridgeApiException(
                json::string(decoded, QStringLiteral("message"),
                             QStringLiteral("That pairing code did not work.")),
                response.status);
        }
        PairingResult result;
        result.token = json::string(decoded, QStringLiteral("token"));
        const QJsonObject device = json::object(decoded, QStringLiteral("device"));
        // The server may have changed the name; when it gives none, the one sent is kept.
        result.deviceName = json::string(device, QStringLiteral("name"), deviceName);
        co_return result;
    } catch (const BridgeApiException &) {
        http->close();
        throw;
    } catch (...) {
        http->close();
        throw BridgeApiException::unreachable(std::current_exception());
    }
}

} // namespace

BridgeApiClient::BridgeApiClient(QString baseUrl, QString token,
                                 std::shared_ptr<HttpClient> httpClient)
    : m_state(std::make_shared<State>(
          State{std::move(baseUrl), std::move(token),
                httpClient ? std::move(httpClient) : defaultHttpClient(), std::nullopt}))
{
}

// Releases this object's share of the state and does not close the HTTP client; calls still out
// keep theirs.
BridgeApiClient::~BridgeApiClient() = default;

QString BridgeApiClient::baseUrl() const
{
    return m_state->baseUrl;
}

QString BridgeApiClient::token() const
{
    return m_state->token;
}

std::optional<PollPolicy> BridgeApiClient::pollPolicy() const
{
    return m_state->pollPolicy;
}

QCoro::Task<BridgeSession> BridgeApiClient::session()
{
    return fetchSession(m_state);
}

QCoro::Task<QList<BridgePrinter>> BridgeApiClient::printers()
{
    return fetchPrinters(m_state);
}

QCoro::Task<QList<PrintJob>> BridgeApiClient::pull(QList<qint64> reachablePrinterIds)
{
    return pullJobs(m_state, std::move(reachablePrinterIds));
}

QCoro::Task<> BridgeApiClient::ackJob(qint64 id, bool success, std::optional<QString> error,
                                      bool unreachable)
{
    return postAck(m_state, id, success, std::move(error), unreachable);
}

QCoro::Task<> BridgeApiClient::revoke()
{
    return postRevoke(m_state);
}

// Closes the HTTP client shared with calls still out and with whoever else holds it.
void BridgeApiClient::close()
{
    m_state->http->close();
}

QCoro::Task<PairingResult> BridgeApiClient::redeem(QString code, QString deviceName,
                                                   QString serverUrl,
                                                   std::shared_ptr<HttpClient> httpClient)
{
    return postRedeem(std::move(code), std::move(deviceName), std::move(serverUrl),
                      httpClient ? std::move(httpClient) : defaultHttpClient());
}

} // namespace bridge
