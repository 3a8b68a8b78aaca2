/*
 * Locates fixture archives, loads files into byte vectors and rebuilds the expected members from a
 * text list beside each archive. Members reads that list line by line and loads each member's data
 * through ReadBytes, so tests can compare the zip layer's output with independent copies. A file
 * that cannot be opened is recorded as a test failure, and the caller still gets an empty result
 * back.
 */
#pragma once
// Shared by the zip tests: the archives written by Python's zipfile when the
// tests were built (test_zip_fixtures.py) and the members it put in them.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#ifndef QE_ZIP_FIXTURE_DIR
#error "QE_ZIP_FIXTURE_DIR names the folder of the generated test archives"
#endif

namespace qeZipTest
{
    typedef std::vector<uint8_t> Bytes;

    inline std::string FixturePath(const std::string& name)
    {
        return std::string(QE_ZIP_FIXTURE_DIR) + "/" + name;
    }

    // ADD_FAILURE does not stop the test, so a caller that indexes into the result must expect it
    // to be empty.
    inline Bytes ReadBytes(const std::string& path)
    {
        Bytes out;
        FILE* file = fopen(path.c_str(), "rb");
        if (!file)
        {
            ADD_FAILURE() << "cannot open " << path;
            return out;
        }
        uint8_t chunk[65536];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0)
            out.insert(out.end(), chunk, chunk + got);
        fclose(file);
        return out;
    }

    inline Bytes Fixture(const std::string& name)
    {
        return ReadBytes(FixturePath(name));
    }

    // The terminating NUL is not copied: "abc" gives three bytes.
    inline Bytes Text(const char* text)
    {
        return Bytes(text, text + strlen(text));
    }

    struct Member
    {
        uint32_t    m_Index;
        uint32_t    m_Method;
        std::string m_Name;
        Bytes       m_Data;
    };

    // The members zipfile wrote into NAME.zip, in directory order.
    inline std::vector<Member> Members(const std::string& archive)
    {
        std::vector<Member> out;
        // Cuts the last four characters, so the name must end in an extension such as ".zip":
        // "basic.zip" becomes "basic.members".
        std::string list = FixturePath(archive.substr(0, archive.size() - 4) + ".members");
        FILE* file = fopen(list.c_str(), "r");
        if (!file)
        {
            ADD_FAILURE() << "cannot open " << list;
            return out;
        }
        char line[2048];
        while (fgets(line, sizeof(line), file))
        {
            unsigned index = 0, method = 0;
            char hex[1024], data_file[512];
            // The widths are one below the array sizes and leave room for the NUL. The name is
            // written in hex because %s stops at white space, which a member name may contain.
            if (sscanf(line, "%u %u %1023s %511s", &index, &method, hex, data_file) != 4)
            {
                ADD_FAILURE() << "bad line " << line;
                // Members parsed before the bad line are still returned.
                break;
            }
            Member member;
            member.m_Index = index;
            member.m_Method = method;
            // Takes two digits at a time, so "6469722F" becomes "dir/". The test of the second
            // digit stops the loop before a lone last one.
            for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
            {
                char pair[3] = {hex[i], hex[i + 1], 0};
                member.m_Name += (char)strtoul(pair, nullptr, 16);
            }
            member.m_Data = ReadBytes(FixturePath(data_file));
            out.push_back(member);
        }
        fclose(file);
        return out;
    }
}
