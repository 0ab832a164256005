#include "platform/event_loop.h"

#include <QByteArray>
#include <QtGlobal>

namespace bridge {

void chooseEventLoop()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // Qt's GLib loop wakes itself with system calls whenever a socket starts
    // or stops being watched, several times for every connection; a bridge
    // that dials a printer and speaks HTTP for every job pays that on every
    // job. Nothing here needs GLib's loop, so Qt's own runs instead, on the
    // threads Qt starts too (the HTTP thread among them).
    qputenv("QT_NO_GLIB", QByteArrayLiteral("1"));
#endif
}

} // namespace bridge
