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
    m_waiting.append({title, text});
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
