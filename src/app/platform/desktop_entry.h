#pragma once

#include <QString>

namespace bridge {

// A program path for a desktop entry's Exec line: quoted, with the
// characters the format reserves escaped.
[[nodiscard]] QString desktopEntryQuoted(const QString &executablePath);

// Writes a text file (a desktop entry, a unit) whole, or throws
// std::runtime_error and leaves the old one.
void writeTextFile(const QString &path, const QString &contents);

} // namespace bridge
