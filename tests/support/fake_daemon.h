/*
 * Answers the daemon interface without touching the system and keeps the requests as strings for a
 * test to compare. Order is kept within each list but not between them. QCoro tasks start running
 * when called, so an entry is recorded even before the caller awaits the result.
 */
#pragma once

#include "desktop/daemon.h"
#include "pairing/settings_store.h"

#include <QStringList>

namespace bridge::test {

// A keep-alive layer that records what it was asked.
class FakeDaemon final : public Daemon
{
public:
    QCoro::Task<> init(Action, Action, Action) override { co_return; }
    QCoro::Task<> engage() override
    {
        calls << "engage";
        co_return;
    }
    QCoro::Task<> disengage() override
    {
        calls << "disengage";
        co_return;
    }
    QCoro::Task<> publish(BridgeStatus status, std::optional<QString> attention) override
    {
        // An attention text replaces the status label; the two are never joined.
        published << attention.value_or(statusLabel(status));
        co_return;
    }
    void notify(const QString &title, const QString &text) override
    {
        notified << title + QStringLiteral(" | ") + text;
    }
    QCoro::Task<> setDockIconVisible(bool show) override
    {
        calls << QStringLiteral("dock:%1").arg(show);
        // The flag also goes to SettingsStore, the one effect here that reaches beyond the lists.
        co_await SettingsStore::setShowInDock(show);
    }
    QCoro::Task<> quitApplication() override
    {
        calls << "quit";
        co_return;
    }
    // Stays false even after enablePersistence, which reports success but changes no state.
    QCoro::Task<bool> isPersistenceEnabled() override { co_return false; }
    QCoro::Task<bool> enablePersistence() override
    {
        calls << "enablePersistence";
        co_return true;
    }
    QCoro::Task<> disablePersistence() override
    {
        calls << "disablePersistence";
        co_return;
    }
    DaemonGuarantees guarantees() const override
    {
        if (!keepRunning)
            return {
                true, true, false, false,
                QStringLiteral("Keep Running is off: the bridge starts only when you open it.")};
        return {true, true, true, false,
                QStringLiteral("The login entry starts the bridge when you log in; nothing "
                               "restarts it after a crash on this system.")};
    }

    // Changes only the third guarantee and the explanatory text.
    bool keepRunning = true;

    QStringList calls;
    QStringList published; // what the tray was given to say
    QStringList notified;  // "title | text"
};

} // namespace bridge::test
