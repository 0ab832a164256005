/*
 * Half-closes a socket: sending ends, receiving stays open; an invalid descriptor yields false.
 */
#include "platform/socket_shutdown.h"

#include <winsock2.h>

namespace bridge {

bool shutdownSending(std::intptr_t descriptor)
{
    return descriptor != static_cast<std::intptr_t>(INVALID_SOCKET) &&
           ::shutdown(static_cast<SOCKET>(descriptor), SD_SEND) == 0;
}

} // namespace bridge
