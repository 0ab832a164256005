#pragma once

#include "app_export.h"

#include <QByteArray>
#include <QList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace bridge {

struct HttpRequest
{
    enum class Method { get, post };
    Method method = Method::get;
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    // Sent only to the scheme, host and port of `url`: a redirect elsewhere
    // goes on without them.
    QList<std::pair<QByteArray, QByteArray>> credentials;
    QByteArray body;
};

struct HttpResponse
{
    int status = 0;
    QByteArray contentType; // the Content-Type header as sent, empty when absent
    QByteArray body;
};

// The exchange did not produce a response: bad URL, name resolution, connection,
// TLS, the deadline, too many redirects, a body too large, a closed client.
class APP_EXPORT HttpError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An HTTP client: GET follows at most 5 redirects, to another scheme, host or
// port only from https to https; POST follows none. Connections are kept open
// between calls. `deadline` bounds the whole exchange.
class APP_EXPORT HttpClient
{
public:
    virtual ~HttpClient() = default;
    virtual QCoro::Task<HttpResponse> send(HttpRequest request,
                                           std::chrono::milliseconds deadline) = 0;
    // Later sends fail with HttpError; exchanges already under way finish.
    virtual void close() = 0;
};

} // namespace bridge
