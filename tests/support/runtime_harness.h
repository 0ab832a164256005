#pragma once

#include "fake_bridge_server.h"
#include "fake_clock.h"
#include "fake_print_queues.h"
#include "fake_network_platform.h"
#include "fake_push_socket.h"
#include "in_memory_printers.h"
#include "memory_store.h"
#include "engine/bridge_runtime.h"

#include <QStringList>

#include <memory>

namespace bridge::test {

// The engine on fakes, in virtual time: a server with three printers
// (1, 2, 3 at 10.0.0.11–13) that all answer, a public push channel
// "bridge.7", a Wi-Fi network at 192.168.1.20, a stored pairing, and no
// print queue on this computer.
class RuntimeHarness
{
public:
    static constexpr auto token = "tok-1";
    static constexpr auto channel = "bridge.7";

    RuntimeHarness();
    ~RuntimeHarness();
    RuntimeHarness(const RuntimeHarness &) = delete;
    RuntimeHarness &operator=(const RuntimeHarness &) = delete;

    // Everything an engine reaches, on this harness's fakes.
    [[nodiscard]] BridgeRuntime::Facilities facilities();
    // Starts and completes the push handshake at once.
    void startConnected();
    // Lets the push socket reach the connected state.
    void confirmPush();
    qint64 queueJob(qint64 printerId, const QByteArray &bytes = "ticket");
    // The server announces a queued job on the push channel.
    void push();
    // Activity-log messages without their times, oldest first.
    [[nodiscard]] QStringList messages() const;
    [[nodiscard]] bool logged(const QString &message) const { return messages().contains(message); }
    void settle() { clock.advance(std::chrono::milliseconds(0)); }
    void setNetwork(const QStringList &kinds, const QStringList &addresses);

    FakeClock clock;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    FakeBridgeServer server{QString::fromLatin1(token)};
    InMemoryPrinters printers{clock};
    std::shared_ptr<FakeNetworkPlatform::Script> network =
        std::make_shared<FakeNetworkPlatform::Script>();
    FakePushSocketFactory sockets;
    // This computer's print queues: none until a test adds them.
    FakePrintQueues printQueues;
    std::unique_ptr<BridgeRuntime> runtime;
    int clientsMade = 0;
    // This computer's subnets, where a printer that moved is looked for:
    // none unless a test gives some.
    QList<LocalSubnet> subnets;
    QStringList debug;
    QList<BridgeStatus> statuses; // every change, in order
    int notifications = 0;
};

} // namespace bridge::test
