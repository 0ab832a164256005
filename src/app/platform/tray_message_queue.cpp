#include "platform/tray_message_queue.h"

#include "platform/clock.h"

namespace bridge {

TrayMessageQueue::TrayMessageQueue(Clock &clock, Show show)
    : m_clock(clock), m_show(std::move(show))
{
}

TrayMessageQueue::~TrayMessageQueue() = default;

void TrayMessageQueue::post(const QString &title, const QString &text)
{
    // A newer word on the same thing replaces the one still waiting, and the
    // queue stays short: a message shown minutes late tells of the past.
    m_waiting.removeIf([&title](const auto &waiting) { return waiting.first == title; });
    m_waiting.append({title, text});
    while (m_waiting.size() > maxWaiting)
        m_waiting.removeFirst();
    if (!m_busy)
        showNext();
}

void TrayMessageQueue::showNext()
{
    m_busy.reset();
    if (m_waiting.isEmpty())
        return;
    const auto [title, text] = m_waiting.takeFirst();
    m_busy = m_clock.singleShot(shownFor, [this] { showNext(); });
    m_show(title, text, shownFor);
}

} // namespace bridge
