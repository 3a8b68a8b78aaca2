#pragma once
// The decoder layer: decoder types register a static descriptor; the codec
// context is the sound system's pool of open decoders, one per sound
// instance. Byte counts exchanged with a decoder are whole frames of the
// stream's frame stride (GetFrameStride).
#include <stdint.h>

namespace qeSound
{
    struct SoundData;
    typedef SoundData* HSoundData;
}

namespace qeSoundCodec
{
    // Results of the decoder layer; not the values of qeSound::Result
    // (RESULT_END_OF_STREAM is -5 here and -18 there).
    enum Result : int32_t
    {
        RESULT_OK               = 0,
        RESULT_OUT_OF_RESOURCES = -1,
        RESULT_INVALID_FORMAT   = -2,
        RESULT_DECODE_ERROR     = -3,
        RESULT_UNSUPPORTED      = -4,
        RESULT_END_OF_STREAM    = -5,
        RESULT_UNKNOWN_ERROR    = -1000,
    };

    enum Format : int32_t
    {
        FORMAT_WAV    = 0,
        FORMAT_VORBIS = 1,
        FORMAT_OPUS   = 2,   // no decoder of this format is registered
    };

    // What a decoder reports of its stream.
    struct Info
    {
        uint32_t m_Rate;            // frames per second
        uint32_t m_Size;            // stream bytes where the format knows them, else 0
        uint8_t  m_Channels;        // 1 or 2
        uint8_t  m_BitsPerSample;   // 8 (unsigned), 16 (signed) or 32 (float in the 16-bit scale)
        uint8_t  m_IsInterleaved;   // non-zero: all channels in one buffer; zero: one buffer per channel
    };

    typedef void* HDecodeStream;    // a decoder type's own state

    // A decoder type, linked into the registry by RegisterDecoder.
    struct DecoderDesc
    {
        const char*  m_Name;
        Format       m_Format;
        int32_t      m_Score;        // preference among decoders of one format
        Result       (*m_Open)(qeSound::HSoundData sound_data, HDecodeStream* stream);
        void         (*m_Close)(HDecodeStream stream);
        // With one buffer per channel the count and *decoded are per channel
        // buffer. RESULT_OK with 0 bytes: no data available now;
        // RESULT_END_OF_STREAM comes only with 0 bytes.
        Result       (*m_Decode)(HDecodeStream stream, char* buffers[], uint32_t bytes, uint32_t* decoded);
        Result       (*m_Reset)(HDecodeStream stream);
        Result       (*m_Skip)(HDecodeStream stream, uint32_t bytes, uint32_t* skipped);
        void         (*m_GetInfo)(HDecodeStream stream, Info* info);
        int64_t      (*m_GetInternalPos)(HDecodeStream stream);   // in frames
        DecoderDesc* m_Next;
    };

    struct NewCodecContextParams
    {
        uint32_t m_MaxDecoders;
    };

    struct CodecContext;
    typedef CodecContext* HCodecContext;
    struct DecoderSlot;
    typedef DecoderSlot* HDecoder;

    // Texts.
    const char* ResultToString(Result result);   // "RESULT_..." or "Unknown"
    const char* FormatToString(Format format);   // "FORMAT_..." or "Unknown"

    // Registry (filled before start-up, never undone, not locked).
    void         RegisterStbVorbisDecoder();                // "VorbisDecoderStb", FORMAT_VORBIS, score 5
    void         RegisterWavDecoder();                      // "WavDecoder", FORMAT_WAV, score 0
    void         RegisterDecoder(DecoderDesc* desc);        // links at the head
    DecoderDesc* FindBestDecoder(Format format);            // highest score; among equals the one registered last; null when none
    DecoderDesc* FindDecoderByName(const char* name);       // first from the head with that exact name, or null

    // Codec context.
    HCodecContext NewCodecContext(const NewCodecContextParams* params);   // m_MaxDecoders free slots
    void          DeleteCodecContext(HCodecContext context);              // logs the decoders still open
    uint32_t      GetDecoderCount(HCodecContext context);                 // decoders open now

    // Decoders (a null decoder is a caller error).
    Result  NewDecoder(HCodecContext context, Format format, qeSound::HSoundData sound_data, HDecoder* decoder); // RESULT_OUT_OF_RESOURCES, RESULT_UNSUPPORTED or Open's failure leave the context as it was
    void    DeleteDecoder(HCodecContext context, HDecoder decoder);
    void    GetInfo(HCodecContext context, HDecoder decoder, Info* info);
    Result  Decode(HCodecContext context, HDecoder decoder, char* buffers[], uint32_t bytes, uint32_t* decoded);
    Result  Skip(HCodecContext context, HDecoder decoder, uint32_t bytes, uint32_t* skipped);
    Result  Reset(HCodecContext context, HDecoder decoder);
    int64_t GetInternalPos(HCodecContext context, HDecoder decoder);

    // Bytes of one frame in the counts exchanged with the decoder: 4 for
    // 32-bit samples given one buffer per channel (or mono), else
    // bits / 8 × channels.
    uint32_t GetFrameStride(const Info* info);
}
