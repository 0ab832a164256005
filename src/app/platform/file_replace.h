#pragma once

#include "app_export.h"

#include <QString>

class QFile;

namespace bridge {

// Puts `from` in the place of `to`, replacing it in one step. With `durable`
// the new file's bytes and the rename itself are on the disk when it
// returns, so not even a power cut brings the old file back.
bool replaceFile(QFile &from, const QString &to, bool durable);

// The bytes written to `file` so far are on the disk, power cut or not, when
// it returns true; the cheapest call that promises it (the data and the size,
// not the times).
APP_EXPORT bool syncData(QFile &file);
// The entries of `folder` (a file made in it, or renamed into it) are on the
// disk when it returns true.
bool syncFolder(const QString &folder);

} // namespace bridge
