/*
 * Turns the state of the engine, the update service and the background daemon into the strings,
 * levels and lists the console's QML binds to, and passes the console's controls on to the
 * functions in Actions. Most getters compute their answer on each call, and one changed signal,
 * raised when any of those three sources changes, tells QML to read them all again. Quitting and
 * unpairing take two steps: a request only emits a signal, and the answer method acts once the
 * person agreed. Work that has to wait runs as a coroutine holding a QPointer to the screen,
 * because the screen may be destroyed before the wait ends.
 */
#include "screens/console_screen.h"

#include "platform/clock.h"
#include "platform/debug_log.h"
#include "async/detached.h"
#include "platform/log_file.h"
#include "platform/open_folder.h"
#include "engine/bridge_runtime.h"
#include "pairing/settings_store.h"
#include "screens/printer_finder.h"
#include "desktop/shown_status.h"
#include "desktop/update_service.h"
#include "screens/diagnostics.h"

#include <QClipboard>
#include <QGuiApplication>

#include <QDir>
#include <QPointer>
#include <QVariantMap>

#include <algorithm>

namespace bridge {

namespace {

// The update rows of the health list.
QList<ServiceHealth> updateHealth(const UpdateService &updates)
{
    switch (updates.state()) {
    case UpdateState::available:
        return {{QStringLiteral("Update"), HealthLevel::warning,
                 QStringLiteral("Version ") + updates.availableVersion().value_or(QString()) +
                     QStringLiteral(" is available.")}};
    case UpdateState::downloading:
        return {{QStringLiteral("Update"), HealthLevel::good,
                 QStringLiteral("Downloading in the background. Printing is unaffected.")}};
    case UpdateState::readyToInstall:
        return {{QStringLiteral("Update"), HealthLevel::good,
                 QStringLiteral("Downloaded. It will install by itself once printing is idle.")}};
    // These two states add no row, so the health list mentions updates only when one is offered,
    // on its way or waiting to install.
    case UpdateState::unknown:
    case UpdateState::upToDate:
        break;
    }
    return {};
}

} // namespace

// The runtime, the update service and the daemon are held by reference and must outlive the
// screen, whose destructor still calls the runtime and the daemon. The finder and the chooser are
// children, so QObject deletes them after this class's own members are gone.
ConsoleScreen::ConsoleScreen(BridgeRuntime &runtime, UpdateService &updates, Daemon &daemon,
                             Actions actions, QObject *parent)
    : QObject(parent), m_runtime(runtime), m_updates(updates), m_daemon(daemon),
      m_actions(std::move(actions)), m_clock(&Clock::system()),
      m_finder(new PrinterFinder(runtime, this)),
      m_chooser(new QueueChooser(runtime, PrintQueues::system(), this))
{
    // The callback holds a bare this, so the id is kept for the destructor to take the listener
    // out again.
    m_listener = m_runtime.addListener([this] { Q_EMIT changed(); });
    connect(&m_updates, &UpdateService::changed, this, &ConsoleScreen::changed);
    // Keep Running switched from the tray changes the guarantees shown here.
    m_daemon.setOnGuaranteesChanged([this] { Q_EMIT changed(); });
}

ConsoleScreen::~ConsoleScreen()
{
    m_runtime.removeListener(m_listener);
    // An empty function replaces the callback that captured this; otherwise a later change of the
    // guarantees would call into a destroyed screen. The connection to the update service needs no
    // such step, as QObject cuts it.
    m_daemon.setOnGuaranteesChanged({});
}

QString ConsoleScreen::title() const
{
    return QStringLiteral("Bridge — ") + shownStatusLine(m_runtime, m_clock->now());
}

bool ConsoleScreen::connected() const
{
    return m_runtime.session().has_value();
}

QString ConsoleScreen::headerLevel() const
{
    // The tray's rule: marked whenever nothing prints, whatever the reason;
    // red when only a new pairing helps. A paired device the engine has not
    // reached the server for yet only waits.
    const BridgeStatus status = m_runtime.status();
    // Refusal is tested first, so a device that is both refused and offline shows "down" and not
    // "warning".
    if (m_runtime.isRefused())
        return levelName(HealthLevel::down);
    if (status == BridgeStatus::notPaired || status == BridgeStatus::stopped ||
        status == BridgeStatus::offline || status == BridgeStatus::serverTrouble ||
        shownAttention(m_runtime, m_clock->now()))
        return levelName(HealthLevel::warning);
    return levelName(HealthLevel::good);
}

QString ConsoleScreen::deviceLevel() const
{
    // Refusal wins over a session here too: a refused device that still has one shows "down".
    if (m_runtime.isRefused())
        return levelName(HealthLevel::down);
    return connected() ? levelName(HealthLevel::good) : QStringLiteral("unknown");
}

bool ConsoleScreen::connecting() const
{
    // A refusal rules this out even while the status is starting, so a refused device without a
    // session is titled "Not connected" and not "Connecting…".
    return !connected() && !m_runtime.isRefused() && m_runtime.status() == BridgeStatus::starting;
}

QString ConsoleScreen::headerTitle() const
{
    // The session comes before the refusal here, the reverse of headerDetail: a refused device
    // that still has a session keeps its name as the title while the detail says to unpair it.
    if (connected())
        return m_runtime.session()->deviceName;
    // "Not connected" only once the server did not answer.
    return connecting() ? QStringLiteral("Connecting…") : QStringLiteral("Not connected");
}

QString ConsoleScreen::headerDetail() const
{
    if (m_runtime.isRefused())
        return QStringLiteral("The server no longer accepts this device. Unpair it, then pair it "
                              "again with a new code from the web app.");
    if (connecting())
        return QStringLiteral("Reaching the server. Tickets print as soon as it answers.");
    if (!connected())
        return QStringLiteral("This device is paired but has not reached the server yet. Check "
                              "the network, or unpair to start over.");
    // Reached only with a session, since the test above returns without one; moving this line up
    // would dereference an empty optional.
    return m_runtime.session()->profileName + QStringLiteral(" · ") + m_runtime.session()->userName;
}

QString ConsoleScreen::batteryWarning() const
{
    return batteryWarningFor().value_or(QString());
}

QVariantList ConsoleScreen::health() const
{
    QVariantList rows;
    // The engine's rows come first, followed by at most one row for updates.
    for (const ServiceHealth &row : m_runtime.health() + updateHealth(m_updates)) {
        rows.append(QVariantMap{{QStringLiteral("title"), row.title},
                                {QStringLiteral("level"), levelName(row.level)},
                                {QStringLiteral("detail"), row.detail}});
    }
    return rows;
}

QVariantList ConsoleScreen::capabilities() const
{
    struct Known
    {
        QString key, title, description;
    };
    static const QList<Known> known{{QStringLiteral("print_relay"), QStringLiteral("Printing"),
                                     QStringLiteral("Sends tickets to printers on this network.")},
                                    {QStringLiteral("background"),
                                     QStringLiteral("Runs in background"),
                                     QStringLiteral("Keeps working while the app is closed.")}};
    // Without a session the list is empty, so both rows still appear, marked as not available.
    // With a session that holds only "print_relay", Printing is available and Runs in background
    // is not; a key that is not in the known list gets no row.
    const QStringList have = connected() ? m_runtime.session()->capabilities : QStringList();
    QVariantList lines;
    for (const Known &k : known) {
        lines.append(QVariantMap{{QStringLiteral("title"), k.title},
                                 {QStringLiteral("description"), k.description},
                                 {QStringLiteral("available"), have.contains(k.key)}});
    }
    return lines;
}

QVariantList ConsoleScreen::guarantees() const
{
    // Taken once, so the four rows describe the same moment.
    const DaemonGuarantees g = m_daemon.guarantees();
    const auto line = [](const QString &label, bool ok) {
        return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("ok"), ok}};
    };
    return {line(QStringLiteral("Starts with the app"), g.startsWithApp),
            line(QStringLiteral("Keeps printing when the window is closed"), g.survivesWindowClose),
            line(QStringLiteral("Starts by itself at login"), g.startsAtLogin),
            line(QStringLiteral("Comes back after a crash"), g.restartsAfterCrash)};
}

