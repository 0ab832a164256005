#pragma once

#include "app_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>

#include <optional>

namespace bridge {

// What a printer reports of itself through the ESC/POS real-time status requests.
struct PrinterStatus
{
    bool offline = false;
    bool coverOpen = false;
    bool paperOut = false;
    bool paperLow = false;
    bool error = false;
    // Paper out, cover open, offline or an error: no job byte goes out.
    [[nodiscard]] bool blocksPrinting() const { return offline || coverOpen || paperOut || error; }
    bool operator==(const PrinterStatus &) const = default;
};

namespace escpos {

// DLE EOT 1, 2, 3, 4: printer, offline cause, error cause, paper roll sensor; one byte back each.
[[nodiscard]] APP_EXPORT QByteArray statusRequest();
constexpr qsizetype statusReplySize = 4;
// The replies in the order asked (1 to 4 bytes may have arrived). None when the first byte is
// missing or is no status byte (fixed bits: bit 0 and 7 clear, bit 1 and 4 set); a later byte
// that is malformed or missing adds nothing.
[[nodiscard]] APP_EXPORT std::optional<PrinterStatus> decodeStatus(QByteArrayView reply);
// The four reply bytes a printer in `status` sends (for the fakes and the dev server).
[[nodiscard]] APP_EXPORT QByteArray statusReply(const PrinterStatus &status);
// Whether a byte can be an answer to a real-time status request.
[[nodiscard]] bool isStatusByte(quint8 byte);

// GS ( H function 48: the printer sends `id` back once it has processed
// everything before the request, that is, printed it.
[[nodiscard]] APP_EXPORT QByteArray confirmRequest(QByteArrayView id);
// The process ID response to that request (for the fakes and the dev server).
[[nodiscard]] APP_EXPORT QByteArray confirmReply(QByteArrayView id);
// The four ID bytes (0x21 to 0x7e) for a job: the server's job ids are never
// reused, so neither are these, across restarts too.
[[nodiscard]] APP_EXPORT QByteArray processIdForJob(qint64 jobId);
// An ID for what is no job (a test ticket, a status question): it begins
// with a space, which no job's does, and changes with every call and run.
[[nodiscard]] APP_EXPORT QByteArray processIdForOther(const QDateTime &now);

} // namespace escpos
} // namespace bridge
