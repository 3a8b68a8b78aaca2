#pragma once
// Shared by the property tests: a captured log, property declarations
// encoded from protobuf text by protoc, and containers that free themselves.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <properties_ydf.h>

#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

#include "gameobject/gameobject_props_private.h"

#include <qetest/protoc.h>

namespace qePropsTest
{
    using namespace qeGameObject;

    inline std::string TempPath(const char* what)
    {
        return std::string("/tmp/qe_props_") + std::to_string(getpid()) + "_" + what;
    }

    using qeTest::ReadFile;
    using qeTest::WriteFile;

    // Wire bytes of a "game_object.property_declarations" written as protobuf text.
    inline std::string EncodeDeclarations(const std::string& text)
    {
        return qeTest::EncodeProtoText(QE_YDF_PROTO_PATH, "properties_ydf.proto", "game_object.property_declarations", text);
    }

    // Declarations loaded from protobuf text; freed with the record.
    struct Declarations
    {
        qeGameObjectYDF::PropertyDeclarations* m_Message = 0;

        explicit Declarations(const std::string& text)
        {
            std::string bytes = EncodeDeclarations(text);
            EXPECT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &m_Message)) << text;
        }
        ~Declarations() { if (m_Message) qeYDF::FreeMessage(m_Message); }
        Declarations(const Declarations&) = delete;
        Declarations& operator=(const Declarations&) = delete;
    };

    // A container that is destroyed with the record.
    struct Container
    {
        PropertyContainer* m_C;
        explicit Container(PropertyContainer* c = 0) : m_C(c) {}
        ~Container() { DestroyPropertyContainer((uintptr_t)m_C); }
        Container(const Container&) = delete;
        Container& operator=(const Container&) = delete;
        PropertyContainer* operator->() const { return m_C; }
        PropertyContainer* Get() const { return m_C; }
    };

    // Lines logged by the game-object library while the record lives. Reading
    // them starts the file anew.
    struct LogCapture
    {
        std::string m_Path;
        LogCapture() : m_Path(TempPath("log")) { qeLog::OpenLogFile(m_Path.c_str()); }
        ~LogCapture() { qeLog::CloseLogFile(); unlink(m_Path.c_str()); }
        // The game-object lines so far (the file's own notes left out).
        std::string Text()
        {
            qeLog::CloseLogFile();
            std::string all = ReadFile(m_Path);
            qeLog::OpenLogFile(m_Path.c_str());
            std::string text;
            for (size_t at = 0; at < all.size();)
            {
                size_t end = all.find('\n', at);
                end = end == std::string::npos ? all.size() : end + 1;
                std::string line = all.substr(at, end - at);
                if (line.find(":GAMEOBJECT: ") != std::string::npos)
                    text += line;
                at = end;
            }
            return text;
        }
    };

    inline PropertyVariant Get(const PropertyContainer* c, uint64_t id, int32_t* out_result = 0, const Properties* properties = 0)
    {
        PropertyVariant v;
        int32_t result = PropertyContainerGetProperty(properties, (uintptr_t)c, id, &v);
        if (out_result)
            *out_result = result;
        return v;
    }

    inline uint64_t H(const char* text)
    {
        return qeHashString64(text);
    }

    // Quiet console, reverse hashes on: the printed names read as texts.
    class PropsTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeYlib::SetDebugFlag(false);
            qeHashEnableReverseHash(true);
        }
        void TearDown() override
        {
            qeHashEnableReverseHash(false);
            qeYlib::SetDebugFlag(true);
        }
    };
}
