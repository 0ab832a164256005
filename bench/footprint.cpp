// The real executable's footprint while idle: paired with a loopback server,
// push live. Reports resident memory with the window shown and, after the
// window is closed to the tray, hidden, and the CPU time used while idle.
// Linux (/proc). Usage: bench_footprint [IDLE_SECONDS] (default 60, spent
// once shown and once hidden); uses the display it is given (closing the
// window there as a user would), or the offscreen platform (shown only).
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

#ifdef BRIDGE_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>

using namespace bridge;

namespace {

// A resident-memory field of /proc/PID/status in MB: VmRSS (all), RssAnon
// (heap, stacks and other private memory) or RssFile (mapped libraries and
// fonts).
double residentMb(qint64 pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return double(line.mid(field.size() + 1).trimmed().split(' ').first().toLong()) /
                   1024.0;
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

#ifdef BRIDGE_HAVE_XCB
// The display as the bench needs it: a system tray for the bridge to live
// in (Xvfb has none, and without one closing the window only minimises it),
// and a way to press the window's close button.
class Display
{
public:
    Display() : m_connection(xcb_connect(nullptr, &m_screen))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < m_screen; ++i)
            xcb_screen_next(&screens);
        m_root = screens.data->root;
        claimTray(*screens.data);
    }
    ~Display() { xcb_disconnect(m_connection); }
    Display(const Display &) = delete;
    Display &operator=(const Display &) = delete;

    // Asks the shown top-level window with this title to close, as a window
    // manager does for the close button. False when no such window is shown.
    bool requestClose(const QByteArray &title)
    {
        bool sent = false;
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        const int count = tree ? xcb_query_tree_children_length(tree) : 0;
        const xcb_window_t *children = tree ? xcb_query_tree_children(tree) : nullptr;
        for (int i = 0; i < count && !sent; ++i) {
            if (isViewable(children[i]) && name(children[i]) == title) {
                clientMessage(children[i], children[i], atom("WM_PROTOCOLS"),
                              {atom("WM_DELETE_WINDOW"), XCB_CURRENT_TIME});
                sent = true;
            }
        }
        free(tree);
        xcb_flush(m_connection);
        return sent;
    }

private:
    void claimTray(const xcb_screen_t &screen)
    {
        const xcb_window_t owner = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, owner, screen.root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t selection =
            atom(QByteArray("_NET_SYSTEM_TRAY_S") + QByteArray::number(m_screen));
        xcb_set_selection_owner(m_connection, owner, selection, XCB_CURRENT_TIME);
        clientMessage(screen.root, screen.root, atom("MANAGER"),
                      {XCB_CURRENT_TIME, selection, owner});
        xcb_flush(m_connection);
    }

    xcb_atom_t atom(const QByteArray &name)
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(name.size()), name.constData()),
            nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    }

    bool isViewable(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        return viewable;
    }

    QByteArray name(xcb_window_t window)
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256),
            nullptr);
        const QByteArray value =
            reply ? QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply))
                  : QByteArray();
        free(reply);
        return value;
    }

    void clientMessage(xcb_window_t destination, xcb_window_t window, xcb_atom_t type,
                       std::initializer_list<uint32_t> data)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        std::copy(data.begin(), data.end(), event.data.data32);
        xcb_send_event(m_connection, 0, destination, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    }

    int m_screen = 0;
    xcb_connection_t *m_connection;
    xcb_window_t m_root = 0;
};
#else
class Display
{
public:
    bool requestClose(const QByteArray &) { return false; }
};
#endif

struct Reading
{
    double rssMb = 0;
    double anonMb = 0;
    double fileMb = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
};

// Idles for the given time and reads memory at its end and CPU over it.
Reading idleAndRead(qint64 pid, int seconds)
{
    const double cpuBefore = cpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    while (wall.elapsed() < seconds * 1000LL)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    return {residentMb(pid, "VmRSS"), residentMb(pid, "RssAnon"), residentMb(pid, "RssFile"),
            cpuSeconds(pid) - cpuBefore, double(wall.elapsed()) / 1000.0};
}

void report(const char *what, const Reading &reading)
{
    std::printf("%-26s resident %.1f MB (private %.1f, mapped files %.1f); "
                "CPU %.3f s in %.1f s = %.3f %% of one core\n",
                what, reading.rssMb, reading.anonMb, reading.fileMb, reading.cpuSeconds,
                reading.wallSeconds, 100.0 * reading.cpuSeconds / reading.wallSeconds);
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

    // Before the bridge starts, so it finds the tray.
    std::optional<Display> screen;
    if (qEnvironmentVariableIsSet("DISPLAY"))
        screen.emplace();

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
    const qint64 pid = bridge.processId();
    const bool display = env.contains("DISPLAY");
    idleAndRead(pid, 3); // start-up settles
    std::printf("idle %d s with push live (%s)\n", idleSeconds, display ? "display" : "offscreen");
    report("window shown", idleAndRead(pid, idleSeconds));
    if (display && screen->requestClose("Quorvelin Bridge")) {
        idleAndRead(pid, 3); // the window goes to the tray
        report("window hidden (tray only)", idleAndRead(pid, idleSeconds));
    } else {
        std::printf("window hidden: not measured (no window to close)\n");
    }

    bridge.terminate();
    bridge.waitForFinished(20000);
    return 0;
}
