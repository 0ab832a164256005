#pragma once

#include <QString>

class QFile;

namespace bridge {

// Puts `from` in the place of `to`, replacing it in one step. With `durable`
// the new file's bytes and the rename itself are on the disk when it
// returns, so not even a power cut brings the old file back.
bool replaceFile(QFile &from, const QString &to, bool durable);

} // namespace bridge
