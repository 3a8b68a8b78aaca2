#pragma once
// Fixtures made from protobuf text by protoc when the tests run. The test
// target gives protoc's path as QE_PROTOC; the schema folders are the
// caller's (each library's build names its own).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include <qetest/files.h>

namespace qeTest
{
    // Runs protoc with `mode` ("--encode=pkg.type" or "--decode=pkg.type")
    // over `input`, with the schemas `schemas` (space separated file names)
    // looked up in `proto_path` (folders separated by ':'). Returns protoc's
    // output; a failure is reported to the test with protoc's message and
    // gives an empty result.
    inline std::string RunProtoc(const std::string& proto_path, const std::string& mode,
                                 const std::string& schemas, const std::string& input)
    {
        TempDir dir("qe_protoc");
        std::string in = dir / "in", out = dir / "out", err = dir / "err";
        WriteFile(in, input);
        std::string command = std::string(QE_PROTOC) + " --proto_path=" + proto_path + " " + mode + " " + schemas +
                              " < " + in + " > " + out + " 2> " + err;
        if (system(command.c_str()) != 0)
        {
            ADD_FAILURE() << "protoc " << mode << " failed: " << ReadFile(err) << "\ninput:\n" << input;
            return std::string();
        }
        return ReadFile(out);
    }

    // Wire bytes of a message of `type` ("pkg.type") written as protobuf text.
    inline std::string EncodeProtoText(const std::string& proto_path, const std::string& schemas, const char* type,
                                       const std::string& text)
    {
        return RunProtoc(proto_path, std::string("--encode=") + type, schemas, text);
    }
}
