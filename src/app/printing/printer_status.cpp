#include "printing/printer_status.h"

#include <QDateTime>

#include <algorithm>

namespace bridge::escpos {

namespace {

// Every status byte has bit 1 and 4 set and bit 0 and 7 clear; anything else
// is not an answer to our request (a printer's own chatter, say).
constexpr quint8 fixedMask = 0x93;
constexpr quint8 fixedBits = 0x12;

// DLE EOT 1: printer status.
constexpr quint8 printerOffline = 0x08;
// DLE EOT 2: offline cause.
constexpr quint8 causeCoverOpen = 0x04;
constexpr quint8 causePaperEnd = 0x20;
constexpr quint8 causeError = 0x40;
// DLE EOT 3: error cause. Recoverable (a jam), autocutter, unrecoverable, and
// auto-recoverable (an overheated head): each one stops the printing.
constexpr quint8 errorRecoverable = 0x04;
constexpr quint8 errorAutocutter = 0x08;
constexpr quint8 errorUnrecoverable = 0x20;
constexpr quint8 errorAutoRecoverable = 0x40;
constexpr quint8 anyError =
    errorRecoverable | errorAutocutter | errorUnrecoverable | errorAutoRecoverable;
// DLE EOT 4: paper roll sensor; each condition is reported on two bits.
constexpr quint8 paperNearEnd = 0x0c;
constexpr quint8 paperEnd = 0x60;

} // namespace

bool isStatusByte(quint8 byte)
{
    return (byte & fixedMask) == fixedBits;
}

QByteArray confirmRequest(QByteArrayView id)
{
    return QByteArray("\x1d\x28\x48\x06\x00\x30\x30", 7) + id.toByteArray();
}

QByteArray confirmReply(QByteArrayView id)
{
    return QByteArray("\x37\x22", 2) + id.toByteArray() + QByteArray(1, '\0');
}

QByteArray processIdForJob(qint64 jobId)
{
    constexpr qint64 digits = 0x7e - 0x21 + 1;
    quint64 rest = quint64(jobId) % quint64(digits * digits * digits * digits);
    QByteArray id(4, Qt::Uninitialized);
    for (qsizetype at = 3; at >= 0; --at) {
        id[at] = char(0x21 + rest % digits);
        rest /= digits;
    }
    return id;
}

QByteArray processIdForOther(const QDateTime &now)
{
    // Seconds since the epoch, or one more than the last: never twice within
    // a run, and one run's are behind the next one's for days.
    constexpr qint64 digits = 0x7e - 0x20 + 1;
    static qint64 last = 0;
    last = std::max(last + 1, now.toSecsSinceEpoch());
    quint64 rest = quint64(last) % quint64(digits * digits * digits);
    QByteArray id(4, ' ');
    for (qsizetype at = 3; at >= 1; --at) {
        id[at] = char(0x20 + rest % digits);
        rest /= digits;
    }
    return id;
}

QByteArray statusRequest()
{
    static const QByteArray request("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12);
    return request;
}

std::optional<PrinterStatus> decodeStatus(QByteArrayView reply)
{
    // A byte out of place means those after it are out of step too.
    qsizetype valid = 0;
    while (valid < std::min(reply.size(), statusReplySize) && isStatusByte(quint8(reply[valid])))
        ++valid;
    if (valid == 0)
        return std::nullopt;
    PrinterStatus status;
    status.offline = quint8(reply[0]) & printerOffline;
    if (valid > 1) {
        const auto cause = quint8(reply[1]);
        status.coverOpen = cause & causeCoverOpen;
        status.paperOut = cause & causePaperEnd;
        status.error = cause & causeError;
    }
    if (valid > 2)
        status.error = status.error || (quint8(reply[2]) & anyError);
    if (valid > 3) {
        const auto paper = quint8(reply[3]);
        status.paperLow = paper & paperNearEnd;
        status.paperOut = status.paperOut || (paper & paperEnd);
    }
    return status;
}

QByteArray statusReply(const PrinterStatus &status)
{
    const auto byte = [](int bits) { return char(fixedBits | bits); };
    QByteArray reply;
    reply.append(byte(status.offline ? printerOffline : 0));
    reply.append(byte((status.coverOpen ? causeCoverOpen : 0) |
                      (status.paperOut ? causePaperEnd : 0) | (status.error ? causeError : 0)));
    reply.append(byte(status.error ? errorRecoverable : 0));
    reply.append(byte((status.paperLow ? paperNearEnd : 0) | (status.paperOut ? paperEnd : 0)));
    return reply;
}

} // namespace bridge::escpos
