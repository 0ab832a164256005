/*
 * Half-closes a socket with SHUT_WR, so receiving still works afterwards.
 */
#include "platform/socket_shutdown.h"

#include <sys/socket.h>

namespace bridge {

bool shutdownSending(std::intptr_t descriptor)
{
    return descriptor >= 0 && ::shutdown(static_cast<int>(descriptor), SHUT_WR) == 0;
}

} // namespace bridge
