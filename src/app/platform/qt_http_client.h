#pragma once

#include "app_export.h"
#include "platform/http_client.h"

#include <memory>

namespace bridge {

class Clock;

// HttpClient over QNetworkAccessManager. TLS is always verified, through a
// proxy too; the proxy is ProxyChooser::process()'s choice for each URL.
class APP_EXPORT QtHttpClient final : public HttpClient
{
public:
    // Largest response body accepted; a larger one, or one announced larger,
    // fails the exchange, and no more of it is read.
    static constexpr qint64 maxBodyBytes = 16 * 1024 * 1024;

    explicit QtHttpClient(Clock &clock);
    ~QtHttpClient() override;

    QCoro::Task<HttpResponse> send(HttpRequest request,
                                   std::chrono::milliseconds deadline) override;
    void close() override;

    struct Shared;

private:
    // Held by every exchange under way too, so dropping the client mid-call is safe.
    std::shared_ptr<Shared> m_shared;
};

} // namespace bridge