QString ConsoleScreen::guaranteeNote() const
{
    return m_daemon.guarantees().note;
}

QStringList ConsoleScreen::logLines() const
{
    // A log of 12 lines is returned whole; of 100 lines, the first 40 are.
    return m_runtime.log().mid(0, shownLogLines);
}

bool ConsoleScreen::running() const
{
    return m_runtime.isRunning();
}

void ConsoleScreen::refresh()
{
    if (!m_actions.refresh)
        return;
    // Set and announced before the work starts, so the console can show the check as under way.
    m_refreshing = true;
    Q_EMIT changed();
    // The pointer and the function are parameters, not captures: a coroutine keeps its parameters
    // until it ends, while captures would go with the temporary lambda. The copied function also
    // stays usable if the screen and its Actions are destroyed during the wait.
    startDetached(
        [](QPointer<ConsoleScreen> self, std::function<QCoro::Task<>()> refresh) -> QCoro::Task<> {
            auto refreshing = refresh();
            co_await std::move(refreshing);
            if (self) {
                self->m_refreshing = false;
                Q_EMIT self->changed();
            }
        }(this, m_actions.refresh),
        QStringLiteral("[bridge] check again"));
}

// Each choice is in the activity log, so that a stop chosen is told apart
// from one that happened.
void ConsoleScreen::start()
{
    if (!m_actions.start)
        return;
    m_runtime.note(QStringLiteral("Started from the console."));
    m_actions.start();
}

