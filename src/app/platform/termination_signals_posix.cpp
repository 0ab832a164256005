/*
 * Carries SIGTERM and SIGINT from signal context to the event loop through a socket pair. The
 * signal handler writes a byte at one end; a notifier on the other end reads it and calls the
 * callback.
 */
#include "platform/termination_signals.h"

#include "platform/debug_log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace bridge {

namespace {

int signalFds[2] = {-1, -1};

// Only async-signal-safe work here: one byte to the event loop's side.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalFds[1], &byte, 1);
}

} // namespace

void onTerminationRequest(std::function<void()> handler)
{
    // A descriptor already set means an earlier call succeeded: its callback stays and this one is
    // dropped.
    if (signalFds[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, signalFds) != 0) {
        debugLog(QStringLiteral("[bridge] cannot watch for termination signals"));
        return;
    }
    auto *notifier =
        new QSocketNotifier(signalFds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [handler = std::move(handler)] {
                         char byte = 0;
                         // One byte per activation: if two signals are queued, the notifier fires
                         // again for the second.
                         [[maybe_unused]] const ssize_t read = ::read(signalFds[0], &byte, 1);
                         handler();
                     });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume where they can instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace bridge
