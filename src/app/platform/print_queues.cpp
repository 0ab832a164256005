/*
 * Builds the exception that failed print queue calls throw.
 */
#include "platform/print_queues.h"

namespace bridge {

// `toStdString()` encodes as UTF-8, so `what()` must be decoded as UTF-8.
PrintQueueError::PrintQueueError(const QString &message, bool jobCreated)
    : std::runtime_error(message.toStdString()), m_jobCreated(jobCreated)
{
}

} // namespace bridge
