#include "printing/printer_replies.h"

namespace bridge {

namespace {

// A process ID response: header, identifier, four ID bytes, NUL.
constexpr quint8 confirmHeader = 0x37;
constexpr quint8 confirmIdentifier = 0x22;
constexpr qsizetype confirmSize = 7;

// An automatic status block's first byte has bit 0 set and bits 4 and 7
// clear; bits 1 to 3 and 5 give its length, seven bytes at the least. Each
// byte after it has those three bits clear.
bool isAutomaticStatusHead(quint8 byte)
{
    return (byte & 0x91) == 0x01;
}

bool isAutomaticStatusByte(quint8 byte)
{
    return (byte & 0x91) == 0;
}

// The four-byte automatic status of ESC/POS printers: its first byte has bit
// 4 set and bits 0, 1 and 7 clear, each byte after it bits 4 and 7 clear.
constexpr quint8 shortStatusHead = 0x10;
constexpr qsizetype shortStatusSize = 4;

bool isShortStatusHead(quint8 byte)
{
    return (byte & 0x93) == shortStatusHead;
}

bool isShortStatusByte(quint8 byte)
{
    return (byte & 0x90) == 0;
}

qsizetype automaticStatusSize(quint8 head)
{
    return ((head >> 1) & 0x07) | ((head >> 2) & 0x08);
}

} // namespace

void PrinterReplies::take(QByteArrayView bytes)
{
    for (const char byte : bytes)
        takeByte(quint8(byte));
}

void PrinterReplies::expectAnswer()
{
    // What an earlier request is still owed comes first, and is no answer to this one.
    if (m_asked && !m_garbled)
        m_owed += escpos::statusReplySize - m_status.size();
    m_asked = true;
    m_status.clear();
    m_garbled = false;
}

void PrinterReplies::garble()
{
    // Chatter after a whole answer spoils nothing already read.
    if (!statusComplete())
        m_garbled = true;
}

void PrinterReplies::takeByte(quint8 byte)
{
    if (!m_block.isEmpty()) {
        m_block.append(char(byte));
        const bool confirmation = quint8(m_block[0]) == confirmHeader;
        const qsizetype at = m_block.size() - 1;
        const bool shortStatus = isShortStatusHead(quint8(m_block[0]));
        const bool fits = shortStatus     ? isShortStatusByte(byte)
                          : !confirmation ? isAutomaticStatusByte(byte)
                          : at == 1       ? byte == confirmIdentifier
                          : at < 6        ? byte >= 0x20 && byte <= 0x7e
                                          : byte == 0;
        if (!fits) {
            garble();
            m_block.clear();
            return;
        }
        if (m_block.size() < m_blockSize)
            return;
        if (confirmation) {
            if (m_ids.size() >= keptIds)
                m_ids.removeFirst();
            m_ids.append(m_block.sliced(2, 4));
            m_everConfirmed = true;
        }
        m_block.clear();
        return;
    }
    if (escpos::isStatusByte(byte)) {
        if (m_owed > 0)
            --m_owed;
        else if (!m_garbled && m_status.size() < escpos::statusReplySize)
            m_status.append(char(byte));
        return;
    }
    if (isShortStatusHead(byte)) {
        m_block.append(char(byte));
        m_blockSize = shortStatusSize;
        return;
    }
    if (byte == confirmHeader) {
        m_block.append(char(byte));
        m_blockSize = confirmSize;
        return;
    }
    if (isAutomaticStatusHead(byte) && automaticStatusSize(byte) >= 7) {
        m_block.append(char(byte));
        m_blockSize = automaticStatusSize(byte);
        return;
    }
    garble();
}

std::optional<PrinterStatus> PrinterReplies::status() const
{
    return escpos::decodeStatus(m_status);
}

bool PrinterReplies::confirmed(QByteArrayView id) const
{
    for (const QByteArray &each : m_ids) {
        if (each == id)
            return true;
    }
    return false;
}

} // namespace bridge
