#include "platform/win32/resume_filter.h"

#include <QByteArray>

#include <windows.h>

namespace bridge {

bool ResumeFilter::nativeEventFilter(const QByteArray &type, void *message, qintptr *)
{
    if (type != "windows_generic_MSG" || !message)
        return false;
    const auto *msg = static_cast<const MSG *>(message);
    // Sent on every resume; the one that follows user input would be a second call.
    if (msg->message == WM_POWERBROADCAST && msg->wParam == PBT_APMRESUMEAUTOMATIC && m_onResume)
        m_onResume();
    return false; // others may want it too
}

} // namespace bridge
