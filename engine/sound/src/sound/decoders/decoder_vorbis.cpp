// Ogg Vorbis decoder over libogg and libvorbis. The sound data is read
// strictly forward into the Ogg sync layer, so whole buffers and streamed
// data whose pieces arrive later are decoded alike.
#include <stdint.h>
#include <string.h>

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"
#include "sound/sound_private.h"

namespace qeSoundCodec
{
    // Doubling from the start value reaches the maximum in three steps: 32768, 65536, 131072.
    static const uint32_t VORBIS_INPUT_START = 16384;
    static const uint32_t VORBIS_INPUT_MAX = 131072;
    static const uint32_t VORBIS_HEADER_PACKETS = 3;

    // Lives at one heap address from open to close: the libvorbis block points at the dsp state,
    // and that points at m_VorbisInfo, so the record must not be copied or moved.
    struct StbVorbisStreamInfo
    {
        Info                m_Info;
        uint8_t             m_Normalized;
        // Borrowed: closing the stream drops no reference, so the data has to outlive the decoder.
        qeSound::HSoundData m_SoundData;
        // Offset of the next byte to read from the sound data; it moves on by the bytes really
        // received and returns to 0 on Reset.
        uint32_t            m_StreamOffset;
        // Bytes the Ogg layers may hold before a packet is whole; grows by
        // doubling only when a packet needs more.
        uint32_t            m_InputCapacity;
        int64_t             m_Position;        // frames delivered; -1 before the first audio packet
        uint32_t            m_HeadersToSkip;   // header packets met again after a Reset
        // Taken from the first page met; pages with another serial are ignored from then on.
        int                 m_Serial;
        bool                m_StreamStarted;   // m_Ogg knows its serial
        bool                m_SynthesisReady;  // m_Dsp and m_Block are initialised
        ogg_sync_state      m_Sync;
        ogg_stream_state    m_Ogg;
        vorbis_info         m_VorbisInfo;
        vorbis_comment      m_Comment;
        vorbis_dsp_state    m_Dsp;
        vorbis_block        m_Block;
    };

    // REFILL_NO_DATA means that nothing has arrived yet, or that the input is full at its maximum
    // size; only REFILL_END_OF_DATA says that no more will come.
    enum RefillResult
    {
        REFILL_NEW_DATA,
        REFILL_NO_DATA,
        REFILL_END_OF_DATA,
        REFILL_FAILED,
    };

    enum PacketResult
    {
        PACKET_OK,
        PACKET_NEED_DATA,
        PACKET_INVALID,
    };

    // Bytes read but not yet handed out as a whole packet.
    static uint32_t PendingBytes(const StbVorbisStreamInfo* stream)
    {
        // Counts unconsumed bytes in both layers. With 16384 bytes filled and 12000 returned in
        // the sync layer, and 6000 body bytes of which 5000 are returned in the stream layer, the
        // result is 4384 + 1000 = 5384.
        uint64_t pending = (uint64_t)(stream->m_Sync.fill - stream->m_Sync.returned);
        if (stream->m_StreamStarted)
            pending += (uint64_t)(stream->m_Ogg.body_fill - stream->m_Ogg.body_returned);
        return pending > UINT32_MAX ? UINT32_MAX : (uint32_t)pending;
    }

    // Returns false only when the capacity is already at the maximum; memory itself is not
    // allocated here but by ogg_sync_buffer in Refill.
    static bool GrowInput(StbVorbisStreamInfo* stream)
    {
        if (stream->m_InputCapacity >= VORBIS_INPUT_MAX)
            return false;
        uint32_t capacity = stream->m_InputCapacity * 2;
        stream->m_InputCapacity = capacity < VORBIS_INPUT_MAX ? capacity : VORBIS_INPUT_MAX;
        return true;
    }

