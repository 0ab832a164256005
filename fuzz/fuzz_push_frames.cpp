// Push frames as the push client receives them, one per line of the input,
// on a connection that is being set up or is up.
#include "fake_clock.h"
#include "fake_push_socket.h"
#include "fuzz_support.h"
#include "pending.h"
#include "platform/debug_log.h"
#include "push/reverb_push.h"

#include <QPointer>

using namespace bridge;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApplication();
    // Runs once per process and discards the log text, which would otherwise be written for every
    // input.
    static const bool quiet = [] {
        setDebugLogSink([](const QString &) {});
        return true;
    }();
    (void)quiet;

    // The clock and the socket pointer are declared before the client, so they outlive it.
    test::FakeClock clock;
    QPointer<test::FakePushSocket> socket;
    // The client owns the socket; the pointer only watches it and turns null when the client
    // deletes it.
    auto push = std::make_unique<ReverbPush>(clock, [&socket](const QUrl &url) {
        auto fake = std::make_unique<test::FakePushSocket>(url);
        socket = fake.get();
        return fake;
    });
    RealtimeConfig config;
    config.key = QStringLiteral("app-key");
    config.host = QStringLiteral("127.0.0.1");
    config.port = 8788;
    config.scheme = QStringLiteral("http");
    config.channels = {
        {RealtimePurpose::print, QStringLiteral("orders"), QStringLiteral("job.queued"), false}};
    int events = 0;
    // Starts connecting without waiting for the end, so the frames below arrive during the
    // handshake.
    test::Pending<bool> connecting(push->connect(
        QStringLiteral("tok"), config, [](bool) {},
        [&events](RealtimePurpose, const QJsonObject &) { ++events; }));
    QCoreApplication::processEvents();

    for (const QByteArray &line : fuzz::bytes(data, size).split('\n')) {
        // Once the client has dropped its socket, the remaining lines have nowhere to go.
        if (!socket)
            break;
        // This line stands for a binary frame, as the other lines are sent as text.
        if (line == "<binary>")
            Q_EMIT socket->binaryFrame(QByteArray("\x01", 1));
        else
            Q_EMIT socket->textFrame(QString::fromUtf8(line));
        // Lets the client react to each frame before the next one.
        QCoreApplication::processEvents();
    }
    clock.advance(16s); // past the handshake limit: the attempt ends either way
    (void)connecting.get();
    test::await(push->disconnect());
    push.reset();
    QCoreApplication::processEvents();
    return 0;
}
