#include "printing/test_ticket.h"

namespace bridge {

namespace {
// Printers start in a Latin code page; anything else would print as noise.
QByteArray printable(const QString &text)
{
    QByteArray bytes;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        bytes.append(unit >= 0x20 && unit < 0x7f ? char(unit) : '?');
    }
    return bytes;
}
} // namespace

QByteArray testTicket(const QString &printerName, const QString &address, const QDateTime &at)
{
    QByteArray ticket;
    ticket += "\x1b\x40";     // ESC @: start clean
    ticket += "\x1b\x61\x01"; // ESC a 1: centred
    ticket += "\x1b\x45\x01"; // ESC E 1: bold
    ticket += "Test ticket\n";
    ticket += "\x1b\x45\x00"; // bold off
    ticket += QByteArray("\n", 1);
    ticket += printable(printerName) + '\n';
    ticket += printable(address) + '\n';
    ticket += printable(at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))) + '\n';
    ticket += "\nIf you can read this, the bridge reaches this printer.\n";
    ticket += QByteArray("\x1b\x64\x04", 3);     // ESC d 4: feed past the cutter
    ticket += QByteArray("\x1d\x56\x42\x00", 4); // GS V 66 0: cut
    return ticket;
}

} // namespace bridge
