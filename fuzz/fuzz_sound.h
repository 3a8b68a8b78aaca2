#pragma once
// Drives one sound decoder over arbitrary bytes held as in-memory sound data:
// Open, Decode to the end, Reset, Skip and Decode again, Close. Reads
// outside the data or the output buffers show as ASan reports; the loops are
// bounded so that data claiming huge lengths cannot stall a run.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include <qesdk/sound/sound.h>
#include <qesdk/sound/sound_codec.h>

#include "quiet_log.h"

namespace qeFuzz
{
    // The sound system without an output device: enough for sound data and
    // the decoder output settings.
    inline void StartSoundSystem(void (*register_decoder)(), void (*register_other)() = 0)
    {
        SilenceLog();
        register_decoder();
        if (register_other)
            register_other();
        qeSound::InitializeParams params;
        qeSound::InitSoundParams(&params);
        params.m_UseThread = 0;
        qeSound::InitializeSoundSystem(0, &params);
    }

    // `skip` varies the frames skipped after the first pass.
    inline void DecodeSoundData(const qeSoundCodec::DecoderDesc* desc, qeSound::HSoundData sound_data, uint32_t skip)
    {
        qeSoundCodec::HDecodeStream stream = 0;
        if (desc->m_Open(sound_data, &stream) == qeSoundCodec::RESULT_OK)
        {
            qeSoundCodec::Info info;
            desc->m_GetInfo(stream, &info);
            // One buffer per channel, or the first alone when interleaved; each
            // exactly the request's size so ASan sees any write past it.
            const uint32_t request = 4096;
            uint32_t channels = info.m_Channels ? info.m_Channels : 1;
            std::vector<std::vector<char>> planes(info.m_IsInterleaved ? 1 : channels, std::vector<char>(request));
            std::vector<char*> buffers;
            for (auto& plane : planes)
                buffers.push_back(plane.data());

            const uint32_t sizes[] = {request, 6, request - 20, 4, 3, 0};
            for (int pass = 0; pass < 2; ++pass)
            {
                uint64_t total = 0;
                for (int i = 0; i < 4096 && total < (16u << 20); ++i)
                {
                    uint32_t decoded = 0;
                    qeSoundCodec::Result r = desc->m_Decode(stream, buffers.data(), sizes[i % 6], &decoded);
                    if (decoded > sizes[i % 6])
                        abort();
                    total += decoded;
                    if (r != qeSoundCodec::RESULT_OK || (decoded == 0 && sizes[i % 6] >= 16))
                        break;
                }
                desc->m_GetInternalPos(stream);
                desc->m_Reset(stream);
                uint32_t skipped = 0;
                desc->m_Skip(stream, skip, &skipped);
                desc->m_GetInternalPos(stream);
            }
            desc->m_Close(stream);
        }
    }

    inline void DecodeSound(const char* decoder_name, qeSoundCodec::Format format, const uint8_t* data, size_t size)
    {
        const qeSoundCodec::DecoderDesc* desc = qeSoundCodec::FindDecoderByName(decoder_name);
        if (!desc || size > UINT32_MAX)
            abort();
        qeSound::HSoundData sound_data = 0;
        if (qeSound::NewSoundData(data, (uint32_t)size, format, &sound_data, 0) != qeSound::RESULT_OK)
            return;
        DecodeSoundData(desc, sound_data, (uint32_t)(size % 10000));
        qeSound::DeleteSoundData(sound_data);
    }
}
