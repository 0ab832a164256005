/*
 * Builds the compact JSON and headers of a request, and turns a response body back into text and
 * then an object. A response goes through bodyText first, which throws on bytes its character set
 * does not allow, then through decode, which answers unusable text with an empty object.
 */
#include "server/api_wire.h"

#include "platform/http_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

#include <stdexcept>

namespace bridge::wire {

QByteArray encodeValue(const QJsonValue &value)
{
    // Inside a one-element array, brackets stripped: QJsonDocument takes no bare values.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // The number 5 is encoded as [5], 3 bytes; 1 byte from index 1 leaves 5.
    return text.mid(1, text.size() - 2);
}

QByteArray encodeObject(const OrderedJson &members)
{
    QByteArray out = "{";
    for (const auto &[key, value] : members) {
        // A length of 1 means just the brace is there, so the first member gets no comma and an
        // empty list gives {}.
        if (out.size() > 1)
            out += ',';
        out += encodeValue(key) + ':' + encodeValue(value);
    }
    out += '}';
    return out;
}

void setTokenHeaders(HttpRequest &request, const QString &token)
{
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    request.credentials = {{"X-Bridge-Token", token.toUtf8()}};
}

QString bodyText(const HttpResponse &response)
{
    const QList<QByteArray> parts = response.contentType.split(';');
    const QByteArray mime = parts.value(0).trimmed().toLower();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts.at(i).trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq > 0 && param.left(eq).trimmed().toLower() == "charset") {
            charset = param.mid(eq + 1).trimmed();
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
                charset = charset.mid(1, charset.size() - 2);
        }
    }

    if (charset.isEmpty() && mime == "application/json")
        charset = "utf-8";
    QStringDecoder decoder(charset.isEmpty() ? QByteArray("latin1").constData()
                                             : charset.constData());
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringDecoder::Latin1);
    // Naming QString runs the lazy conversion here; with auto, hasError would be read before the
    // bytes were decoded.
    QString text = decoder.decode(response.body);
    if (decoder.hasError())
        throw std::runtime_error("the response body is not valid in its character set");
    return text;
}

QJsonObject decode(const QString &text)
{
    if (text.trimmed().isEmpty())
        return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return doc.object();
}

} // namespace bridge::wire
