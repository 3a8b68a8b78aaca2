#pragma once
// File and environment fixtures shared by the tests: a private temporary
// folder, files written from text and read back, and environment variables
// restored at scope exit.
#include <gtest/gtest.h>

#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qeTest
{
    // A fresh folder under /tmp, removed with everything in it (links are
    // removed, not followed) when the scope ends.
    struct TempDir
    {
        std::string m_Path;

        explicit TempDir(const char* prefix = "qe_test")
        {
            std::string name = std::string("/tmp/") + prefix + "_XXXXXX";
            const char* made = mkdtemp(&name[0]);
            EXPECT_NE(made, nullptr);
            m_Path = made ? made : "";
        }

        ~TempDir()
        {
            if (!m_Path.empty())
                nftw(m_Path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }

        std::string operator/(const std::string& relative) const
        {
            return m_Path + "/" + relative;
        }

        static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
        {
            remove(path);
            return 0;
        }
    };

    // A new empty file of a unique name under $TMPDIR (or /tmp), named
    // "<prefix>_XXXXXX"; the caller removes it.
    inline std::string TempFilePath(const std::string& prefix)
    {
        const char* dir = getenv("TMPDIR");
        std::string path = std::string(dir && dir[0] ? dir : "/tmp") + "/" + prefix + "_XXXXXX";
        int fd = mkstemp(&path[0]);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0)
            close(fd);
        return path;
    }

    inline void WriteFile(const std::string& path, const std::string& content)
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        if (!content.empty())
        {
            ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        }
        fclose(f);
    }

    // Writes a frame read back from a window (BGRA, four bytes a pixel) as a
    // binary PPM, for a person to look at. Quietly does nothing when the file
    // cannot be made: the picture is a debugging aid, not part of the test.
    inline void WriteFramePpm(const char* path, const std::vector<uint8_t>& frame, int32_t width, int32_t height)
    {
        FILE* f = fopen(path, "wb");
        if (!f)
            return;
        fprintf(f, "P6\n%d %d\n255\n", width, height);
        size_t pixels = (size_t)(width > 0 && height > 0 ? width * height : 0);
        if (pixels > frame.size() / 4)
            pixels = frame.size() / 4;
        for (size_t i = 0; i < pixels; ++i)
        {
            const uint8_t* p = &frame[i * 4];
            const uint8_t rgb[3] = {p[2], p[1], p[0]};
            fwrite(rgb, 1, 3, f);
        }
        fclose(f);
    }

    // The whole file, or "<missing>" when it cannot be opened.
    inline std::string ReadFile(const std::string& path)
    {
        std::string out;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f)
            return "<missing>";
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
            out.append(buffer, n);
        fclose(f);
        return out;
    }

    // Sets (or, for null, unsets) an environment variable until scope exit.
    struct ScopedEnv
    {
        std::string m_Name;
        std::string m_Old;
        bool        m_HadOld;

        ScopedEnv(const char* name, const char* value) : m_Name(name)
        {
            const char* old = getenv(name);
            m_HadOld = old != nullptr;
            m_Old = old ? old : "";
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }

        ~ScopedEnv()
        {
            if (m_HadOld)
                setenv(m_Name.c_str(), m_Old.c_str(), 1);
            else
                unsetenv(m_Name.c_str());
        }
    };
}
