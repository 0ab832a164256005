#include "platform/qt_http_client.h"

#include "platform/clock.h"
#include "platform/network_proxy.h"
#include "platform/url_origin.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <QCoro/QCoroSignal>

#include <algorithm>

namespace bridge {

struct QtHttpClient::Shared
{
    explicit Shared(Clock &c) : clock(c)
    {
        manager.setProxyFactory(ProxyChooser::process().newFactory());
    }
    Clock &clock;
    QNetworkAccessManager manager;
    bool closed = false;
};

namespace {

struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const
    {
        // The readyRead handler refers to locals of one pass of the loop, so it is cut before they
        // go. Deletion is deferred because the coroutine may be resumed from inside the reply's
        // own finished signal.
        reply->disconnect();
        reply->deleteLater();
    }
};

QCoro::Task<HttpResponse> exchange(std::shared_ptr<QtHttpClient::Shared> shared,
                                   HttpRequest request, std::chrono::milliseconds deadline);

} // namespace

QtHttpClient::QtHttpClient(Clock &clock) : m_shared(std::make_shared<Shared>(clock)) {}

QtHttpClient::~QtHttpClient() = default;

void QtHttpClient::close()
{
    m_shared->closed = true;
}

QCoro::Task<HttpResponse> QtHttpClient::send(HttpRequest request,
                                             std::chrono::milliseconds deadline)
{
    return exchange(m_shared, std::move(request), deadline);
}

namespace {

constexpr int maxRedirects = 5;
// What Qt's HTTP thread may hold unread before it stops reading the socket.
constexpr qint64 readBufferBytes = 256 * 1024;

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a GET may go next: http or https, never from https down to http, and
// to another scheme, host or port only from https to https.
QUrl redirectTarget(const QUrl &from, const QByteArray &location)
{
    const QUrl to = from.resolved(QUrl::fromEncoded(location));
    const QString scheme = to.scheme().toLower();
    if (!to.isValid() || to.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw HttpError("the redirect goes to an unusable address");
    const bool fromHttps = from.scheme().toLower() == QLatin1String("https");
    if (fromHttps && scheme == QLatin1String("http"))
        throw HttpError("the redirect goes from https to http");
    // A plain http answer can be forged on the way: it must not send us to
    // another computer, even without the token.
    if ((!fromHttps || scheme != QLatin1String("https")) && !isSameOrigin(from, to))
        throw HttpError("the redirect leaves the server over plain http");
    return to;
}

// Appends what `reply` has unread to `body`, or nothing and false when that
// would pass the limit. The body grows to the limit at most, never past it by
// a doubling.
bool readWithin(QByteArray &body, QNetworkReply &reply)
{
    const qint64 available = reply.bytesAvailable();
    if (available <= 0)
        return true;
    if (available > QtHttpClient::maxBodyBytes - body.size())
        return false;
    const qsizetype size = body.size();
    if (body.capacity() - size < available)
        body.reserve(
            std::min<qsizetype>(QtHttpClient::maxBodyBytes,
                                std::max<qsizetype>(2 * body.capacity(), size + available)));
    body.resize(size + available);
    const qint64 read = reply.read(body.data() + size, available);
    body.resize(size + std::max<qint64>(read, 0));
    return true;
}

QCoro::Task<HttpResponse> exchange(std::shared_ptr<QtHttpClient::Shared> shared,
                                   HttpRequest request, std::chrono::milliseconds deadline)
{
    if (shared->closed)
        throw HttpError("the HTTP client is closed");
    if (!request.url.isValid() || request.url.scheme().isEmpty() || request.url.host().isEmpty())
        throw HttpError("the URL does not parse");

    const bool isGet = request.method == HttpRequest::Method::get;
    bool timedOut = false;
    QNetworkReply *current = nullptr;
    // One deadline for the whole exchange, every hop included.
    auto timer = shared->clock.singleShot(deadline, [&] {
        timedOut = true;
        if (current)
            current->abort();
    });

    QUrl url = request.url;
    for (int redirects = 0;; ++redirects) {
        // Redirects are followed here rather than by Qt, which would copy the
        // credentials onto a request to another host or port.
        QNetworkRequest req(url);
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
        for (const auto &[name, value] : request.headers)
            req.setRawHeader(name, value);
        if (isSameOrigin(url, request.url)) {
            for (const auto &[name, value] : request.credentials)
                req.setRawHeader(name, value);
        }

        QByteArray body;
        bool tooLarge = false;
        std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
            isGet ? shared->manager.get(req) : shared->manager.post(req, request.body));
        QNetworkReply *r = reply.get();
        current = r;
        // Back-pressure: past this much unread, Qt's HTTP thread stops reading
        // the socket, so the limit below holds where the bytes are read.
        r->setReadBufferSize(readBufferBytes);
        QObject::connect(r, &QNetworkReply::metaDataChanged, r, [&] {
            const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > QtHttpClient::maxBodyBytes) {
                tooLarge = true;
                r->abort();
            }
        });
        QObject::connect(r, &QNetworkReply::readyRead, r, [&] {
            if (!readWithin(body, *r)) {
                tooLarge = true;
                r->abort();
            }
        });

        if (!r->isFinished())
            co_await qCoro(r, &QNetworkReply::finished);
        current = nullptr;

        if (timedOut)
            throw HttpError("no complete response within the time limit");
        if (tooLarge)
            throw HttpError("the response body is too large");
        const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const auto error = r->error();
        if (!status.isValid() || error == QNetworkReply::OperationCanceledError ||
            (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)) {
            throw HttpError(r->errorString().toStdString());
        }
        if (!readWithin(body, *r))
            throw HttpError("the response body is too large");

        const QByteArray location = r->rawHeader("Location");
        if (isGet && isRedirect(status.toInt()) && !location.isEmpty()) {
            if (redirects == maxRedirects)
                throw HttpError("too many redirects");
            url = redirectTarget(url, location);
            continue;
        }

        HttpResponse response;
        response.status = status.toInt();
        response.contentType = r->rawHeader("Content-Type");
        response.body = std::move(body);
        co_return response;
    }
}

} // namespace

} // namespace bridge
