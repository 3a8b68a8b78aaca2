// No built-in resources: what tests link instead of the generated archive.
#include <qesdk/engine/builtins.h>

namespace qeEngine
{
    void GetBuiltins(const void** index, uint32_t* index_size, const void** data, uint32_t* data_size,
                     const void** manifest, uint32_t* manifest_size)
    {
        *index = 0;
        *index_size = 0;
        *data = 0;
        *data_size = 0;
        *manifest = 0;
        *manifest_size = 0;
    }
}
