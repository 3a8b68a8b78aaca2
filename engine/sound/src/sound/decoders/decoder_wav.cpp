// RIFF WAVE decoder: linear PCM passed through as stored, and 4-bit IMA
// ADPCM expanded to 16-bit samples. Reads the sound data only through
// SoundDataRead at explicit offsets, so whole and streamed data are alike.
#include <stdint.h>
#include <string.h>

#include <qesdk/ylib/array.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>
#include "ylib/profile.h"
#include "sound/sound_private.h"

namespace qeSoundCodec
{
    // Walks the RIFF chunks to find a format and a data chunk, then serves the data chunk as
    // interleaved samples through a table of callbacks. Open builds the stream object, and its
    // m_IsImaAdpcm flag tells the later calls which concrete type a handle points to. m_Cursor
    // counts the data bytes read so far: for PCM that is the play position, while for ADPCM a
    // compressed block and a few decoded frames sit between it and the caller. Decode, skip, reset
    // and position share this state, so a change in one has to keep the others in step.
    static const uint16_t WAV_FORMAT_PCM = 0x01;
    static const uint16_t WAV_FORMAT_IMA_ADPCM = 0x11;

    // Indexed by the whole 4-bit code. The sign bit has no influence, so both halves are equal:
    // magnitudes 0 to 3 lower the step index by one, larger ones raise it by 2 to 8.
    static const int8_t IMA_INDEX_TABLE[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

    static const int32_t IMA_STEP_TABLE[89] = {
        7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
        107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
        876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428,
        4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350,
        22385, 24623, 27086, 29794, 32767};

    // Keeps an index inside the 89 entries of IMA_STEP_TABLE. Both sources of an index need it:
    // the sum in ImaStep can leave the range at either end (0 - 1, 88 + 8), and a block header can
    // hold any byte value.
    static int32_t ClampStepIndex(int32_t index)
    {
        return index < 0 ? 0 : (index > 88 ? 88 : index);
    }

    // State common to both formats, and the complete state for PCM. Handles are cast back to this
    // type and then further down when m_IsImaAdpcm is set, so the flag must match the type that
    // was allocated.
    struct WavStreamInfo
    {
        // Virtual because WavCloseStream deletes through this base type, and an ADPCM stream has
        // arrays of its own to destroy.
        virtual ~WavStreamInfo() {}

        // m_Size is the stored length of the data chunk in bytes, so for ADPCM it measures
        // compressed data although m_BitsPerSample says 16.
        Info                m_Info;
        uint8_t             m_IsImaAdpcm : 1;
        uint32_t            m_Cursor;
        uint32_t            m_DataOffset;
        qeSound::HSoundData m_SoundData;
    };

    // m_Step caches IMA_STEP_TABLE[m_StepIndex], so code that changes the index must reload the
    // step afterwards.
    struct ImaChannelState
    {
        int32_t m_Predictor;
        int32_t m_StepIndex;
        int32_t m_Step;
    };

    struct ImaAdpcmStreamInfo : WavStreamInfo
    {
        qeArray<int16_t> m_Leftovers;       // interleaved frames decoded past a request
        qeArray<uint8_t> m_Block;           // the block being decoded
        uint32_t         m_BlockPosition;   // next byte of m_Block to decode; 0: a new block starts
        ImaChannelState  m_Channel[2];
        uint16_t         m_BlockAlign;
        uint16_t         m_LeftoverReadPos; // frames of m_Leftovers already delivered
    };

    // Expands one 4-bit code, v in 0 to 15, to the next sample. The difference is built from the
    // step in force before this code, which is why m_Step is reloaded last although the index
    // moves first. From predictor 0, index 0 and step 7, code 4 gives (7 >> 3) + 7 = 7, the index
    // becomes 2 and the next step 9.
    static inline int16_t ImaStep(ImaChannelState* ch, uint8_t v)
    {
        ch->m_StepIndex = ClampStepIndex(ch->m_StepIndex + IMA_INDEX_TABLE[v]);
        int32_t s = ch->m_Step;
        int32_t diff = s >> 3;
        if (v & 1)
            diff += s >> 2;
        if (v & 2)
            diff += s >> 1;
        if (v & 4)
            diff += s;
        // Bit 3 is the sign. The sum saturates at the 16-bit limits; otherwise the cast on return
        // could turn a loud peak into its opposite.
        if (v & 8)
            ch->m_Predictor = ch->m_Predictor - diff < -32768 ? -32768 : ch->m_Predictor - diff;
        else
            ch->m_Predictor = ch->m_Predictor + diff > 32767 ? 32767 : ch->m_Predictor + diff;
        ch->m_Step = IMA_STEP_TABLE[ch->m_StepIndex];
        return (int16_t)ch->m_Predictor;
    }

    // Assembled byte by byte, so the result depends neither on the host's byte order nor on the
    // alignment of p.
    static uint16_t ReadU16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
    static uint32_t ReadU32(const uint8_t* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); }

