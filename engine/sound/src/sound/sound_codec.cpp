// The decoder and device registries and the codec context.
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"
#include "sound/sound_private.h"

namespace qeSoundCodec
{
    // Keeps linked lists of decoder and device descriptors, and hands out decoders from a fixed
    // set of slots. A descriptor must be registered before NewDecoder can choose it by format. The
    // chosen descriptor is stored in the slot, and later calls on the decoder go through it to the
    // stream that its m_Open produced. The index pool decides which slots are in use, and a
    // decoder handle is the address of its slot. Devices have a separate list, which is searched
    // by name.
    struct DecoderSlot
    {
        uint16_t           m_Index;
        HDecodeStream      m_Stream;   // owned by the decoder type
        const DecoderDesc* m_Desc;
    };

    struct CodecContext
    {
        qeArray<DecoderSlot>  m_Decoders;
        qeIndexPool<uint16_t> m_Pool;
    };

    static DecoderDesc* g_Decoders = 0;

    struct ResultName
    {
        Result      m_Result;
        const char* m_Name;
    };

    static const ResultName RESULT_NAMES[] = {
        {RESULT_OK, "RESULT_OK"},
        {RESULT_OUT_OF_RESOURCES, "RESULT_OUT_OF_RESOURCES"},
        {RESULT_INVALID_FORMAT, "RESULT_INVALID_FORMAT"},
        {RESULT_DECODE_ERROR, "RESULT_DECODE_ERROR"},
        {RESULT_UNSUPPORTED, "RESULT_UNSUPPORTED"},
        {RESULT_END_OF_STREAM, "RESULT_END_OF_STREAM"},
        {RESULT_UNKNOWN_ERROR, "RESULT_UNKNOWN_ERROR"},
    };

    // Indexed by the numeric value of Format, so the order here must follow the enum.
    static const char* const FORMAT_NAMES[] = {"FORMAT_WAV", "FORMAT_VORBIS", "FORMAT_OPUS"};

    const char* ResultToString(Result result)
    {
        for (const ResultName& entry : RESULT_NAMES)
        {
            if (entry.m_Result == result)
                return entry.m_Name;
        }
        return "Unknown";
    }

    const char* FormatToString(Format format)
    {
        uint32_t index = (uint32_t)format;
        return index < sizeof(FORMAT_NAMES) / sizeof(FORMAT_NAMES[0]) ? FORMAT_NAMES[index] : "Unknown";
    }

    void RegisterDecoder(DecoderDesc* desc)
    {
        // The descriptor is linked in place, not copied, so it must outlive the registry and be
        // registered only once: adding the current head again would make it point to itself.
        desc->m_Next = g_Decoders;
        g_Decoders = desc;
    }

    DecoderDesc* FindBestDecoder(Format format)
    {
        DecoderDesc* best = 0;
        for (DecoderDesc* desc = g_Decoders; desc; desc = desc->m_Next)
        {
            // The strict comparison keeps the first of equal scores, and the list starts with the
            // newest entry. If A and then B register with score 5 for one format, the walk meets B
            // first and returns B.
            if (desc->m_Format == format && (!best || desc->m_Score > best->m_Score))
                best = desc;
        }
        return best;
    }

    DecoderDesc* FindDecoderByName(const char* name)
    {
        for (DecoderDesc* desc = g_Decoders; desc; desc = desc->m_Next)
        {
            if (strcmp(desc->m_Name, name) == 0)
                return desc;
        }
        return 0;
    }

    HCodecContext NewCodecContext(const NewCodecContextParams* params)
    {
        CodecContext* context = new CodecContext;
        // Slot indices are 16-bit; the sound system never asks for more.
        uint32_t max_decoders = params->m_MaxDecoders < 0xFFFF ? params->m_MaxDecoders : 0xFFFF;
        context->m_Decoders.SetCapacity(max_decoders);
        // The array gets its full size here and is not resized afterwards, because decoder handles
        // point straight into it. A request for 70000 decoders is cut to 65535 slots.
        context->m_Decoders.SetSize(max_decoders);
        if (max_decoders)
            memset(context->m_Decoders.Begin(), 0, sizeof(DecoderSlot) * max_decoders);
        context->m_Pool.SetCapacity((uint16_t)max_decoders);
        return context;
    }

