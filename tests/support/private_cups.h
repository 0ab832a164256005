#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace bridge::test {

// A CUPS scheduler of the test's own on 127.0.0.1: its configuration,
// spool, cache, state and logs in a temporary folder, started as
// `cupsd -f -c … -s …`, stopped by its process when the object goes. While
// it runs, CUPS_SERVER names it, so libcups and the CUPS commands reach it
// and no other.
class PrivateCups
{
public:
    PrivateCups();
    ~PrivateCups();
    PrivateCups(const PrivateCups &) = delete;
    PrivateCups &operator=(const PrivateCups &) = delete;

    // Empty when it runs; else why not (no cupsd on this computer, say).
    [[nodiscard]] const QString &failure() const { return m_failure; }
    [[nodiscard]] bool running() const { return m_failure.isEmpty(); }
    // "127.0.0.1:PORT"
    [[nodiscard]] QString server() const;
    [[nodiscard]] QString folder() const { return m_dir.path(); }

    // A raw queue whose device is `device` (socket://127.0.0.N:PORT, say);
    // `options` go to lpadmin as -o options.
    bool addRawQueue(const QString &name, const QString &device, const QStringList &options = {});
    bool removeQueue(const QString &name);
    bool disable(const QString &name);
    bool enable(const QString &name);
    // What the scheduler wrote of its work.
    [[nodiscard]] QString errorLog() const;
    // The output of a CUPS command run against it; empty on failure.
    QString run(const QString &program, const QStringList &arguments) const;

    // A device address for a loopback test printer that closes when done.
    [[nodiscard]] static QString socketDevice(const QString &host, quint16 port);

private:
    bool start();

    QTemporaryDir m_dir;
    QString m_failure;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_cupsd;
    QByteArray m_earlierServer;
    bool m_hadServer = false;
};

} // namespace bridge::test
