#pragma once

#include "app_export.h"
#include "screens/printer_finder.h"
#include "desktop/daemon.h"
#include "engine/bridge_runtime.h"
#include "screens/queue_chooser.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace bridge {

class Clock;
class ClockTimer;
class UpdateService;
struct PrinterRow;

// The console's inputs, read afresh from the engine and the update service
// on every change of either, and its actions. The QML lays them out.
class APP_EXPORT ConsoleScreen : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    // "good", "warning" or "down", as the health rows and the tray's badge.
    Q_PROPERTY(QString headerLevel READ headerLevel NOTIFY changed)
    // The device card's mark: "good", "down" once the server refused the
    // pairing, "unknown" before the server answered.
    Q_PROPERTY(QString deviceLevel READ deviceLevel NOTIFY changed)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY changed)
    Q_PROPERTY(QString headerDetail READ headerDetail NOTIFY changed)
    Q_PROPERTY(QString batteryWarning READ batteryWarning NOTIFY changed)
    Q_PROPERTY(QVariantList health READ health NOTIFY changed)
    // One map per printer, as printerEntry makes it.
    Q_PROPERTY(QVariantList printers READ printers NOTIFY changed)
    // Said in the card instead of printers when there are none.
    Q_PROPERTY(QString printersNote READ printersNote NOTIFY changed)
    // "Find printers on this network", on the Printers card.
    Q_PROPERTY(bridge::PrinterFinder *finder READ finder CONSTANT)
    // The tickets that did not print, newest first, each {jobId, text}, on
    // the card until someone dismisses them.
    Q_PROPERTY(QVariantList unprintedTickets READ unprintedTickets NOTIFY changed)
    Q_PROPERTY(QVariantList capabilities READ capabilities NOTIFY changed)
    Q_PROPERTY(QVariantList guarantees READ guarantees NOTIFY changed)
    Q_PROPERTY(QString guaranteeNote READ guaranteeNote NOTIFY changed)
    Q_PROPERTY(QStringList logLines READ logLines NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool dockIconKnown READ dockIconKnown NOTIFY changed)
    Q_PROPERTY(bool dockIconVisible READ dockIconVisible NOTIFY changed)
    Q_PROPERTY(QString dockIconLabel READ dockIconLabel CONSTANT)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QString logFolder READ logFolder CONSTANT)
    // Chooses this computer's print queue for one printer of the card.
    Q_PROPERTY(bridge::QueueChooser *queueChooser READ queueChooser CONSTANT)

