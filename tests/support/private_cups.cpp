/*
 * Runs a CUPS scheduler for a test and drives it through the CUPS command-line tools. The
 * constructor saves CUPS_SERVER and calls start(), which writes the configuration into the
 * temporary folder, launches cupsd and waits until its port accepts a connection; CUPS_SERVER is
 * pointed at it after that. A failure is kept in m_failure, not thrown, so a test asks running()
 * before it adds queues. The queue methods go through run(), whose empty result stands for
 * failure. The destructor stops the process and puts the environment back.
 */
#include "private_cups.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

namespace bridge::test {

namespace {

const QStringList systemFolders = {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                   QStringLiteral("/usr/bin"), QStringLiteral("/bin")};

// Looks in the system folders before PATH, since an ordinary user's PATH often lacks the sbin
// folders where cupsd is found. Empty when neither search finds the program.
QString program(const QString &name)
{
    QString found = QStandardPaths::findExecutable(name, systemFolders);
    return found.isEmpty() ? QStandardPaths::findExecutable(name) : found;
}

// Asking for port 0 lets the system choose a free one. The probe closes on return, which leaves
// the number for cupsd to bind; 0 means that listening failed.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    return probe.serverPort();
}

bool write(const QString &path, const QString &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text.toUtf8()) == text.toUtf8().size();
}

} // namespace

PrivateCups::PrivateCups()
{
    // Read before start() can overwrite the variable. The flag tells a variable that was unset
    // from one set to an empty text, so the destructor can restore either.
    m_hadServer = qEnvironmentVariableIsSet("CUPS_SERVER");
    m_earlierServer = qgetenv("CUPS_SERVER");
    if (!start() && m_cupsd) {
        m_cupsd->kill();
        m_cupsd->waitForFinished(5000);
        m_cupsd.reset();
    }
}

PrivateCups::~PrivateCups()
{
    // Asks the scheduler to end and kills it after ten seconds. It has to be gone before m_dir,
    // destroyed after this body, removes the folder it writes to.
    if (m_cupsd) {
        m_cupsd->terminate();
        if (!m_cupsd->waitForFinished(10000)) {
            m_cupsd->kill();
            m_cupsd->waitForFinished(5000);
        }
    }
    if (m_hadServer)
        qputenv("CUPS_SERVER", m_earlierServer);
    else
        qunsetenv("CUPS_SERVER");
}

QString PrivateCups::server() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QString PrivateCups::socketDevice(const QString &host, quint16 port)
{
    // The test printers do not close their end first, so the backend does not wait for it.
    return QStringLiteral("socket://%1:%2/?waiteof=false").arg(host).arg(port);
}

