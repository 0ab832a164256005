#pragma once

#include "app_export.h"
#include "platform/print_queues.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <QCoro/QCoroTask>

namespace bridge {

class BridgeRuntime;
class Clock;

// The Printers card's chooser of this computer's print queue for one
// printer: lists the queues as it opens, suggests the one named as the
// printer, and assigns or clears only on a click. The QML lays it out.
class APP_EXPORT QueueChooser : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(QueueChooser)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    // While listing, when the print service cannot be asked, when it lists
    // nothing, or when the printer's queue is no longer listed; else empty.
    Q_PROPERTY(QString note READ note NOTIFY changed)
    Q_PROPERTY(bool listing READ listing NOTIFY changed)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
    // One map per queue: name, detail (what the system says of it), tags
    // ("Default", "Suggested", "In use"), selected.
    Q_PROPERTY(QVariantList queues READ queueEntries NOTIFY changed)
    Q_PROPERTY(bool canAssign READ canAssign NOTIFY changed)
    Q_PROPERTY(bool canClear READ canClear NOTIFY changed)
    Q_PROPERTY(QString clearText READ clearText NOTIFY changed)

public:
    // `runtime` and `queues` outlive the chooser.
    QueueChooser(BridgeRuntime &runtime, PrintQueues &queues, QObject *parent = nullptr);
    ~QueueChooser() override;

    void setPrintQueues(PrintQueues &queues) { m_queues = &queues; }
    void setClock(Clock &clock) { m_clock = &clock; }

    // What the system says of a queue, for people: its trouble, its own
    // words, its driver and device.
    [[nodiscard]] static QString queueDetail(const PrintQueue &queue);

    [[nodiscard]] bool shown() const { return m_printerId.has_value(); }
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString note() const;
    [[nodiscard]] bool listing() const { return m_state == State::listing; }
    [[nodiscard]] bool canRetry() const { return m_state == State::failed; }
    [[nodiscard]] QVariantList queueEntries() const;
    [[nodiscard]] bool canAssign() const;
    [[nodiscard]] bool canClear() const;
    [[nodiscard]] QString clearText() const;

    // Opens for the printer and lists the queues afresh.
    Q_INVOKABLE void open(qint64 printerId);
    Q_INVOKABLE void retry();
    Q_INVOKABLE void select(const QString &queue);
    // The printer prints through the selected queue from now on.
    Q_INVOKABLE void assign();
    // The printer prints through its network address again.
    Q_INVOKABLE void clear();
    Q_INVOKABLE void close();

Q_SIGNALS:
    void changed();

private:
    enum class State { listing, listed, failed };
    struct Printer
    {
        QString name;
        QString address;
        QString queue;
    };
    [[nodiscard]] std::optional<Printer> printer() const;
    QCoro::Task<> list(int generation);
    void choose(QString queue);

    BridgeRuntime &m_runtime;
    int m_listener = -1;
    PrintQueues *m_queues;
    Clock *m_clock;
    std::optional<qint64> m_printerId;
    // Each opening and listing: an answer to an older one changes nothing.
    int m_generation = 0;
    State m_state = State::listing;
    QString m_failure;
    QList<PrintQueue> m_listed;
    std::optional<QString> m_suggested;
    QString m_selected;
};

} // namespace bridge
