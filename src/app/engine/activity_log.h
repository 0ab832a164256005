#pragma once

#include "app_export.h"

#include <QDateTime>
#include <QStringList>

namespace bridge {

// The user-facing activity log: at most 200 lines, newest first, each
// "HH:MM:SS  message" in local time. In memory only.
class APP_EXPORT ActivityLog
{
public:
    static constexpr qsizetype capacity = 200;

    void add(const QString &message, const QDateTime &at);
    [[nodiscard]] const QStringList &lines() const { return m_lines; }

private:
    QStringList m_lines;
};

} // namespace bridge