bool PrivateCups::start()
{
    const QString cupsd = program(QStringLiteral("cupsd"));
    if (cupsd.isEmpty() || program(QStringLiteral("lpadmin")).isEmpty()) {
        m_failure = QStringLiteral("cupsd and lpadmin are not installed (Debian package cups)");
        return false;
    }
    if (!m_dir.isValid() || (m_port = freePort()) == 0) {
        m_failure = QStringLiteral("no temporary folder or loopback port for the scheduler");
        return false;
    }
    const QString root = m_dir.path();
    // The scheduler runs its backends as lp when started as root: they must
    // reach the spool.
    QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                    QFileDevice::ExeGroup);
    for (const char *sub : {"conf", "spool", "cache", "state", "logs"}) {
        const QString path = root + QLatin1Char('/') + QLatin1String(sub);
        QDir().mkpath(path);
        QFile::setPermissions(path, QFileDevice::Permissions(0x7777));
    }
    const bool root_ = ::geteuid() == 0;
    QString files = QStringLiteral("ServerRoot %1/conf\nRequestRoot %1/spool\nCacheDir %1/cache\n"
                                   "StateDir %1/state\nAccessLog %1/logs/access_log\n"
                                   "ErrorLog %1/logs/error_log\nPageLog %1/logs/page_log\n"
                                   "ServerBin /usr/lib/cups\nDataDir /usr/share/cups\n"
                                   "DocumentRoot /usr/share/cups/doc-root\n")
                        .arg(root);
    // cupsd will not run its filters and backends as root.
    if (root_)
        files += QStringLiteral("User lp\nGroup lp\nSystemGroup root\n");
    // Listens on loopback alone and asks for no password, so lpadmin and cupsenable work for
    // whichever user runs the tests.
    const QString daemon =
        QStringLiteral("Listen 127.0.0.1:%1\nLogLevel info\nWebInterface No\nBrowsing No\n"
                       "DefaultAuthType None\nPreserveJobHistory Yes\n"
                       "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                       "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                       "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                       "</Policy>\n")
            .arg(m_port);
    const QString filesPath = root + QStringLiteral("/conf/cups-files.conf");
    const QString daemonPath = root + QStringLiteral("/conf/cupsd.conf");
    if (!write(filesPath, files) || !write(daemonPath, daemon)) {
        m_failure = QStringLiteral("could not write the scheduler's configuration");
        return false;
    }
    m_cupsd = std::make_unique<QProcess>();
    m_cupsd->setProgram(cupsd);
    // -f keeps cupsd in the foreground: if it went to the background, QProcess would lose the
    // process it has to stop. -s is needed because the folders are set in cups-files.conf, not in
    // cupsd.conf.
    m_cupsd->setArguments(
        {QStringLiteral("-f"), QStringLiteral("-c"), daemonPath, QStringLiteral("-s"), filesPath});
    m_cupsd->setProcessChannelMode(QProcess::MergedChannels);
    m_cupsd->setStandardOutputFile(root + QStringLiteral("/logs/cupsd.out"));
    m_cupsd->start();
    if (!m_cupsd->waitForStarted(5000)) {
        m_failure = QStringLiteral("cupsd did not start: %1").arg(m_cupsd->errorString());
        return false;
    }
    // Real time: a process starting, not a wait of the bridge's.
    QElapsedTimer waited;
    waited.start();
    // The process starts before it listens, so a start alone does not mean ready. Each round tries
    // a new connection, for ten seconds at most.
    for (;;) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(QHostAddress::LocalHost), m_port);
        if (probe.waitForConnected(200))
            break;
        if (m_cupsd->state() != QProcess::Running || waited.elapsed() > 10000) {
            // The log goes in last, so a percent sign in it is not taken for a placeholder; its
            // last 2000 characters hold the newest lines.
            m_failure = QStringLiteral("cupsd did not come up on port %1: %2")
                            .arg(m_port)
                            .arg(errorLog().right(2000));
            return false;
        }
        QThread::msleep(50);
    }
    qputenv("CUPS_SERVER", server().toUtf8());
    return true;
}

// Blocks for up to 20 seconds. A command that cannot start, times out, crashes or exits with a
// code other than 0 is logged and gives an empty string.
QString PrivateCups::run(const QString &name, const QStringList &arguments) const
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CUPS_SERVER"), server());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program(name), arguments);
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("%s %s failed: %s", qPrintable(name), qPrintable(arguments.join(u' ')),
                 process.readAll().constData());
        return {};
    }
    const QByteArray out = process.readAll();
    // A command may succeed and print nothing, so a single blank stands for that; the callers test
    // isEmpty() alone.
    return out.isEmpty() ? QStringLiteral(" ") : QString::fromUtf8(out);
}

bool PrivateCups::addRawQueue(const QString &name, const QString &device,
                              const QStringList &options)
{
    // -E after -p enables the queue and lets it accept jobs; before -p it would ask for encryption
    // instead.
    QStringList arguments = {QStringLiteral("-p"), name,   QStringLiteral("-E"),
                             QStringLiteral("-v"), device, QStringLiteral("-m"),
                             QStringLiteral("raw")};
    for (const QString &option : options)
        arguments << QStringLiteral("-o") << option;
    return !run(QStringLiteral("lpadmin"), arguments).isEmpty();
}

bool PrivateCups::removeQueue(const QString &name)
{
    return !run(QStringLiteral("lpadmin"), {QStringLiteral("-x"), name}).isEmpty();
}

// A disabled queue still accepts jobs; they wait until enable().
bool PrivateCups::disable(const QString &name)
{
    return !run(QStringLiteral("cupsdisable"), {name}).isEmpty();
}

bool PrivateCups::enable(const QString &name)
{
    return !run(QStringLiteral("cupsenable"), {name}).isEmpty();
}

QString PrivateCups::errorLog() const
{
    QFile file(m_dir.path() + QStringLiteral("/logs/error_log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace bridge::test