    void DeleteCodecContext(HCodecContext context)
    {
        // Decoders should be deleted before their context: those still open are only counted in
        // the log, and their m_Close is not called here.
        if (context->m_Pool.Size() > 0)
            qeLogError("Dangling decoders in codec context (%d)", (int)context->m_Pool.Size());
        delete context;
    }

    uint32_t GetDecoderCount(HCodecContext context)
    {
        return context->m_Pool.Size();
    }

    Result NewDecoder(HCodecContext context, Format format, qeSound::HSoundData sound_data, HDecoder* out)
    {
        // Both checks come before an index is taken, so these early returns have nothing to undo.
        // A full context reports RESULT_OUT_OF_RESOURCES even for a format that no decoder
        // supports.
        if (context->m_Pool.Remaining() == 0)
            return RESULT_OUT_OF_RESOURCES;
        const DecoderDesc* desc = FindBestDecoder(format);
        if (!desc)
            return RESULT_UNSUPPORTED;

        uint16_t index = context->m_Pool.Pop();
        DecoderSlot* slot = &context->m_Decoders[index];
        slot->m_Index = index;
        slot->m_Desc = desc;
        Result result = desc->m_Open(sound_data, &slot->m_Stream);
        if (result != RESULT_OK)
        {
            // A failed open leaves no trace: the slot is zeroed, its index goes back to the pool,
            // and the caller's handle is not written.
            memset(slot, 0, sizeof(*slot));
            context->m_Pool.Push(index);
            return result;
        }
        *out = slot;
        return RESULT_OK;
    }

    void DeleteDecoder(HCodecContext context, HDecoder decoder)
    {
        QE_ASSERT(decoder);
        // The stream, the descriptor and the index are all read from the slot, so the memset has
        // to come last. The handle must not be used after this, since the slot may be given to a
        // new decoder.
        decoder->m_Desc->m_Close(decoder->m_Stream);
        context->m_Pool.Push(decoder->m_Index);
        memset(decoder, 0, sizeof(*decoder));
    }

    void GetInfo(HCodecContext, HDecoder decoder, Info* info)
    {
        QE_ASSERT(decoder);
        decoder->m_Desc->m_GetInfo(decoder->m_Stream, info);
    }

    Result Decode(HCodecContext, HDecoder decoder, char* buffers[], uint32_t bytes, uint32_t* decoded)
    {
        QE_ASSERT(decoder);
        QE_PROFILE_SCOPE("qeSoundCodec::Decode");
        return decoder->m_Desc->m_Decode(decoder->m_Stream, buffers, bytes, decoded);
    }

    Result Skip(HCodecContext context, HDecoder decoder, uint32_t bytes, uint32_t* skipped)
    {
        QE_ASSERT(context);
        QE_ASSERT(decoder);
        return decoder->m_Desc->m_Skip(decoder->m_Stream, bytes, skipped);
    }

    Result Reset(HCodecContext, HDecoder decoder)
    {
        QE_ASSERT(decoder);
        return decoder->m_Desc->m_Reset(decoder->m_Stream);
    }

    int64_t GetInternalPos(HCodecContext context, HDecoder decoder)
    {
        QE_ASSERT(context);
        QE_ASSERT(decoder);
        return decoder->m_Desc->m_GetInternalPos(decoder->m_Stream);
    }

    uint32_t GetFrameStride(const Info* info)
    {
        // Planar 32-bit audio is counted per channel buffer, so its stride is 4 whatever the
        // channel count. Interleaved 32-bit stereo gives 32 / 8 * 2 = 8, and 16-bit stereo gives
        // 4.
        if (info->m_BitsPerSample == 32 && (!info->m_IsInterleaved || info->m_Channels == 1))
            return 4;
        return info->m_BitsPerSample / 8 * info->m_Channels;
    }
}

namespace qeSound
{
    static DeviceType* g_Devices = 0;

    Result RegisterDevice(DeviceType* type)
    {
        type->m_Next = g_Devices;
        g_Devices = type;
        return RESULT_OK;
    }

    Result OpenDevice(const char* name, const OpenDeviceParams* params, DeviceType** type, HDevice* device)
    {
        for (DeviceType* t = g_Devices; t; t = t->m_Next)
        {
            if (strcmp(t->m_Name, name) == 0)
            {
                *type = t;
                // The type is stored before the open, so it is set even when m_Open fails. If no
                // name matches, neither output is written.
                return t->m_Open(params, device);
            }
        }
        return RESULT_DEVICE_NOT_FOUND;
    }
}
