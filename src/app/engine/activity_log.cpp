#include "engine/activity_log.h"

#include "platform/debug_log.h"

namespace bridge {

void ActivityLog::add(const QString &message, const QDateTime &at)
{
    // A message carries server text (a printer's name): one entry, one line.
    m_lines.prepend(at.toLocalTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") +
                    oneLine(message));
    if (m_lines.size() > capacity)
        m_lines.removeLast();
}

} // namespace bridge
