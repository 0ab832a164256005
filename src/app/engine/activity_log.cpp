/*
 * Formats and stores log lines, trimming the oldest.
 */
#include "engine/activity_log.h"

namespace bridge {

void ActivityLog::add(const QString &message, const QDateTime &at)
{
    m_lines.prepend(at.toLocalTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") +
                    message);
    // One removal is enough: each call adds one line.
    if (m_lines.size() > capacity)
        m_lines.removeLast();
}

} // namespace bridge
