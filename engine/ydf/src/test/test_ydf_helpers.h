#pragma once
// Fixtures of the data description tests: wire data made from protobuf text by
// protoc (path and schema folders given by the build), and a capture of the
// log lines a call prints.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <string>
#include <gtest/gtest.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ydf/ydf.h>
#include <qetest/protoc.h>

namespace qeYDFTest
{
    // Every schema a fixture may name a type of.
    static const char* const SCHEMAS =
        "ydf_test.proto manifest_ydf.proto resource_ydf.proto lua_source_ydf.proto struct_ydf.proto "
        "data_ydf.proto properties_ydf.proto lua_ydf.proto system_ydf.proto engine_ydf.proto";

    inline std::string TempPath(const char* tag)
    {
        return qeTest::TempFilePath(std::string("ydf_test_") + tag);
    }

    using qeTest::ReadFile;
    using qeTest::WriteFile;

    // Runs protoc with `mode` ("--encode=pkg.type" or "--decode=pkg.type") over `input`.
    inline std::string RunProtoc(const std::string& mode, const std::string& input)
    {
        return qeTest::RunProtoc(QE_YDF_PROTO_PATH, mode, SCHEMAS, input);
    }

    // Wire bytes of a message of `type` ("ydf_test.cue") written as protobuf text.
    inline std::string Encode(const char* type, const std::string& text)
    {
        return RunProtoc(std::string("--encode=") + type, text);
    }

    // protoc's text of wire bytes of `type`.
    inline std::string Decode(const char* type, const std::string& bytes)
    {
        return RunProtoc(std::string("--decode=") + type, bytes);
    }

    // Collects the lines logged between construction and Text().
    struct LogCapture
    {
        std::string m_Path;
        LogCapture() : m_Path(TempPath("log")) { qeLog::OpenLogFile(m_Path.c_str()); }
        ~LogCapture() { qeLog::CloseLogFile(); unlink(m_Path.c_str()); }
        std::string Text() { qeLog::CloseLogFile(); return ReadFile(m_Path); }
    };

    inline size_t CountOccurrences(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    // A loaded block that frees itself.
    template <typename T>
    struct Loaded
    {
        T*            m_Message = 0;
        uint32_t      m_Size = 0;
        qeYDF::Result m_Result = qeYDF::RESULT_INTERNAL_ERROR;

        Loaded(const std::string& bytes, bool use_offsets = false)
        {
            m_Result = qeYDF::LoadMessageEx(bytes.data(), (uint32_t)bytes.size(), T::m_YDFDescriptor,
                                            (void**)&m_Message, use_offsets, &m_Size);
        }
        ~Loaded()
        {
            if (m_Message)
                qeYDF::FreeMessage(m_Message);
        }
        T* operator->() { return m_Message; }
        Loaded(const Loaded&) = delete;
        Loaded& operator=(const Loaded&) = delete;
    };

    // Whether [p, p + size) lies inside the block.
    inline bool InBlock(const void* block, uint32_t block_size, const void* p, size_t size)
    {
        uintptr_t b = (uintptr_t)block, q = (uintptr_t)p;
        return q >= b && q + size <= b + block_size;
    }
}
