#pragma once
// A capture of the log lines a test provokes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <qesdk/ylib/log.h>

namespace qeTest
{
    // Collects the log lines printed while it lives (each with its newline,
    // as "SEVERITY:DOMAIN: text\n"), through a log file of its own: the file
    // takes every line, whichever thread prints it and whether or not the
    // log thread runs.
    // What the engine logs at every start while no sound output device is
    // registered: tests that expect a clean log leave it out.
    static const char* const NO_SOUND_DEVICE_LINE = "ERROR:SOUND: Failed to open device 'default'";

    // `text` without its lines that hold `part`.
    inline std::string DropLines(const std::string& text, const std::string& part)
    {
        std::string out;
        size_t begin = 0;
        while (begin < text.size())
        {
            size_t end = text.find('\n', begin);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(begin, end - begin);
            if (line.find(part) == std::string::npos)
                out += line;
            begin = end;
        }
        return out;
    }

    class LogCapture
    {
    public:
        LogCapture()
        {
            char path[] = "/tmp/qe_log_capture_XXXXXX";
            int fd = mkstemp(path);
            if (fd >= 0)
                close(fd);
            m_Path = path;
            EXPECT_TRUE(qeLog::OpenLogFile(m_Path.c_str()));
            Take();   // the file's own header line
            m_Kept.clear();
        }
        ~LogCapture()
        {
            qeLog::CloseLogFile();
            unlink(m_Path.c_str());
        }

        // The lines printed since the last Take.
        std::vector<std::string> Take()
        {
            std::string data;
            FILE* file = fopen(m_Path.c_str(), "rb");
            if (file)
            {
                char buffer[4096];
                size_t n;
                while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
                    data.append(buffer, n);
                fclose(file);
            }
            std::vector<std::string> lines;
            size_t begin = m_Offset;
            while (begin < data.size())
            {
                size_t end = data.find('\n', begin);
                if (end == std::string::npos)
                    break;
                lines.push_back(data.substr(begin, end + 1 - begin));
                begin = end + 1;
            }
            m_Offset = begin;
            m_Kept.insert(m_Kept.end(), lines.begin(), lines.end());
            return lines;
        }

        // Whether any line printed while the capture lives contains the text.
        bool Contains(const std::string& text)
        {
            Take();
            for (const std::string& line : m_Kept)
            {
                if (line.find(text) != std::string::npos)
                    return true;
            }
            return false;
        }

        // Contains, leaving out the lines that hold `except`.
        bool ContainsExcept(const std::string& text, const std::string& except)
        {
            Take();
            for (const std::string& line : m_Kept)
            {
                if (line.find(text) != std::string::npos && line.find(except) == std::string::npos)
                    return true;
            }
            return false;
        }

    private:
        std::string              m_Path;
        size_t                   m_Offset = 0;
        std::vector<std::string> m_Kept;
    };
}
