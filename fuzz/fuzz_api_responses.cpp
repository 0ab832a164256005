// The server's answers as the API client reads them: session, printers, job
// pulls (with their Base64), acknowledgements and pairing, with any status,
// content type and body. Every failure must reach the caller as the API's
// error, or, for a record holding a value of the wrong type, a type error;
// pairing knows only the API's error.
#include "fuzz_support.h"
#include "models/json_fields.h"
#include "pending.h"
#include "platform/http_client.h"
#include "server/bridge_api_client.h"
#include "server/bridge_api_exception.h"

#include <cstdlib>

using namespace bridge;

namespace {

// Answers every request with the same canned response.
class CannedHttpClient final : public HttpClient
{
public:
    explicit CannedHttpClient(HttpResponse response) : m_response(std::move(response)) {}
    QCoro::Task<HttpResponse> send(HttpRequest, std::chrono::milliseconds) override
    {
        co_return m_response;
    }
    void close() override {}

private:
    HttpResponse m_response;
};

enum class Records { mayHaveWrongTypes, never };

template <typename T>
void expectApiOutcome(QCoro::Task<T> task, Records records = Records::mayHaveWrongTypes)
{
    try {
        (void)test::await(std::move(task));
    } catch (const BridgeApiException &) {
    } catch (const JsonTypeError &) {
        if (records == Records::never)
            std::abort();
    } catch (...) {
        std::abort(); // the API promises no other failure
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApplication();
    if (size < 2)
        return 0;
    static const int statuses[] = {200, 201, 204, 301, 401, 403, 404, 410, 422, 429, 500, 503};
    static const QByteArray types[] = {"application/json",
                                       "application/json; charset=utf-8",
                                       "application/json; charset=latin1",
                                       "text/html",
                                       "",
                                       "application/json; charset=no-such-set",
                                       "application/json; charset=utf-16"};
    HttpResponse response;
    response.status = statuses[data[0] % std::size(statuses)];
    response.contentType = types[data[1] % std::size(types)];
    response.body = fuzz::bytes(data + 2, size - 2);
    auto http = std::make_shared<CannedHttpClient>(response);

    BridgeApiClient client(QStringLiteral("https://shop.example"), QStringLiteral("tok"), http);
    expectApiOutcome(client.session());
    expectApiOutcome(client.printers());
    // A pulled job's bytes are decoded as the drain does; only the Base64
    // error may come out of it.
    try {
        for (const PrintJob &job : test::await(client.pull({1, 2})))
            (void)job.bytes();
    } catch (const BridgeApiException &) {
    } catch (const JsonTypeError &) {
    } catch (const Base64FormatError &) {
    } catch (...) {
        std::abort();
    }
    expectApiOutcome(client.ackJob(7, false, QStringLiteral("paper out")));
    expectApiOutcome(BridgeApiClient::redeem(QStringLiteral("AB12CD"), QStringLiteral("Till"),
                                             QStringLiteral("https://shop.example"), http),
                     Records::never);
    return 0;
}
