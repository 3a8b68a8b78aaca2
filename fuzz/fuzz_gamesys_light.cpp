// "lightc" files over arbitrary bytes: the data message with its nested
// struct and list values, and the light parser that walks them for the
// light's type and values.
#include <stdint.h>
#include <stdlib.h>

#include <data_ydf.h>

#include <qesdk/gamesys/light.h>
#include <qesdk/render/render.h>
#include <qesdk/ydf/ydf.h>

#include "exact_copy.h"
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
    uint8_t* copy = qeFuzz::ExactCopy(data, size, 65536);
    if (!copy)
        return 0;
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
