#include "platform/blocking_call.h"

namespace bridge {

QThreadPool &blockingCallPool()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(4);
        // A blocked call may outlive the event loop; its thread is not waited for at exit.
        return made;
    }();
    return *pool;
}

} // namespace bridge