    // Succeeds once a usable "fmt " chunk and a later "data" chunk are found, and hands the caller
    // a new stream that WavCloseStream must free. On failure *out is left untouched and a stream
    // built so far is deleted. The body of the data chunk is not read here.
    static Result WavOpenStream(qeSound::HSoundData sound_data, HDecodeStream* out)
    {
        uint8_t riff[12];
        uint32_t read = 0;
        qeSound::Result r = qeSound::SoundDataRead(sound_data, 0, sizeof(riff), riff, &read);
        if (r < 0)
        {
            qeLogError("Failed to read riff header: %d", (int)r);
            return RESULT_INVALID_FORMAT;
        }
        // A read can succeed and still deliver fewer bytes than asked, so the count is checked
        // apart from the result.
        if (read < sizeof(riff))
        {
            qeLogWarning("Available data size too small for riff header");
            return RESULT_INVALID_FORMAT;
        }
        if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0)
        {
            qeLogWarning("Wav: Unknown header: chunk: %08x %c%c%c%c  format: %08x", ReadU32(riff), riff[0], riff[1],
                         riff[2], riff[3], ReadU32(riff + 8));
            return RESULT_INVALID_FORMAT;
        }

        WavStreamInfo* stream = 0;
        bool format_found = false;
        bool data_found = false;
        // 64-bit so that chunk sizes near 4 GiB cannot wrap the walk back.
        uint64_t offset = sizeof(riff);
        // Keeps the chunk header and the start of its body within 32 bits, so the casts of offset
        // and body_offset below lose nothing.
        while (offset + 8 <= UINT32_MAX)
        {
            uint8_t header[8];
            read = 0;
            r = qeSound::SoundDataRead(sound_data, (uint32_t)offset, sizeof(header), header, &read);
            if (r < 0)
            {
                qeLogError("Failed to read common header: %d", (int)r);
                break;
            }
            // Running out of chunks ends the walk; the break leads to the cleanup and the message
            // after the loop.
            if (read < sizeof(header))
                break;
            uint32_t body_size = ReadU32(header + 4);
            uint64_t body_offset = offset + 8;

            if (memcmp(header, "fmt ", 4) == 0)
            {
                uint8_t fmt[16];
                read = 0;
                r = qeSound::SoundDataRead(sound_data, (uint32_t)body_offset, sizeof(fmt), fmt, &read);
                if (r < 0)
                {
                    delete stream;
                    qeLogError("WAV sound data seems corrupt or truncated: %d", (int)r);
                    return RESULT_INVALID_FORMAT;
                }
                // The read may reach into the next chunk when this one is short, so the smaller
                // count decides: body_size 14 with 16 bytes read gives 14 and is refused.
                uint32_t held = body_size < read ? body_size : read;
                if (held < sizeof(fmt))
                {
                    delete stream;
                    qeLogError("WAV \"fmt \" chunk holds %u of its 16 bytes", held);
                    return RESULT_INVALID_FORMAT;
                }
                uint16_t tag = ReadU16(fmt);
                uint16_t channels = ReadU16(fmt + 2);
                uint32_t rate = ReadU32(fmt + 4);
                uint16_t block_align = ReadU16(fmt + 12);
                uint16_t bits = ReadU16(fmt + 14);

                // A repeated "fmt " chunk replaces the earlier one, whose stream would otherwise
                // leak.
                delete stream;
                stream = 0;
                // IMA ADPCM state exists for one or two channels only.
                if (tag == WAV_FORMAT_PCM)
                {
                    stream = new WavStreamInfo();
                    stream->m_IsImaAdpcm = 0;
                }
                else if (tag == WAV_FORMAT_IMA_ADPCM && bits == 4 && channels >= 1 && channels <= 2)
                {
                    // A block header takes 4 bytes per channel, so stereo needs at least 8.
                    // Refusing 0 also keeps the division by m_BlockAlign in WavGetInternalPos
                    // defined.
                    if (block_align == 0 || block_align < 4u * channels)
                    {
                        qeLogError("WAV IMA ADPCM block align %u is below the block header of %u channels",
                                   (unsigned)block_align, (unsigned)channels);
                        return RESULT_INVALID_FORMAT;
                    }
                    ImaAdpcmStreamInfo* ima = new ImaAdpcmStreamInfo();
                    ima->m_IsImaAdpcm = 1;
                    ima->m_BlockAlign = block_align;
                    // Reserved up front because DecodeImaAdpcm lets SoundDataRead write straight
                    // to m_Block.End() and sets the size afterwards.
                    ima->m_Block.SetCapacity(block_align);
                    // Room for one 8-frame stereo group, 16 samples; a mono group of 2 frames
                    // needs less.
                    ima->m_Leftovers.SetCapacity(channels * 8u);
                    ima->m_BlockPosition = 0;
                    ima->m_LeftoverReadPos = 0;
                    memset(ima->m_Channel, 0, sizeof(ima->m_Channel));
                    stream = ima;
                }
                else
                {
                    qeLogError("Only wav-files with 8 or 16 bit PCM or IMA ADPCM format (format=0x01 or 0x11) supported, "
                               "got format=%02x and bitdepth=%d", (unsigned)tag, (int)bits);
                    return RESULT_INVALID_FORMAT;
                }
                stream->m_SoundData = sound_data;
                stream->m_Cursor = 0;
                stream->m_DataOffset = 0;
                stream->m_Info.m_Rate = rate;
                stream->m_Info.m_Size = 0;
                stream->m_Info.m_Channels = (uint8_t)channels;
                stream->m_Info.m_BitsPerSample = stream->m_IsImaAdpcm ? 16 : (uint8_t)bits;
                stream->m_Info.m_IsInterleaved = 1;
                format_found = true;
            }
            else if (memcmp(header, "data", 4) == 0 && stream)
            {
                // Reads address the data as 32-bit offsets: a body claimed past
                // 4 GiB is cut there (it cannot be read anyway).
                uint64_t size = body_size;
                // With body_offset 44 and a claimed size of 0xFFFFFFFF, size becomes 0xFFFFFFFF -
                // 44 = 0xFFFFFFD3.
                if (body_offset + size > UINT32_MAX)
                    size = body_offset <= UINT32_MAX ? UINT32_MAX - body_offset : 0;
                stream->m_Info.m_Size = (uint32_t)size;
                stream->m_DataOffset = (uint32_t)(body_offset <= UINT32_MAX ? body_offset : UINT32_MAX);
                data_found = true;
            }

            // Chunks are padded to an even length that body_size leaves out: a 17-byte body at
            // offset 20 puts the next header at 38, not 37.
            offset = body_offset + body_size + (body_size & 1);
            if (format_found && data_found)
            {
                stream->m_Cursor = 0;
                *out = stream;
                return RESULT_OK;
            }
        }