    static RefillResult Refill(StbVorbisStreamInfo* stream)
    {
        uint32_t pending = PendingBytes(stream);
        if (pending >= stream->m_InputCapacity && !GrowInput(stream))
            return REFILL_NO_DATA;
        // Cannot wrap below zero: each read is limited to this free space, and moving a page from
        // the sync layer to the stream layer never raises the pending count. After growing from a
        // full 16384, 16384 bytes are free.
        uint32_t free = stream->m_InputCapacity - PendingBytes(stream);
        char* buffer = ogg_sync_buffer(&stream->m_Sync, (long)free);
        if (!buffer)
            return REFILL_FAILED;
        uint32_t read = 0;
        qeSound::Result r = qeSound::SoundDataRead(stream->m_SoundData, stream->m_StreamOffset, free, buffer, &read);
        if (r == qeSound::RESULT_OK || r == qeSound::RESULT_PARTIAL_DATA)
        {
            // Keeps a count larger than the request from telling libogg about bytes beyond the
            // room it provided.
            read = read < free ? read : free;
            ogg_sync_wrote(&stream->m_Sync, (long)read);
            // Advancing only by what came lets a short read of streamed data resume at the first
            // missing byte.
            stream->m_StreamOffset += read;
            // A successful read of 0 bytes counts as no data, so callers do not loop on it.
            return read > 0 ? REFILL_NEW_DATA : REFILL_NO_DATA;
        }
        if (r == qeSound::RESULT_NO_DATA)
            return REFILL_NO_DATA;
        if (r == qeSound::RESULT_END_OF_STREAM)
            return REFILL_END_OF_DATA;
        return REFILL_FAILED;
    }

    // The next packet of the stream named by the first page, from what has
    // been read so far. Pages of other streams are passed over.
    static PacketResult NextPacket(StbVorbisStreamInfo* stream, ogg_packet* packet)
    {
        // Packets already held by the stream layer are drained before another page is taken. The
        // loop ends with a packet, a need for more bytes or an error; it reads no sound data
        // itself, which is left to the callers through Refill.
        for (;;)
        {
            if (stream->m_StreamStarted)
            {
                // Gives 1 for a packet, 0 when the packet is not complete yet and a negative value
                // for a gap. The packet points into m_Ogg's memory, so it has to be used before
                // the next call.
                int r = ogg_stream_packetout(&stream->m_Ogg, packet);
                if (r == 1)
                    return PACKET_OK;
                if (r < 0)
                    continue;   // a gap in the packet sequence: resume after it
            }
            ogg_page page;
            int r = ogg_sync_pageout(&stream->m_Sync, &page);
            if (r == 0)
                return PACKET_NEED_DATA;
            if (r < 0)
            {
                // Bytes that are not a page: fatal before the first page (not
                // Ogg data at all), later the sync layer finds the next page.
                if (!stream->m_StreamStarted)
                    return PACKET_INVALID;
                continue;
            }
            if (!stream->m_StreamStarted)
            {
                // The first page decides which logical stream is decoded, and m_Ogg has to be
                // initialised with its serial before it accepts the page below.
                stream->m_Serial = ogg_page_serialno(&page);
                if (ogg_stream_init(&stream->m_Ogg, stream->m_Serial) != 0)
                    return PACKET_INVALID;
                stream->m_StreamStarted = true;
            }
            if (ogg_page_serialno(&page) != stream->m_Serial)
                continue;
            if (ogg_stream_pagein(&stream->m_Ogg, &page) != 0)
                return PACKET_INVALID;
        }
    }

    // Also serves streams that failed while opening, so the two flags tell which libogg and
    // libvorbis states were set up and may be cleared.
    static void FreeStream(StbVorbisStreamInfo* stream)
    {
        if (stream->m_SynthesisReady)
        {
            // The block goes before the dsp state it refers to, and both go before the vorbis info
            // that the dsp state points at.
            vorbis_block_clear(&stream->m_Block);
            vorbis_dsp_clear(&stream->m_Dsp);
        }
        vorbis_comment_clear(&stream->m_Comment);
        vorbis_info_clear(&stream->m_VorbisInfo);
        if (stream->m_StreamStarted)
            ogg_stream_clear(&stream->m_Ogg);
        ogg_sync_clear(&stream->m_Sync);
        delete stream;
    }

