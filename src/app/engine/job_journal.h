#pragma once

#include "engine/job_ledger.h"

#include <QList>
#include <QString>

namespace bridge {

// The job ledger on disk, so the jobs a bridge had pulled when it died are
// settled by the next start instead of staying claimed on the server. One
// small JSON file beside the settings, owner-only, replaced atomically on
// every change, so a crash at any instant leaves the old state or the new.
// It names the pairing its jobs belong to by the server and a hash of the
// token; the token itself is never written.
class JobJournal
{
public:
    explicit JobJournal(QString path);

    // journal.json in the per-user application config folder.
    [[nodiscard]] static QString defaultPath();
    // The pairing's name in the file.
    [[nodiscard]] static QString pairingOf(const QString &server, const QString &token);

    [[nodiscard]] const QString &path() const { return m_path; }

    // Replaces the file with `records` of `pairing`; none removes it. With
    // `durable` it is on the disk, power cut or not, when this returns. A
    // failure costs one log line, removes the journal, and printing goes on.
    void write(const QString &pairing, const QList<JobRecord> &records, bool durable = false);
    // What the last run left for `pairing`. A journal of another pairing is
    // dropped; a damaged one is moved aside, with a log line each.
    [[nodiscard]] QList<JobRecord> takeFor(const QString &pairing);

private:
    QString m_path;
    bool m_toldWriteFailure = false;
};

} // namespace bridge
