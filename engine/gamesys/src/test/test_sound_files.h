#pragma once
// Sound files for the game system's sound tests, made from their bytes: a
// 16-bit mono WAV at 48000 Hz and the first page of Ogg streams.
#include <stdint.h>
#include <string.h>

#include <string>

namespace qeGameSystemTest
{
    // A square wave of `frames` frames (period 100) at +-`amplitude`.
    inline std::string SquareWav(uint32_t frames, int16_t amplitude)
    {
        const uint32_t rate = 48000, data_size = frames * 2;
        std::string bytes = "RIFF" + std::string(4, '\0') + "WAVEfmt " + std::string(20, '\0') + "data" + std::string(4, '\0');
        auto put32 = [&bytes](size_t at, uint32_t v) { memcpy(&bytes[at], &v, 4); };
        auto put16 = [&bytes](size_t at, uint16_t v) { memcpy(&bytes[at], &v, 2); };
        put32(4, 36 + data_size);
        put32(16, 16);
        put16(20, 1);          // linear PCM
        put16(22, 1);          // mono
        put32(24, rate);
        put32(28, rate * 2);   // bytes a second
        put16(32, 2);          // bytes a frame
        put16(34, 16);
        put32(40, data_size);
        for (uint32_t f = 0; f < frames; ++f)
        {
            int16_t v = (f / 50) % 2 ? (int16_t)-amplitude : amplitude;
            bytes.append((const char*)&v, 2);
        }
        return bytes;
    }

    // The first page of an Ogg stream with `segments` segments, so that its
    // first packet starts at byte 28, then `rest`.
    inline std::string OggFile(const std::string& packet, uint8_t segments = 1, const std::string& rest = "")
    {
        std::string bytes = "OggS" + std::string(22, '\0');
        bytes += (char)segments;
        bytes += '\0';
        bytes += packet;
        bytes.resize(bytes.size() < 35 ? 35 : bytes.size(), '\0');
        return bytes + rest;
    }

    const std::string VORBIS_PACKET = std::string("\x01vorbis", 7);
    const std::string OPUS_PACKET = "OpusHead";

    // Ogg Opus as far as sniffing goes; no decoder reads it.
    inline std::string OpusHeaderOnly()
    {
        return OggFile(OPUS_PACKET);
    }
}