public:
    static constexpr qsizetype shownLogLines = 40;

    // What the console's controls do.
    struct Actions
    {
        std::function<QCoro::Task<>()> refresh;
        std::function<void()> start;
        std::function<void()> stop;
        std::function<void()> quit;
        std::function<void()> unpair;
        std::function<QCoro::Task<>(bool visible)> setDockIconVisible;
    };
    // Opens a folder, saying whether anything did.
    using FolderOpener = std::function<bool(const QString &folder)>;
    // Puts text on the clipboard.
    using ClipboardSink = std::function<void(const QString &text)>;

    ConsoleScreen(BridgeRuntime &runtime, UpdateService &updates, Daemon &daemon, Actions actions,
                  QObject *parent = nullptr);
    ~ConsoleScreen() override;

    // The desktop's file manager unless set.
    void setFolderOpener(FolderOpener opener) { m_openFolder = std::move(opener); }
    // The system clipboard unless set.
    // The printer finder's copies go there too.
    void setClipboardSink(ClipboardSink sink);
    // Tells today's prints from older ones; the wall clock unless set.
    void setClock(Clock &clock);
    // The queues the chooser lists; the system's unless set.
    void setPrintQueues(PrintQueues &queues) { m_chooser->setPrintQueues(queues); }

    // A test ticket's result, on its printer's row for a while.
    struct TestResult
    {
        bool printed = false;
        QString text; // "Test ticket printed at 19:34", or why it did not
    };
    static constexpr std::chrono::milliseconds testResultShownFor{std::chrono::minutes(5)};

    // A printer as its row shows it: id, name, detail (its address and when
    // it last printed), state, level ("good", "warning" or "down"), note
    // (what "Ready" means for it: "no paper sensor", "confirms printing" or
    // empty), waiting (the tickets that wait for it, or empty), following
    // (where it answers now that it moved, or why it is not followed), testing (its
    // test ticket is on its way), test and testLevel (the last test's result
    // and "good" or "down"), hint (why it cannot print: its queue's trouble,
    // or no address to print to) and queueAction (the chooser's button).
    [[nodiscard]] static QVariantMap printerEntry(const PrinterRow &printer, const QDateTime &now,
                                                  bool testing = false,
                                                  const std::optional<TestResult> &test = {});

    [[nodiscard]] QString title() const;
    [[nodiscard]] bool connected() const;
    [[nodiscard]] QString headerLevel() const;
    [[nodiscard]] QString deviceLevel() const;
    [[nodiscard]] QString headerTitle() const;
    [[nodiscard]] QString headerDetail() const;
    [[nodiscard]] QString batteryWarning() const;
    [[nodiscard]] QVariantList health() const;
    [[nodiscard]] QVariantList printers() const;
    [[nodiscard]] QString printersNote() const;
    [[nodiscard]] PrinterFinder *finder() const { return m_finder; }
    [[nodiscard]] QVariantList unprintedTickets() const;
    [[nodiscard]] QVariantList capabilities() const;
    [[nodiscard]] QVariantList guarantees() const;
    [[nodiscard]] QString guaranteeNote() const;
    [[nodiscard]] QStringList logLines() const;
    [[nodiscard]] bool running() const;
    [[nodiscard]] bool dockIconKnown() const { return m_dockIconVisible.has_value(); }
    [[nodiscard]] bool dockIconVisible() const { return m_dockIconVisible.value_or(true); }
    [[nodiscard]] QString dockIconLabel() const { return QStringLiteral("Show in the taskbar"); }
    [[nodiscard]] bool refreshing() const { return m_refreshing; }
    [[nodiscard]] QString logFolder() const;
    [[nodiscard]] QueueChooser *queueChooser() const { return m_chooser; }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    // Opens the unpair confirmation; the answer comes to answerUnpair.
    Q_INVOKABLE void requestUnpair();
    Q_INVOKABLE void answerUnpair(bool unpair);
    // "start", "stop", "logs", "diagnostics" or "quit" from the title bar's menu.
    Q_INVOKABLE void chooseMenu(const QString &value);
    // Puts the diagnostics report on the clipboard for a support person.
    Q_INVOKABLE void copyDiagnostics();
    // Opens the quit confirmation; the answer comes to answerQuit.
    Q_INVOKABLE void requestQuit();
    Q_INVOKABLE void answerQuit(bool quit);
    Q_INVOKABLE void flipDockIcon(bool visible);
    // Sends the printer a short test ticket straight from here; its row's
    // button waits until the engine is done with it.
    Q_INVOKABLE void printTest(qint64 printerId);
    // Opens the chooser of this computer's print queue for the printer.
    Q_INVOKABLE void chooseQueue(qint64 printerId);
    // Someone has seen to the ticket: its row goes.
    Q_INVOKABLE void dismissUnprinted(qint64 jobId);
    // A row of "This device" as styled text: the title in bold, then what it
    // does, each escaped.
    Q_INVOKABLE QString actionText(const QString &title, const QString &detail) const;

    QCoro::Task<> readDockIconVisible();
    QCoro::Task<> setDockIconVisible(bool visible);

Q_SIGNALS:
    void changed();
    void quitConfirmationRequested();
    void unpairConfirmationRequested();
    // Nothing opened the log folder: the screen shows where it is.
    void logFolderNotOpened();

private:
    struct Tested
    {
        TestResult result;
        std::unique_ptr<ClockTimer> expiry;
    };
    // The engine reached the server yet not once since it started.
    [[nodiscard]] bool connecting() const;
    // Where the printer's tickets go, for its row: its queue or its address.
    [[nodiscard]] static QString placeOf(const PrinterRow &printer);
    // The row's queue fields, and its state where its queue or the lack of
    // an address stops it printing.
    static void addQueueFields(QVariantMap &entry, const PrinterRow &printer);
    void showTestResult(qint64 printerId, const BridgeRuntime::TestOutcome &outcome);
    void openLogFolder();
    QCoro::Task<> copyDiagnosticsNow();

    BridgeRuntime &m_runtime;
    UpdateService &m_updates;
    Daemon &m_daemon;
    Actions m_actions;
    FolderOpener m_openFolder;
    ClipboardSink m_clipboard;
    Clock *m_clock;
    int m_listener = -1;
    QSet<qint64> m_testing;
    std::map<qint64, Tested> m_tested;
    std::optional<bool> m_dockIconVisible;
    bool m_refreshing = false;
    PrinterFinder *m_finder; // a child
    QueueChooser *m_chooser;
};

} // namespace bridge
