/*
 * Asks Windows or glibc's allocator to give back unused memory; on other platforms the call does
 * nothing.
 */
#include "memory_trim.h"

#include <QtGlobal>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bridge::host {

void returnFreeMemory()
{
#if defined(Q_OS_WIN)
    // Minus one for both sizes empties the working set.
    SetProcessWorkingSetSize(GetCurrentProcess(), SIZE_T(-1), SIZE_T(-1));
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace bridge::host