    // Reads until the three Vorbis headers are parsed, so all of them must be available now:
    // streamed data whose headers have not fully arrived fails to open instead of waiting.
    static Result StbVorbisOpenStream(qeSound::HSoundData sound_data, HDecodeStream* out)
    {
        // The parentheses zero the whole record, which is why both flags start false and the
        // offset starts at 0.
        StbVorbisStreamInfo* stream = new StbVorbisStreamInfo();
        stream->m_SoundData = sound_data;
        stream->m_InputCapacity = VORBIS_INPUT_START;
        stream->m_Position = -1;
        ogg_sync_init(&stream->m_Sync);
        vorbis_info_init(&stream->m_VorbisInfo);
        vorbis_comment_init(&stream->m_Comment);

        uint32_t headers = 0;
        while (headers < VORBIS_HEADER_PACKETS)
        {
            ogg_packet packet;
            PacketResult p = NextPacket(stream, &packet);
            if (p == PACKET_OK)
            {
                // The headers have to come in the order identification, comment, setup; libvorbis
                // rejects a packet out of turn, and that ends the open.
                if (vorbis_synthesis_headerin(&stream->m_VorbisInfo, &stream->m_Comment, &packet) != 0)
                    p = PACKET_INVALID;
                else
                    ++headers;
            }
            if (p == PACKET_INVALID)
            {
                qeLogWarning("Vorbis data seems to be invalid!");
                FreeStream(stream);
                return RESULT_INVALID_FORMAT;
            }
            if (p == PACKET_NEED_DATA)
            {
                RefillResult r = Refill(stream);
                if (r == REFILL_FAILED)
                {
                    FreeStream(stream);
                    return RESULT_INVALID_FORMAT;
                }
                // Unlike in decoding, a lack of data is final here, because without the headers
                // there is no rate or channel count to report.
                if (r != REFILL_NEW_DATA)
                {
                    qeLogWarning("Vorbis needs more data to be initialized than expected!");
                    FreeStream(stream);
                    return RESULT_INVALID_FORMAT;
                }
            }
        }

        qeSound::DecoderOutputSettings settings;
        qeSound::GetDecoderOutputSettings(&settings);
        const int channels = stream->m_VorbisInfo.channels;
        // The interleaved normalised form exists for mono and stereo only.
        if (vorbis_synthesis_init(&stream->m_Dsp, &stream->m_VorbisInfo) != 0 ||
            (settings.m_UseInterleaved && settings.m_UseNormalizedFloatRange && channels != 1 && channels != 2))
        {
            qeLogWarning("Vorbis data seems to be invalid!");
            FreeStream(stream);
            return RESULT_INVALID_FORMAT;
        }
        vorbis_block_init(&stream->m_Dsp, &stream->m_Block);
        // Set only after the dsp state and the block are both initialised, as FreeStream clears
        // the two together.
        stream->m_SynthesisReady = true;

        stream->m_Info.m_Rate = (uint32_t)stream->m_VorbisInfo.rate;
        stream->m_Info.m_Size = 0;
        stream->m_Info.m_Channels = (uint8_t)channels;
        // libvorbis delivers floats, so samples are 32 bits wide whatever the source of the
        // recording was.
        stream->m_Info.m_BitsPerSample = 32;
        stream->m_Info.m_IsInterleaved = settings.m_UseInterleaved;
        stream->m_Normalized = settings.m_UseNormalizedFloatRange;
        *out = stream;
        return RESULT_OK;
    }

    static void StbVorbisCloseStream(HDecodeStream handle)
    {
        FreeStream((StbVorbisStreamInfo*)handle);
    }

