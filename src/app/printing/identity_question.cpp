/*
 * Identifies a printer over a short connection in two steps: a status question, then, only if a
 * status byte came back, the identity request. The conversation's reader collects replies in one
 * buffer that both waits examine. A failed connection or write ends in no identity instead of an
 * exception.
 */
#include "printing/identity_question.h"

#include "platform/clock.h"
#include "platform/raw_connection.h"
#include "printing/printer_conversation.h"
#include "printing/printer_service.h"
#include "printing/printer_status.h"

#include <algorithm>

namespace bridge {

QCoro::Task<std::optional<PrinterIdentity>> askIdentity(Clock &clock, QString host, quint16 port,
                                                        std::chrono::milliseconds connectTimeout,
                                                        DialRule dialable)
{
    std::unique_ptr<QTcpSocket> socket;
    try {
        socket = co_await connectTcp(clock, host, port, std::nullopt, connectTimeout,
                                     std::move(dialable));
    } catch (const TcpConnectError &) {
        co_return std::nullopt;
    }
    // Sends the tiny questions at once instead of letting TCP hold them back to fill a packet.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    std::unique_ptr<RawConnection> connection = RawConnection::adopt(*socket);
    if (!connection)
        co_return std::nullopt;

    QByteArray heard;
    bool tooMuch = false;
    // Declared after what its reader fills, so its last read still has somewhere to go.
    auto talk = std::make_unique<PrinterConversation>(
        clock, std::move(connection),
        LanPrinterService::statusDeadline + identityAnswerWait + LanPrinterService::closeWait);
    talk->setReader([&heard, &tooMuch](QByteArrayView bytes) {
        // With room for 10 bytes, a chunk of 12 sets tooMuch and only its first 10 are kept. The
        // flag is never reset, so a flood during the status step also rules out an identity.
        const qsizetype room = escpos::identityReplyLimit - heard.size();
        tooMuch = tooMuch || bytes.size() > room;
        heard += bytes.first(std::min(bytes.size(), std::max<qsizetype>(room, 0)));
    });

    std::optional<PrinterIdentity> identity;
    try {
        const QByteArray statusQuestion("\x10\x04\x01", 3); // DLE EOT 1
        co_await talk->write(statusQuestion);
        const std::function<bool()> gaveState = [&heard] {
            return std::any_of(heard.cbegin(), heard.cend(),
                               [](char byte) { return escpos::isStatusByte(quint8(byte)); });
        };
        if (co_await talk->waitUntil(gaveState, LanPrinterService::statusDeadline)) {
            // The status bytes would otherwise stand at the front of the identity reply and spoil
            // its reading.
            heard.clear();
            co_await talk->write(escpos::identityRequest());
            const std::function<bool()> answered = [&heard, &tooMuch] {
                const escpos::IdentityReading reading = escpos::readIdentity(heard);
                return tooMuch || reading.whole || reading.garbled;
            };
            // The outcome is ignored on purpose: after a timeout or a close, readIdentity still
            // judges whatever arrived.
            co_await talk->waitUntil(answered, identityAnswerWait);
            if (!tooMuch)
                identity = escpos::readIdentity(heard).identity;
        }
    } catch (const PrinterWriteError &) {
        co_return std::nullopt;
    }
    // Closes in order, even after silence; how the close ends does not change the answer.
    co_await talk->finish(LanPrinterService::closeWait);
    co_return identity;
}

} // namespace bridge
