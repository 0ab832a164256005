// The real executable's footprint while idle: paired with a loopback server,
// push live, window shown. Reports resident memory and the CPU time used
// over the idle period. Linux (/proc). Usage: bench_footprint [IDLE_SECONDS]
// (default 60); uses the display it is given, or the offscreen platform.
#include "loopback_backend.h"
#include "pending.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <cstdio>

using namespace bridge;

namespace {

// Resident memory in kB.
long residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// User plus system CPU time in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(fields.value(11).toLongLong() + fields.value(12).toLongLong());
    return ticks / double(sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int idleSeconds = argc > 1 ? QByteArray(argv[1]).toInt() : 60;
    const QString token = QStringLiteral("footprint-token");
    test::LoopbackBackend backend(token);

    QTemporaryDir home;
    if (!backend.writePairing(home.filePath("config"), token))
        return 1;

    QProcess bridge;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    if (!env.contains("DISPLAY"))
        env.insert("QT_QPA_PLATFORM", "offscreen");
    bridge.setProcessEnvironment(env);
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bridge.start(QStringLiteral(BRIDGE_EXECUTABLE), {});
    if (!bridge.waitForStarted(10000))
        return 1;
    try {
        test::spinUntil([&] { return !backend.push.subscribed().isEmpty(); },
                        std::chrono::seconds(30));
    } catch (const std::exception &) {
        std::fprintf(stderr, "the bridge did not connect push\n");
        return 1;
    }
    // Idle: the push server keeps answering pings; nothing is printed.
    const auto idle = [](int seconds) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < seconds * 1000LL)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            100);
    };
    idle(3); // start-up settles
    const qint64 pid = bridge.processId();
    const double cpuBefore = cpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    idle(idleSeconds);
    const double cpuUsed = cpuSeconds(pid) - cpuBefore;
    const double seconds = double(wall.elapsed()) / 1000.0;
    const long rss = residentKb(pid);

    std::printf("idle %d s with push live, window shown (%s)\n", idleSeconds,
                env.contains("DISPLAY") ? "display" : "offscreen");
    std::printf("resident memory      %.1f MB\n", double(rss) / 1024.0);
    std::printf("CPU while idle       %.3f s in %.1f s = %.3f %% of one core\n", cpuUsed, seconds,
                100.0 * cpuUsed / seconds);

    bridge.terminate();
    bridge.waitForFinished(20000);
    return 0;
}
