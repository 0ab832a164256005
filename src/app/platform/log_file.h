#pragma once

#include "app_export.h"

#include <QFile>
#include <QString>

namespace bridge {

// The debug log kept on disk, so there is a record to read when a ticket is
// missing: each line with its local time, in bridge.log in an owner-only
// folder, rotated at `limit` bytes with `keep` files in all. Writing never
// stops the bridge: a failure (a full disk, a folder it may not write) costs
// one warning, and the file is left alone for the rest of the run.
class APP_EXPORT LogFile
{
public:
    static constexpr qint64 defaultLimit = 1024 * 1024;
    static constexpr int defaultKeep = 5;

    explicit LogFile(QString folder, qint64 limit = defaultLimit, int keep = defaultKeep);

    // %LOCALAPPDATA%\Quorvelin\Bridge\logs on Windows; elsewhere
    // $XDG_STATE_HOME/quorvelin-bridge, or ~/.local/state/quorvelin-bridge.
    [[nodiscard]] static QString defaultFolder();

    [[nodiscard]] const QString &folder() const { return m_folder; }
    [[nodiscard]] QString path() const;

    void write(const QString &line);

private:
    bool open();
    void rotate();

    QString m_folder;
    qint64 m_limit;
    int m_keep;
    QFile m_file;
    bool m_failed = false;
};

} // namespace bridge
