#include "printing/printer_identity.h"

#include "printing/printer_status.h"

#include <QJsonValue>

#include <array>

namespace bridge {

namespace {

const QString keyModelId = QStringLiteral("model_id");
const QString keyFirmware = QStringLiteral("firmware");
const QString keyMaker = QStringLiteral("maker");
const QString keyModel = QStringLiteral("model");
const QString keySerial = QStringLiteral("serial");

constexpr char gs = 0x1d;
constexpr char modelIdQuestion = 1;
// Firmware, maker, model name, serial number, in the order asked.
constexpr std::array<char, 4> textQuestions{65, 66, 67, 68};

// A text answer: this header, printable text, NUL.
constexpr quint8 textHeader = 0x5f;

// The model id byte has bits 4 and 7 clear; a text header, a status byte and
// the head of an automatic status all have bit 4 set.
bool isModelIdByte(quint8 byte)
{
    return (byte & 0x90) == 0;
}

bool isShortStatusHead(quint8 byte)
{
    // Of bits 0, 1, 4 and 7 only bit 4 may be set: 0x14 passes, while the text header gives 0x5f &
    // 0x93 = 0x13 and does not.
    return (byte & 0x93) == 0x10;
}
constexpr qsizetype shortStatusSize = 4;

QByteArray question(char n)
{
    const char bytes[] = {gs, 'I', n};
    // The size is passed because the array has no closing NUL for QByteArray to find.
    return QByteArray(bytes, sizeof bytes);
}

std::optional<QString> textField(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    // An empty string counts as missing, as an empty text answer does in readIdentity().
    if (!value.isString() || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

std::optional<QString> &field(PrinterIdentity &identity, qsizetype index)
{
    // The index is a position in textQuestions, 0 to 3; the default case takes the last.
    switch (index) {
    case 0:
        return identity.firmware;
    case 1:
        return identity.maker;
    case 2:
        return identity.model;
    default:
        return identity.serial;
    }
}

} // namespace

QJsonObject PrinterIdentity::toJson() const
{
    QJsonObject json;
    // Without a model id the object still gets its texts, but fromJson() will refuse it.
    if (modelId)
        json.insert(keyModelId, int(*modelId));
    const auto put = [&json](const QString &key, const std::optional<QString> &value) {
        if (value)
            json.insert(key, *value);
    };
    put(keyFirmware, firmware);
    put(keyMaker, maker);
    put(keyModel, model);
    put(keySerial, serial);
    return json;
}

std::optional<PrinterIdentity> PrinterIdentity::fromJson(const QJsonObject &json)
{
    const QJsonValue id = json.value(keyModelId);
    // toInt(-1) also gives -1 for a number that is not whole, so 3.5 is refused along with -1 and
    // 256, while 0 and 255 pass.
    if (!id.isDouble() || id.toInt(-1) < 0 || id.toInt(-1) > 0xff)
        return std::nullopt;
    PrinterIdentity identity;
    identity.modelId = quint8(id.toInt());
    identity.firmware = textField(json, keyFirmware);
    identity.maker = textField(json, keyMaker);
    identity.model = textField(json, keyModel);
    identity.serial = textField(json, keySerial);
    return identity;
}

namespace escpos {

QByteArray identityRequest()
{
    QByteArray request = question(modelIdQuestion);
    // Three bytes a question: 3 for the first and 6 for each of the four texts, 27 in all.
    for (const char n : textQuestions)
        request += question(n) + question(modelIdQuestion);
    return request;
}

IdentityReading readIdentity(QByteArrayView reply)
{
    IdentityReading reading;
    const auto garbled = [&reading] {
        reading = IdentityReading{};
        reading.garbled = true;
        return reading;
    };
    if (reply.size() > identityReplyLimit)
        return garbled();
    PrinterIdentity identity;
    // How many model id bytes have come: the first, then one closing each text question.
    qsizetype closed = 0;
    std::optional<QString> text; // a whole text answer still to be closed
    qsizetype at = 0;
    // Ends at the fifth model id byte; whatever follows it is not looked at.
    while (at < reply.size() && closed <= qsizetype(textQuestions.size())) {
        const quint8 byte = quint8(reply[at]);
        if (isStatusByte(byte)) {
            ++at;
        } else if (isShortStatusHead(byte)) {
            // Neither whole nor garbled: no state is kept between calls, so the caller can pass
            // the longer reply from its start again.
            if (reply.size() - at < shortStatusSize)
                break; // the rest may be on its way
            // These three bytes look just like model ids, so they have to be taken together with
            // their head or they would close questions.
            for (qsizetype i = 1; i < shortStatusSize; ++i) {
                if (!isModelIdByte(quint8(reply[at + i])))
                    return garbled();
            }
            at += shortStatusSize;
        } else if (byte == textHeader) {
            // Before the model id, or a second answer to one question: out of step.
            if (closed == 0 || text)
                return garbled();
            const qsizetype end = reply.indexOf('\0', at + 1);
            // Without a NUL the length runs to the end of what has come, so an overlong or
            // unprintable text is refused before its end arrives. With the header at 1 and the NUL
            // at 6, it is 4.
            const qsizetype length = (end < 0 ? reply.size() : end) - at - 1;
            if (length > identityTextLimit)
                return garbled();
            for (const char c : reply.sliced(at + 1, length)) {
                if (c < 0x20 || c > 0x7e)
                    return garbled();
            }
            if (end < 0)
                break; // cut short, or still arriving
            // A text of spaces becomes empty but still set: a second text before the next model id
            // is refused, yet no field is filled.
            text = QString::fromLatin1(reply.sliced(at + 1, length)).trimmed();
            at = end + 1;
        } else if (isModelIdByte(byte)) {
            // The first byte sets the model id and later ones must equal it. The second arrives
            // with closed at 1 and files its text under index 0, firmware; with no text waiting,
            // that field stays unset.
            if (closed == 0)
                identity.modelId = byte;
            else if (byte != *identity.modelId)
                return garbled();
            else if (text && !text->isEmpty())
                field(identity, closed - 1) = *text;
            text.reset();
            ++closed;
            ++at;
        } else {
            return garbled();
        }
    }
    reading.whole = closed > qsizetype(textQuestions.size());
    // May be given before the reading is whole, with the fields closed so far; a text still
    // waiting for its model id byte is not among them.
    if (identity.modelId)
        reading.identity = identity;
    return reading;
}

QByteArray identityReply(const PrinterIdentity &identity)
{
    if (!identity.modelId)
        return {};
    const char id = char(*identity.modelId);
    QByteArray reply(1, id);
    // field() hands out a mutable reference, which the const argument cannot give.
    PrinterIdentity copy = identity;
    for (qsizetype i = 0; i < qsizetype(textQuestions.size()); ++i) {
        if (const std::optional<QString> &text = field(copy, i))
            reply += char(textHeader) + text->toLatin1() + '\0';
        // Sent for an ignored question too, so that the reader's count still moves on.
        reply += id;
    }
    return reply;
}

} // namespace escpos
} // namespace bridge