    // Copies n frames starting at `first` of the pending pcm to the output at frame `at`.
    static void CopyFrames(StbVorbisStreamInfo* stream, float** pcm, char* buffers[], uint32_t at, uint32_t n)
    {
        const uint32_t channels = stream->m_Info.m_Channels;
        if (stream->m_Normalized && stream->m_Info.m_IsInterleaved)
        {
            // Channels alternate in one buffer: for stereo, frame 10 of the right channel lands at
            // index 10 * 2 + 1 = 21.
            float* out = (float*)buffers[0];
            for (uint32_t c = 0; c < channels; ++c)
                for (uint32_t j = 0; j < n; ++j)
                    out[(at + j) * channels + c] = pcm[c][j];
            return;
        }
        for (uint32_t c = 0; c < channels; ++c)
        {
            float* out = (float*)buffers[c] + at;
            const float* in = pcm[c];
            // Scales libvorbis's nominal ±1.0 to the 16-bit range without rounding or clipping:
            // 0.5 becomes 16383.5, and a peak above 1.0 stays above 32767.
            for (uint32_t j = 0; j < n; ++j)
                out[j] = in[j] * 32767.0f;
        }
    }

    // Takes the cheapest source first on each pass: finished pcm, then a packet already read, then
    // new bytes from the sound data. A null `buffers` advances the stream without copying. On
    // RESULT_DECODE_ERROR *decoded is not written.
    static Result StbVorbisDecode(HDecodeStream handle, char* buffers[], uint32_t size, uint32_t* decoded)
    {
        QE_PROFILE_SCOPE("qeSoundCodec::StbVorbisDecode");
        StbVorbisStreamInfo* stream = (StbVorbisStreamInfo*)handle;
        // Byte counts are per channel buffer, 4 per frame, except in the normalised interleaved
        // form, where one stereo frame takes 8. A size of 4096 asks for 1024 frames in the first
        // case and 512 in the second.
        const uint32_t frame_bytes = (stream->m_Normalized && stream->m_Info.m_IsInterleaved) ? 4u * stream->m_Info.m_Channels : 4u;
        const uint32_t wanted = frame_bytes ? size / frame_bytes : 0;
        uint32_t done = 0;
        bool ended = false;

        while (done < wanted)
        {
            float** pcm = 0;
            int available = vorbis_synthesis_pcmout(&stream->m_Dsp, &pcm);
            if (available > 0)
            {
                // Frames beyond the request stay in the dsp state for the next call: with 1000
                // wanted and 1024 available, 24 remain.
                uint32_t n = wanted - done < (uint32_t)available ? wanted - done : (uint32_t)available;
                if (buffers)
                    CopyFrames(stream, pcm, buffers, done, n);
                // vorbis_synthesis_pcmout only shows the samples; without this call the same
                // frames would come out again.
                vorbis_synthesis_read(&stream->m_Dsp, (int)n);
                done += n;
                stream->m_Position += n;
                continue;
            }

            ogg_packet packet;
            PacketResult p = NextPacket(stream, &packet);
            if (p == PACKET_OK)
            {
                // After a Reset the data is read from its first byte again, so the three headers
                // come past once more. They are dropped unparsed, because m_VorbisInfo still holds
                // their contents.
                if (stream->m_HeadersToSkip > 0)
                {
                    --stream->m_HeadersToSkip;
                    continue;
                }
                int r = vorbis_synthesis(&stream->m_Block, &packet);
                // A packet that is not audio is passed over without failing the stream.
                if (r == OV_ENOTAUDIO)
                    continue;
                if (r == 0)
                    r = vorbis_synthesis_blockin(&stream->m_Dsp, &stream->m_Block);
                if (r != 0)
                {
                    qeLogWarning("Vorbis decoder returned error code %d.", r);
                    return RESULT_DECODE_ERROR;
                }
                // The first audio packet only primes the overlap and gives no frames, so the
                // position leaves -1 here, before any frame is added to it.
                if (stream->m_Position < 0)
                    stream->m_Position = 0;
                continue;
            }
            if (p == PACKET_INVALID)
            {
                qeLogWarning("Vorbis decoder returned error code %d.", -1);
                return RESULT_DECODE_ERROR;
            }

            // No whole packet in what was read: read more, growing the input
            // when it is full.
            if (PendingBytes(stream) >= stream->m_InputCapacity)
            {
                // Once grown, the next pass finds no packet again but has room, and reaches
                // Refill. A packet that does not fit in the maximum capacity ends in a decode
                // error.
                if (GrowInput(stream))
                    continue;
                qeLogWarning("Vorbis needs more data to produce new samples than expected!");
                return RESULT_DECODE_ERROR;
            }
            RefillResult r = Refill(stream);
            if (r == REFILL_FAILED)
                return RESULT_DECODE_ERROR;
            if (r == REFILL_NEW_DATA)
                continue;
            // With data merely late, `ended` stays false and the caller gets RESULT_OK with what
            // was decoded, possibly 0 bytes, and can try again later.
            ended = r == REFILL_END_OF_DATA;
            break;
        }

        *decoded = done * frame_bytes;
        // The end is reported only by a call that delivers nothing. With 300 frames left and 1024
        // wanted, this call returns RESULT_OK with 1200 bytes at 4 bytes a frame, and the next
        // returns RESULT_END_OF_STREAM with 0.
        return (ended && done == 0) ? RESULT_END_OF_STREAM : RESULT_OK;
    }

