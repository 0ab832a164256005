#include "platform/open_folder.h"

#include <QDesktopServices>
#include <QUrl>

namespace bridge {

// The shell opens a folder in Explorer.
bool openFolder(const QString &folder)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace bridge