        delete stream;
        qeLogWarning("Format (%d) or data (%d)  not found", format_found ? 1 : 0, data_found ? 1 : 0);
        return RESULT_INVALID_FORMAT;
    }

    static void WavCloseStream(HDecodeStream handle)
    {
        QE_ASSERT(handle && "stream");
        delete (WavStreamInfo*)handle;
    }

    // Copies up to size bytes and moves m_Cursor by what really arrived, so a short read resumes
    // at the right byte next time. The end is tested before the zero-size case, so a request for 0
    // bytes at the end still reports RESULT_END_OF_STREAM.
    static Result DecodePcm(WavStreamInfo* stream, char* out, uint32_t size, uint32_t* decoded)
    {
        uint32_t left = stream->m_Info.m_Size - stream->m_Cursor;
        uint32_t n = size < left ? size : left;
        *decoded = 0;
        if (left == 0)
            return RESULT_END_OF_STREAM;
        if (n == 0)
            return RESULT_OK;
        uint32_t read = 0;
        qeSound::Result r = qeSound::SoundDataRead(stream->m_SoundData, stream->m_DataOffset + stream->m_Cursor, n, out, &read);
        if (r == qeSound::RESULT_OK || r == qeSound::RESULT_PARTIAL_DATA)
        {
            // A count above n would carry m_Cursor past m_Size, and the unsigned subtraction for
            // left would then wrap.
            read = read < n ? read : n;
            *decoded = read;
            stream->m_Cursor += read;
            return RESULT_OK;
        }
        if (r == qeSound::RESULT_END_OF_STREAM)
            return RESULT_END_OF_STREAM;
        // Streamed data not loaded yet plays as silence.
        return RESULT_OK;
    }

    // Decodes n frames (a whole number of 2-frame mono or 8-frame stereo
    // groups, all present in the block) to interleaved samples.
    static void DecodeImaFrames(ImaAdpcmStreamInfo* stream, int16_t* out, uint32_t n)
    {
        const uint8_t* block = stream->m_Block.Begin();
        uint32_t pos = stream->m_BlockPosition;
        if (stream->m_Info.m_Channels == 1)
        {
            ImaChannelState* ch = &stream->m_Channel[0];
            for (uint32_t i = 0; i < n; i += 2)
            {
                // The low nibble is the earlier sample. Their order matters beyond these two,
                // since each sample builds on the one before it.
                uint8_t b = block[pos++];
                out[i] = ImaStep(ch, b & 0x0f);
                out[i + 1] = ImaStep(ch, b >> 4);
            }
        }
        else
        {
            for (uint32_t group = 0; group < n; group += 8)
            {
                // A group is 4 bytes of codes for channel 0 followed by 4 bytes for channel 1, 8
                // samples each, interleaved on the way out.
                for (uint32_t c = 0; c < 2; ++c)
                {
                    ImaChannelState* ch = &stream->m_Channel[c];
                    const uint8_t* half = block + pos + 4 * c;
                    for (uint32_t k = 0; k < 4; ++k)
                    {
                        // For group 8, channel 1 and k = 1, the low nibble goes to out[(8 + 2) * 2
                        // + 1] = out[21] and the high one to out[23], in frames 10 and 11.
                        out[(group + 2 * k) * 2 + c] = ImaStep(ch, half[k] & 0x0f);
                        out[(group + 2 * k + 1) * 2 + c] = ImaStep(ch, half[k] >> 4);
                    }
                }
                pos += 8;
            }
        }
        stream->m_BlockPosition = pos;
    }

    // Delivers whole frames in three stages: those left from the previous call, then groups
    // decoded straight to out, then a last group through m_Leftovers when less than a group is
    // still wanted. With enough data loaded, a stereo request for 21 frames decodes 16 directly
    // and 8 into m_Leftovers, delivers 5 of those and keeps 3. *decoded is set whatever the
    // result, so samples can come together with an error.
    static Result DecodeImaAdpcm(ImaAdpcmStreamInfo* stream, char* out_bytes, uint32_t size, uint32_t* decoded)
    {
        const uint32_t channels = stream->m_Info.m_Channels;
        const uint32_t frame_bytes = channels * 2;
        const int32_t granularity = channels == 1 ? 2 : 8;
        int16_t* out = (int16_t*)out_bytes;
        // Signed because the last group can take it below zero; a negative value later tells that
        // m_Leftovers was filled.
        int64_t wanted = size / frame_bytes;
        uint32_t written = 0;   // frames
        bool ended = false;
        bool failed = false;

        if (stream->m_Leftovers.Size() > 0)
        {
            uint32_t held = stream->m_Leftovers.Size() / channels;
            uint32_t n = held - stream->m_LeftoverReadPos;
            n = wanted < n ? (uint32_t)wanted : n;
            memcpy(out, stream->m_Leftovers.Begin() + stream->m_LeftoverReadPos * channels, n * frame_bytes);
            stream->m_LeftoverReadPos += n;
            written += n;
            wanted -= n;
            // If frames are still wanted after this, the leftovers have run out, so the loop can
            // refill the array without losing any.
            if (stream->m_LeftoverReadPos == held)
            {
                stream->m_Leftovers.SetSize(0);
                stream->m_LeftoverReadPos = 0;
            }
        }

        while (wanted > 0)
        {
            qeArray<uint8_t>& block = stream->m_Block;
            // A partly loaded block is topped up here on later passes or calls, so streamed data
            // may arrive in pieces.
            if (block.Size() < stream->m_BlockAlign && stream->m_Cursor < stream->m_Info.m_Size)
            {
                // Never past the data chunk, whatever follows it in the file.
                uint32_t want = stream->m_BlockAlign - block.Size();
                uint32_t left = stream->m_Info.m_Size - stream->m_Cursor;
                want = want < left ? want : left;
                uint32_t read = 0;
                qeSound::Result r = qeSound::SoundDataRead(stream->m_SoundData, stream->m_DataOffset + stream->m_Cursor,
                                                           want, block.End(), &read);
                if (r == qeSound::RESULT_OK || r == qeSound::RESULT_PARTIAL_DATA)
                {
                    read = read < want ? read : want;
                    stream->m_Cursor += read;
                    block.SetSize(block.Size() + read);
                }
                else
                {
                    ended = r == qeSound::RESULT_END_OF_STREAM;
                    failed = !ended;
                    break;
                }
            }

            // Position 0 means the header is not parsed yet. It restarts predictor and step index
            // for each channel, so earlier blocks have no influence on this one.
            if (stream->m_BlockPosition == 0)
            {
                // With an incomplete header this is the end only if the data chunk is used up;
                // otherwise the bytes stay in the block and a later call tries again.
                if (block.Size() < 4 * channels)
                {
                    ended = stream->m_Cursor >= stream->m_Info.m_Size;
                    break;
                }
                for (uint32_t c = 0; c < channels; ++c)
                {
                    const uint8_t* header = block.Begin() + 4 * c;
                    ImaChannelState* ch = &stream->m_Channel[c];
                    ch->m_Predictor = (int16_t)ReadU16(header);
                    // Read as signed, so a byte of 0x80 or more clamps to 0, while 89 to 127 clamp
                    // to 88.
                    ch->m_StepIndex = ClampStepIndex((int8_t)header[2]);
                    ch->m_Step = IMA_STEP_TABLE[ch->m_StepIndex];
                }
                stream->m_BlockPosition = 4 * channels;
            }

            // Frames that the bytes held now can give. A mono byte holds 2. In stereo 8 bytes hold
            // 8 and a partial group must wait, hence the rounding: 30 bytes held at position 8
            // count as 24 - 8 = 16.
            uint32_t available;
            if (channels == 1)
                available = (block.Size() - stream->m_BlockPosition) * 2;
            else
                available = (block.Size() & ~7u) > stream->m_BlockPosition ? (block.Size() & ~7u) - stream->m_BlockPosition : 0;
            // Less than a group is rounded up, more is rounded down, so DecodeImaFrames gets whole
            // groups: in stereo 5 becomes 8 and 21 becomes 16.
            int64_t requested = wanted < granularity ? granularity : wanted - wanted % granularity;
            uint32_t n = (uint32_t)(requested < available ? requested : available);
            if (n == 0)
            {
                if (block.Size() == stream->m_BlockAlign)
                {
                    // A stereo block whose size is not a whole number of
                    // 8-byte groups: its tail cannot be decoded, move on.
                    block.SetSize(0);
                    stream->m_BlockPosition = 0;
                    continue;
                }
                ended = stream->m_Cursor >= stream->m_Info.m_Size;
                break;
            }

            if (wanted < requested)
            {
                stream->m_Leftovers.SetSize(channels * n);
                stream->m_LeftoverReadPos = 0;
                DecodeImaFrames(stream, stream->m_Leftovers.Begin(), n);
            }
            else
            {
                DecodeImaFrames(stream, out + written * channels, n);
                written += n;
            }
            // Cleared together, so that the next pass loads a new block and parses its header.
            if (stream->m_BlockPosition >= stream->m_BlockAlign)
            {
                stream->m_BlockPosition = 0;
                block.SetSize(0);
            }
            wanted -= n;
        }

        // Stereo with wanted at -3 means 8 frames were decoded for 5, so n = 8 - 3 = 5 go out and
        // the next call starts at leftover frame 5.
        if (wanted < 0)
        {
            uint32_t n = (uint32_t)(granularity + wanted);
            memcpy(out + written * channels, stream->m_Leftovers.Begin(), n * frame_bytes);
            stream->m_LeftoverReadPos = (uint16_t)n;
            written += n;
        }

        *decoded = written * frame_bytes;
        if (failed)
            return RESULT_DECODE_ERROR;
        // The end is held back while this call produced frames; a later call reports it with 0
        // bytes.
        if (ended && written == 0)
            return RESULT_END_OF_STREAM;
        return RESULT_OK;
    }

    static Result WavDecodeStream(HDecodeStream handle, char* buffers[], uint32_t size, uint32_t* decoded)
    {
        QE_PROFILE_SCOPE("qeSoundCodec::WavDecodeStream");
        WavStreamInfo* stream = (WavStreamInfo*)handle;
        QE_ASSERT(stream->m_Cursor <= stream->m_Info.m_Size && "streamInfo->m_Cursor <= streamInfo->m_Info.m_Size");
        if (stream->m_IsImaAdpcm)
            return DecodeImaAdpcm((ImaAdpcmStreamInfo*)stream, buffers[0], size, decoded);
        return DecodePcm(stream, buffers[0], size, decoded);
    }

    // PCM just moves the cursor. ADPCM has to decode and throw away, since a sample depends on the
    // ones before it in its block.
    static Result WavSkipInStream(HDecodeStream handle, uint32_t size, uint32_t* skipped)
    {
        WavStreamInfo* stream = (WavStreamInfo*)handle;
        *skipped = 0;
        if (!stream->m_IsImaAdpcm)
        {
            if (stream->m_Cursor >= stream->m_Info.m_Size)
                return RESULT_END_OF_STREAM;
            uint32_t left = stream->m_Info.m_Size - stream->m_Cursor;
            uint32_t n = size < left ? size : left;
            stream->m_Cursor += n;
            *skipped = n;
            return RESULT_OK;
        }
        if (size == 0)
            return RESULT_OK;
        // Whole frames, so that every step lands on a frame boundary.
        uint32_t frame_bytes = stream->m_Info.m_Channels * 2u;
        size -= size % frame_bytes;
        int16_t scratch[256];
        char* buffers[1] = {(char*)scratch};
        Result result = RESULT_OK;
        while (*skipped < size)
        {
            uint32_t step = size - *skipped;
            step = step < sizeof(scratch) ? step : (uint32_t)sizeof(scratch) - sizeof(scratch) % frame_bytes;
            uint32_t done = 0;
            result = DecodeImaAdpcm((ImaAdpcmStreamInfo*)stream, buffers[0], step, &done);
            *skipped += done;
            // OK with no progress means the data is not loaded yet; without the second test the
            // loop would spin on it.
            if (result != RESULT_OK || done == 0)
                break;
        }
        if (result == RESULT_END_OF_STREAM && *skipped > 0)
            return RESULT_OK;
        return result;
    }

    // The channel state needs no clearing, because position 0 makes the next decode take it from
    // the first block's header. Leftovers must go, or old frames would play before the start.
    static Result WavResetStream(HDecodeStream handle)
    {
        WavStreamInfo* stream = (WavStreamInfo*)handle;
        stream->m_Cursor = 0;
        if (stream->m_IsImaAdpcm)
        {
            ImaAdpcmStreamInfo* ima = (ImaAdpcmStreamInfo*)stream;
            ima->m_BlockPosition = 0;
            ima->m_Block.SetSize(0);
            ima->m_Leftovers.SetSize(0);
            ima->m_LeftoverReadPos = 0;
        }
        return RESULT_OK;
    }

    static void WavGetInfo(HDecodeStream handle, Info* info)
    {
        *info = ((WavStreamInfo*)handle)->m_Info;
    }

    static int64_t WavGetInternalPos(HDecodeStream handle)
    {
        WavStreamInfo* stream = (WavStreamInfo*)handle;
        if (!stream->m_IsImaAdpcm)
        {
            uint32_t frame_bytes = (uint32_t)stream->m_Info.m_Channels * stream->m_Info.m_BitsPerSample / 8;
            return frame_bytes ? (int64_t)(stream->m_Cursor / frame_bytes) : 0;
        }
        ImaAdpcmStreamInfo* ima = (ImaAdpcmStreamInfo*)stream;
        uint64_t align = ima->m_BlockAlign;
        // m_Cursor less the bytes held is where the current block starts; m_BlockPosition adds
        // what is decoded of it.
        uint64_t consumed = (uint64_t)ima->m_Cursor - ima->m_Block.Size() + ima->m_BlockPosition;
        uint64_t blocks = consumed / align;
        uint64_t rest = consumed % align;
        // Mono gives 2 frames per byte after the 4-byte header, so an align of 256 gives 504 per
        // block. Consumed 356 is then 1 block and rest 100: 504 + 192 = 696. The test on rest
        // keeps the unsigned subtraction from wrapping at a block's start.
        if (ima->m_Info.m_Channels == 1)
            return (int64_t)(blocks * (2 * align - 8) + (rest > 4 ? 2 * rest - 8 : 0));
        return (int64_t)(blocks * (align - 8) + (rest > 8 ? rest - 8 : 0));
    }

    // Repeated calls register once. The descriptor is static because its address is handed over,
    // and its values are positional, so they must follow the field order of DecoderDesc.
    void RegisterWavDecoder()
    {
        static DecoderDesc desc = {"WavDecoder", FORMAT_WAV, 0, WavOpenStream, WavCloseStream, WavDecodeStream,
                                   WavResetStream, WavSkipInStream, WavGetInfo, WavGetInternalPos, 0};
        static bool registered = false;
        if (!registered)
            RegisterDecoder(&desc);
        registered = true;
    }
}
