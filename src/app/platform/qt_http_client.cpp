#include "platform/qt_http_client.h"

#include "platform/clock.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <QCoro/QCoroSignal>

namespace bridge {

struct QtHttpClient::Shared
{
    explicit Shared(Clock &c) : clock(c) {}
    Clock &clock;
    QNetworkAccessManager manager;
    bool closed = false;
};

namespace {

struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const
    {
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

QCoro::Task<HttpResponse> exchange(std::shared_ptr<QtHttpClient::Shared> shared,
                                   HttpRequest request, std::chrono::milliseconds deadline)
{
    if (shared->closed)
        throw HttpError("the HTTP client is closed");
    if (!request.url.isValid() || request.url.scheme().isEmpty() || request.url.host().isEmpty())
        throw HttpError("the URL does not parse");

    QNetworkRequest req(request.url);
    for (const auto &[name, value] : request.headers)
        req.setRawHeader(name, value);
    const bool isGet = request.method == HttpRequest::Method::get;
    if (isGet) {
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
        req.setMaximumRedirectsAllowed(5);
    } else {
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    }

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        isGet ? shared->manager.get(req) : shared->manager.post(req, request.body));

    QByteArray body;
    bool timedOut = false;
    bool tooLarge = false;
    QNetworkReply *r = reply.get();
    QObject::connect(r, &QNetworkReply::readyRead, r, [&] {
        if (body.size() + r->bytesAvailable() > QtHttpClient::maxBodyBytes) {
            tooLarge = true;
            r->abort();
            return;
        }
        body += r->readAll();
    });
    auto timer = shared->clock.singleShot(deadline, [&] {
        timedOut = true;
        r->abort();
    });

    if (!r->isFinished())
        co_await qCoro(r, &QNetworkReply::finished);
    timer.reset();

    if (timedOut)
        throw HttpError("no complete response within the time limit");
    if (tooLarge)
        throw HttpError("the response body is too large");
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const auto error = r->error();
    if (!status.isValid() || error == QNetworkReply::TooManyRedirectsError ||
        error == QNetworkReply::InsecureRedirectError ||
        error == QNetworkReply::OperationCanceledError ||
        (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)) {
        throw HttpError(r->errorString().toStdString());
    }
    if (r->bytesAvailable() > 0) {
        if (body.size() + r->bytesAvailable() > QtHttpClient::maxBodyBytes)
            throw HttpError("the response body is too large");
        body += r->readAll();
    }

    HttpResponse response;
    response.status = status.toInt();
    response.contentType = r->rawHeader("Content-Type");
    response.body = std::move(body);
    co_return response;
}

} // namespace

} // namespace bridge
