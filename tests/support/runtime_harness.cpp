/*
 * Builds a BridgeRuntime on fakes and steers it by moving a virtual clock. The constructor scripts
 * the server, printers, sockets and network first, then makes the runtime from facilities(), whose
 * factories hand those same fakes to the engine, so a test changes a fake and watches the engine
 * react. The settings backend and the debug sink outlive the harness unless cleared, which the
 * destructor does.
 */
#include "runtime_harness.h"

#include "pending.h"
#include "platform/debug_log.h"
#include "server/bridge_api_client.h"
#include "push/reverb_push.h"
#include "pairing/settings_store.h"

namespace bridge::test {

RuntimeHarness::RuntimeHarness()
{
    store->values = {{"server_url", "https://shop.test"}, {"bridge_token", token}};
    SettingsStore::setBackend(store);
    server.printers = {FakeBridgeServer::printer(1, "10.0.0.11"),
                       FakeBridgeServer::printer(2, "10.0.0.12"),
                       FakeBridgeServer::printer(3, "10.0.0.13")};
    server.session = FakeBridgeServer::sessionWith("shop.test", 443, {}, channel, false);
    {
        // toObject() returns a copy, so the changed object has to be put back.
        QJsonObject realtime = server.session.value("realtime").toObject();
        realtime["scheme"] = "https";
        server.session["realtime"] = realtime;
    }
    printers.state->answering = {"10.0.0.11", "10.0.0.12", "10.0.0.13"};
    network->clock = &clock;
    sockets.answeringPings = true;
    setNetwork({"wifi"}, {"192.168.1.20"});
    setDebugLogSink([this](const QString &line) { debug << line; });

    runtime = std::make_unique<BridgeRuntime>(facilities());
    runtime->setOnStatusChanged([this](BridgeStatus status) { statuses << status; });
    runtime->addListener([this] { ++notifications; });
}

BridgeRuntime::Facilities RuntimeHarness::facilities()
{
    BridgeRuntime::Facilities facilities;
    facilities.clock = &clock;
    facilities.jitter = Jitter::fixed(0);
    facilities.printerFactory = printers.factory();
    facilities.clientFactory = [this](const QString &url, const QString &bridgeToken) {
        ++clientsMade;
        return std::make_unique<BridgeApiClient>(url, bridgeToken, server.client(clock));
    };
    facilities.pushFactory = [this] {
        return std::make_unique<ReverbPush>(clock, sockets.make(), server.client(clock),
                                            Jitter::fixed(0));
    };
    facilities.probeLister = printers.lister();
    facilities.probeConnector = printers.connector();
    facilities.subnetLister = [this] { return subnets; };
    facilities.networkPlatform = std::make_unique<FakeNetworkPlatform>(network);
    facilities.printQueues = &printQueues;
    return facilities;
}

RuntimeHarness::~RuntimeHarness()
{
    // The runtime goes first: its facilities point to this harness's clock, fakes and print
    // queues.
    runtime.reset();
    // Whatever was still waiting wakes, finds the engine gone, and ends.
    clock.advance(std::chrono::hours(1));
    SettingsStore::setBackend({});
    setDebugLogSink({});
}

void RuntimeHarness::setNetwork(const QStringList &kinds, const QStringList &addresses)
{
    network->kinds = kinds;
    network->interfaces = {NetworkInterfaceInfo{false, addresses}};
}

void RuntimeHarness::confirmPush()
{
    // The connection is established before the channel is confirmed; settle() then runs what is
    // due without moving the time.
    sockets.last()->established();
    sockets.last()->confirm(QString::fromLatin1(channel));
    settle();
}

void RuntimeHarness::startConnected()
{
    // start() is left pending while confirmPush() plays the server's side. The loop gives the
    // engine at most 100 steps of 100 ms, ten virtual seconds, to open its socket.
    Pending<void> starting(runtime->start());
    // The first probe may take its time-out before push is connected.
    for (int i = 0; i < 100 && !sockets.last(); ++i)
        clock.advance(std::chrono::milliseconds(100));
    confirmPush();
    starting.get();
}

qint64 RuntimeHarness::queueJob(qint64 printerId, const QByteArray &bytes)
{
    // An id that the server does not list leaves the address empty, and the job is queued all the
    // same.
    QString ip;
    for (const QJsonValue &printer : server.printers) {
        if (printer.toObject().value("id").toInteger() == printerId)
            ip = printer.toObject().value("ip").toString();
    }
    return server.queue.add(printerId, ip, bytes);
}

void RuntimeHarness::push()
{
    sockets.last()->frame(
        {{"event", "job.queued"}, {"channel", QString::fromLatin1(channel)}, {"data", "{}"}});
    settle();
}

QStringList RuntimeHarness::messages() const
{
    QStringList out;
    // Cuts eight characters of time and two blanks; prepending turns the log's order round.
    for (const QString &line : runtime->log())
        out.prepend(line.mid(10)); // "HH:MM:SS  "
    return out;
}

} // namespace bridge::test
