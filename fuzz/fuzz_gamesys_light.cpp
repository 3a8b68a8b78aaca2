// "lightc" files over arbitrary bytes: the data message with its nested
// struct and list values, and the light parser that walks them for the
// light's type and values.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <data_ydf.h>

#include <qesdk/gamesys/light.h>
#include <qesdk/render/render.h>
#include <qesdk/ydf/ydf.h>

#include "quiet_log.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    // An exact-size copy, so that reading one byte past it is caught.
    uint8_t* copy = (uint8_t*)malloc(size ? size : 1);
    if (!copy)
        return 0;
    if (size)
        memcpy(copy, data, size);
    qeScriptYDF::Data* message = 0;
    if (qeYDF::LoadMessage(copy, (uint32_t)size, &message) == qeYDF::RESULT_OK)
    {
        qeRender::LightParams params;
        qeGameSystem::ParseLightData(message, &params);
        qeYDF::FreeMessage(message);
    }
    free(copy);
    return 0;
}
