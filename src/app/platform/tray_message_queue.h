#pragma once

#include "app_export.h"

#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace bridge {

class Clock;
class ClockTimer;

// The tray shows one message at a time: one handed over while another is
// up replaces it, or is dropped (a notification-area icon's balloon on
// Windows, Qt's own balloon where the desktop has no notification service).
// Messages that come together are shown one after another instead, each for
// its own while.
class APP_EXPORT TrayMessageQueue
{
public:
    using Show = std::function<void(const QString &title, const QString &text,
                                    std::chrono::milliseconds shownFor)>;

    // How long each message has the tray to itself.
    static constexpr std::chrono::milliseconds shownFor{std::chrono::seconds(8)};
    // At most this many wait; the oldest goes first.
    static constexpr qsizetype maxWaiting = 5;

    TrayMessageQueue(Clock &clock, Show show);
    ~TrayMessageQueue();
    TrayMessageQueue(const TrayMessageQueue &) = delete;
    TrayMessageQueue &operator=(const TrayMessageQueue &) = delete;

    // Shown now when the tray is free, else after those before it.
    void post(const QString &title, const QString &text);

private:
    void showNext();

    Clock &m_clock;
    Show m_show;
    QList<std::pair<QString, QString>> m_waiting;
    std::unique_ptr<ClockTimer> m_busy; // set while a message is up
};

} // namespace bridge
