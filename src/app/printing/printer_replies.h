#pragma once

#include "app_export.h"
#include "printing/printer_status.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace bridge {

// Reads what a printer sends back on a job's connection, a byte at a time,
// keeping no more than the answers asked for: real-time status bytes,
// print confirmations (process ID responses) and, skipped, the automatic
// status blocks some printers send unasked. Any other byte marks the printer
// as one that answers garbage.
class APP_EXPORT PrinterReplies
{
public:
    // The process IDs kept; older ones make room.
    static constexpr qsizetype keptIds = 8;

    void take(QByteArrayView bytes);
    // A new request goes out: what came before it is no answer to it, nor
    // what an earlier request is still owed.
    void expectAnswer();

    // The status bytes since the last request, at most four.
    [[nodiscard]] std::optional<PrinterStatus> status() const;
    [[nodiscard]] bool statusComplete() const { return m_status.size() >= escpos::statusReplySize; }
    // A byte that is nothing a printer answers arrived since the last request,
    // before its answer was whole.
    [[nodiscard]] bool garbled() const { return m_garbled; }
    // Whether the printer confirmed this process ID.
    [[nodiscard]] bool confirmed(QByteArrayView id) const;
    // Whether it confirmed any at all on this connection.
    [[nodiscard]] bool confirmedAny() const { return m_everConfirmed; }

private:
    void takeByte(quint8 byte);
    void garble();

    QByteArray m_status;
    QList<QByteArray> m_ids;
    QByteArray m_block; // a confirmation or automatic status block under way
    qsizetype m_blockSize = 0;
    bool m_garbled = false;
    bool m_everConfirmed = false;
    bool m_asked = false;
    // Status bytes earlier requests have still to get.
    qsizetype m_owed = 0;
};

} // namespace bridge
