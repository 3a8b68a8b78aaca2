// "texturec" files made while the tests run: a texture_image written as
// protobuf text, encoded by protoc, framed with its little-endian length and
// followed by the pixel data.
#pragma once

#include <stdint.h>

#include <string>

#include <qetest/protoc.h>

namespace qeTextureTest
{
    inline std::string EncodeTextureImage(const std::string& text)
    {
        return qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "texture_ydf.proto", "game_system.texture_image", text);
    }

    inline std::string Frame(const std::string& message, const std::string& pixels)
    {
        uint32_t length = (uint32_t)message.size();
        std::string out;
        out.push_back((char)(length & 0xff));
        out.push_back((char)((length >> 8) & 0xff));
        out.push_back((char)((length >> 16) & 0xff));
        out.push_back((char)((length >> 24) & 0xff));
        return out + message + pixels;
    }

    // A whole "texturec" file from protobuf text and pixels.
    inline std::string TextureFile(const std::string& text, const std::string& pixels)
    {
        return Frame(EncodeTextureImage(text), pixels);
    }

    // Protobuf text of one uncompressed alternative with a single level at
    // offset 0 covering `size` bytes.
    inline std::string OneLevel(const char* format, uint32_t width, uint32_t height, uint32_t size)
    {
        return "alternatives { width: " + std::to_string(width) + " height: " + std::to_string(height) + " format: " + format +
               " mip_map_offset: 0 mip_map_size: " + std::to_string(size) + " mip_map_dimensions: " + std::to_string(width) +
               " mip_map_dimensions: " + std::to_string(height) + " data_size: " + std::to_string(size) + " }\n";
    }

    inline std::string Rgba(const uint8_t* bytes, size_t count)
    {
        return std::string((const char*)bytes, count);
    }
}
