#pragma once

#include <QByteArray>
#include <QStringList>

namespace bridge::dev {

// The readable text of an ESC/POS job: printable characters and line
// breaks, with ESC and GS commands and their argument bytes left out.
[[nodiscard]] QStringList escposPreview(const QByteArray &bytes);

} // namespace bridge::dev
