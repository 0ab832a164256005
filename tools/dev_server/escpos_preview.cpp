/*
 * Turns an ESC/POS job into lines of text in one pass over its bytes, dropping commands and other
 * control bytes.
 */
#include "escpos_preview.h"

namespace bridge::dev {

namespace {
// Commands that take one argument byte after the command letter.
bool takesArgument(char command)
{
    return QByteArrayView("!-EGMVadrt").contains(command);
}
} // namespace

QStringList escposPreview(const QByteArray &bytes)
{
    QStringList lines;
    QByteArray line;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '\x1b' || c == '\x1d') {
            const char command = i + 1 < bytes.size() ? bytes.at(i + 1) : '\0';
            // The loop adds one more step: ESC E 1 passes three bytes, ESC @ two. A job that ends
            // on a bare ESC simply ends the loop.
            i += takesArgument(command) ? 2 : 1;
        } else if (c == '\n') {
            lines << QString::fromLatin1(line);
            line.clear();
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            line += c;
        }
    }
    if (!line.isEmpty())
        lines << QString::fromLatin1(line);
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast(); // the feed before the cut
    return lines;
}

} // namespace bridge::dev
