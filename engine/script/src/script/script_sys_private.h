#pragma once
// Internals of the "sys" module that its tests observe.
#include <stdint.h>

namespace qeScript
{
    uint32_t GetSysHeapBufferCount();   // heap blocks taken for blobs larger than the static buffer, since start
}