    // Skipping decodes every packet on the way, so the overlap state is right for the first frame
    // heard afterwards; it costs about as much as decoding.
    static Result StbVorbisSkipInStream(HDecodeStream handle, uint32_t size, uint32_t* skipped)
    {
        return StbVorbisDecode(handle, 0, size, skipped);
    }

    // Rewinds to the start without parsing the headers again. The serial, the grown input capacity
    // and the codec setup are kept; buffered bytes, packets and pcm are dropped.
    static Result StbVorbisResetStream(HDecodeStream handle)
    {
        StbVorbisStreamInfo* stream = (StbVorbisStreamInfo*)handle;
        ogg_sync_reset(&stream->m_Sync);
        // m_StreamStarted stays true, so the same serial is expected when the first page is read
        // again.
        if (stream->m_StreamStarted)
            ogg_stream_reset(&stream->m_Ogg);
        // Clears pending samples and overlap, which would otherwise be heard at the start of the
        // next pass.
        vorbis_synthesis_restart(&stream->m_Dsp);
        stream->m_StreamOffset = 0;
        stream->m_Position = -1;
        stream->m_HeadersToSkip = VORBIS_HEADER_PACKETS;
        return RESULT_OK;
    }

    static void StbVorbisGetInfo(HDecodeStream handle, Info* info)
    {
        *info = ((StbVorbisStreamInfo*)handle)->m_Info;
    }

    // Gives -1 after opening and after a Reset until an audio packet has been decoded; skipped
    // frames count like delivered ones.
    static int64_t StbVorbisGetInternalPos(HDecodeStream handle)
    {
        return ((StbVorbisStreamInfo*)handle)->m_Position;
    }

    void RegisterStbVorbisDecoder()
    {
        // Static because the registry links this very record through its m_Next field instead of a
        // copy.
        static DecoderDesc desc = {"VorbisDecoderStb", FORMAT_VORBIS, 5, StbVorbisOpenStream, StbVorbisCloseStream,
                                   StbVorbisDecode, StbVorbisResetStream, StbVorbisSkipInStream, StbVorbisGetInfo,
                                   StbVorbisGetInternalPos, 0};
        // Linking the record a second time would overwrite its m_Next and could make the list
        // point back at itself, so repeated calls do nothing.
        static bool registered = false;
        if (!registered)
            RegisterDecoder(&desc);
        registered = true;
    }
}