void ConsoleScreen::stop()
{
    if (!m_actions.stop)
        return;
    m_runtime.note(QStringLiteral("Stopped from the console."));
    m_actions.stop();
}

void ConsoleScreen::requestUnpair()
{
    Q_EMIT unpairConfirmationRequested();
}

void ConsoleScreen::answerUnpair(bool unpair)
{
    if (unpair && m_actions.unpair)
        m_actions.unpair();
}

// Start and stop act at once, while quit only asks for confirmation. An entry that does not fit
// the running state, such as "start" while running, matches no later branch and does nothing, as
// does an unknown value.
void ConsoleScreen::chooseMenu(const QString &value)
{
    // A disabled entry cannot be chosen.
    if (value == QLatin1String("start") && !running())
        start();
    else if (value == QLatin1String("stop") && running())
        stop();
    else if (value == QLatin1String("quit"))
        requestQuit();
    else if (value == QLatin1String("logs"))
        openLogFolder();
    else if (value == QLatin1String("diagnostics"))
        copyDiagnostics();
}

void ConsoleScreen::copyDiagnostics()
{
    startDetached(copyDiagnosticsNow(), QStringLiteral("[bridge] copy diagnostics"));
}

void ConsoleScreen::setClipboardSink(ClipboardSink sink)
{
    // Copied here before the finder takes the original; in the other order this screen would keep
    // a moved-from function.
    m_clipboard = sink;
    m_finder->setClipboardSink(std::move(sink));
}

QCoro::Task<> ConsoleScreen::copyDiagnosticsNow()
{
    QPointer<ConsoleScreen> self(this);
    const QString serverUrl = co_await SettingsStore::serverUrl();
    // Reading the address may suspend, and m_runtime is a member, so nothing of the screen is
    // touched until it is known to exist. The report is built after the wait and shows the engine
    // as it is then.
    if (!self)
        co_return;
    const QString report = diagnosticsReport(m_runtime, DiagnosticsContext::current(serverUrl));
    if (m_clipboard)
        m_clipboard(report);
    else if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(report);
    // The activity log is where the console confirms what a person did.
    m_runtime.note(QStringLiteral("Diagnostics copied — paste them into your message to support."));
}

QString ConsoleScreen::logFolder() const
{
    return QDir::toNativeSeparators(LogFile::defaultFolder());
}

void ConsoleScreen::openLogFolder()
{
    const QString folder = LogFile::defaultFolder();
    const bool opened = m_openFolder ? m_openFolder(folder) : bridge::openFolder(folder);
    if (opened)
        return;
    debugLog(QStringLiteral("[bridge] the log folder %1 did not open: the desktop has no file "
                            "manager that took it; the console shows the path")
                 .arg(folder));
    // A signal and not a return value, because the QML that started this through chooseMenu gets
    // no result back.
    Q_EMIT logFolderNotOpened();
}

void ConsoleScreen::requestQuit()
{
    Q_EMIT quitConfirmationRequested();
}

void ConsoleScreen::answerQuit(bool quit)
{
    if (!quit || !m_actions.quit)
        return;
    // Noted before the action runs, as nothing here can count on running after a quit.
    m_runtime.note(QStringLiteral("Quit from the console."));
    m_actions.quit();
}

void ConsoleScreen::flipDockIcon(bool visible)
{
    startDetached(setDockIconVisible(visible), QStringLiteral("[bridge] taskbar switch"));
}

QString ConsoleScreen::actionText(const QString &title, const QString &detail) const
{
    // The bold tags are the only markup added; angle brackets and ampersands in either text are
    // escaped and show as typed.
    return QStringLiteral("<b>") + title.toHtmlEscaped() + QStringLiteral("</b> — ") +
           detail.toHtmlEscaped();
}

QCoro::Task<> ConsoleScreen::readDockIconVisible()
{
    QPointer<ConsoleScreen> self(this);
    const bool visible = co_await SettingsStore::showInDock();
    if (!self)
        co_return;
    // The first read also makes dockIconKnown true; until then dockIconVisible answers true by
    // default.
    m_dockIconVisible = visible;
    Q_EMIT changed();
}

QCoro::Task<> ConsoleScreen::setDockIconVisible(bool visible)
{
    QPointer<ConsoleScreen> self(this);
    m_dockIconVisible = visible;
    Q_EMIT changed(); // the switch moves before anything is stored
    if (m_actions.setDockIconVisible) {
        auto storing = m_actions.setDockIconVisible(visible);
        co_await std::move(storing);
    }
    // Reads the setting back, so the switch ends on what is stored and not on what was asked. If
    // the switch is turned off but the stored value is still true, it moves back on.
    if (self)
        co_await readDockIconVisible();
}

} // namespace bridge
