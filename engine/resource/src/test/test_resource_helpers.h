#pragma once
// Shared by the resource tests: temporary folders, files, and test archives
// made by the archive tool (tools/mkarchive.py) at test time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <qesdk/ylib/crypt.h>
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/ylib.h>

namespace qeResourceTest
{
    // A fresh folder under the system's temporary folder, removed with its contents.
    struct TempDir
    {
        std::string m_Path;

        TempDir()
        {
            const char* base = getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/qe_resource_XXXXXX";
            std::vector<char> text(pattern.begin(), pattern.end());
            text.push_back(0);
            if (mkdtemp(text.data()))
                m_Path = text.data();
        }

        ~TempDir()
        {
            if (!m_Path.empty())
                qeSys::RmTree(m_Path.c_str());
        }

        std::string operator/(const std::string& name) const { return m_Path + "/" + name; }
    };

    inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        FILE* file = fopen(path.c_str(), "wb");
        if (!file)
            return false;
        bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        return fclose(file) == 0 && ok;
    }

    inline std::vector<uint8_t> ReadFile(const std::string& path)
    {
        std::vector<uint8_t> bytes;
        FILE* file = fopen(path.c_str(), "rb");
        if (!file)
            return bytes;
        uint8_t chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
        fclose(file);
        return bytes;
    }

    inline bool FileExists(const std::string& path)
    {
        return qeSys::PathExists(path.c_str());
    }

    // Deterministic test content: compressible words, or noise.
    inline std::vector<uint8_t> MakeContent(uint32_t size, uint32_t seed, bool compressible)
    {
        static const char* const WORDS[] = {"resource ", "archive ", "entry ", "index ", "data\n"};
        std::vector<uint8_t> bytes;
        bytes.reserve(size);
        uint32_t state = seed * 2654435761u + 1;
        while (bytes.size() < size)
        {
            state = state * 1664525u + 1013904223u;
            if (compressible)
            {
                const char* word = WORDS[(state >> 24) % 5];
                for (const char* c = word; *c && bytes.size() < size; ++c)
                    bytes.push_back((uint8_t)*c);
            }
            else
            {
                bytes.push_back((uint8_t)(state >> 24));
            }
        }
        return bytes;
    }

    // Runs the archive tool with the build's key; arguments are passed to the
    // shell as they are, so callers quote where needed. Returns the exit code.
    inline int RunArchiveTool(const std::string& out_dir, const std::string& arguments)
    {
        std::string command = std::string(QE_ARCHIVE_PYTHON) + " " + QE_ARCHIVE_TOOL + " '" + out_dir + "' --key '" +
                              QE_ARCHIVE_KEY + "' " + arguments;
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Open file descriptors of the process: a failed load must not leave one behind.
    inline int CountOpenFiles()
    {
        int count = 0;
        DIR* dir = opendir("/proc/self/fd");
        if (!dir)
            return -1;
        while (readdir(dir))
            ++count;
        closedir(dir);
        return count;
    }

    // Runs `body` and returns what it wrote to stderr (ERROR and FATAL log lines).
    template <typename F>
    std::string CaptureErrors(F body)
    {
        qeYlib::SetDebugFlag(true);   // log lines reach the console only with it
        testing::internal::CaptureStderr();
        body();
        return testing::internal::GetCapturedStderr();
    }

    // Runs `body` and returns what it wrote to stdout (lower log severities, dumps).
    template <typename F>
    std::string CaptureOutput(F body)
    {
        qeYlib::SetDebugFlag(true);
        fflush(stdout);
        testing::internal::CaptureStdout();
        body();
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // One resource of a test archive.
    struct FixtureEntry
    {
        const char* m_Url;
        const char* m_Flags;         // the tool's flags: "-", "c", "e" or "ce"
        uint32_t    m_Size;
        uint32_t    m_Seed;
        bool        m_Compressible;
    };

    // Plain, compressed, encrypted, both, empty, and noise that LZ4 cannot shrink.
    static const FixtureEntry STANDARD_ENTRIES[] = {
        {"/plain.txt", "-", 1000, 1, true},
        {"/compressed.bin", "c", 20000, 2, true},
        {"/encrypted.bin", "e", 777, 3, false},
        {"/both.bin", "ce", 5000, 4, true},
        {"/empty.txt", "-", 0, 5, true},
        {"/noise.bin", "ce", 3000, 6, false},
    };
    static const uint32_t STANDARD_ENTRY_COUNT = sizeof(STANDARD_ENTRIES) / sizeof(STANDARD_ENTRIES[0]);

    // Writes the contents of the entries into dir and makes dir/game.* from
    // them with the tool (plus extra arguments). Contents are returned in entry order.
    inline bool BuildArchive(const TempDir& dir, const FixtureEntry* entries, uint32_t count, const std::string& extra,
                             std::vector<std::vector<uint8_t>>* contents)
    {
        std::string arguments;
        for (uint32_t i = 0; i < count; ++i)
        {
            std::vector<uint8_t> content = MakeContent(entries[i].m_Size, entries[i].m_Seed, entries[i].m_Compressible);
            std::string source = dir / ("source" + std::to_string(i));
            if (!WriteFile(source, content))
                return false;
            arguments += std::string(" --add '") + entries[i].m_Url + "' " + entries[i].m_Flags + " 'file:" + source + "'";
            if (contents)
                contents->push_back(content);
        }
        return RunArchiveTool(dir.m_Path, arguments + " " + extra) == 0;
    }

    // The SHA-1 content hash the tool files an entry under, padded to a slot.
    inline std::vector<uint8_t> ContentHash(const std::vector<uint8_t>& content)
    {
        std::vector<uint8_t> hash(64, 0);
        qeCrypt::HashSha1(content.data(), (uint32_t)content.size(), hash.data());
        return hash;
    }
}
