#pragma once
// What bench_resource's benchmarks over small text files share: the
// process's one factory over a temporary folder removed at exit, and the
// paths a file lists (one a line).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <qesdk/resource/resource.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/ylib.h>

namespace qeBenchResource
{
    // The lines of the text that are paths (those starting with '/').
    inline std::vector<std::string> PathsOf(const void* data, uint32_t size)
    {
        std::vector<std::string> paths;
        const char* text = (const char*)data;
        uint32_t start = 0;
        while (start < size)
        {
            uint32_t end = start;
            while (end < size && text[end] != '\n')
                ++end;
            if (end > start && text[start] == '/')
                paths.push_back(std::string(text + start, end - start));
            start = end + 1;
        }
        return paths;
    }

    // A folder under $TMPDIR (else /tmp) named after `name`; m_Path is empty
    // when none could be made.
    struct TextFolder
    {
        std::string m_Path;

        explicit TextFolder(const char* name)
        {
            const char* base = getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + "_XXXXXX";
            std::vector<char> text(pattern.begin(), pattern.end());
            text.push_back(0);
            if (mkdtemp(text.data()))
                m_Path = text.data();
        }

        ~TextFolder()
        {
            if (!m_Path.empty())
                qeSys::RmTree(m_Path.c_str());
        }

        TextFolder(const TextFolder&) = delete;
        TextFolder& operator=(const TextFolder&) = delete;

        // Writes the file at the resource path below the folder.
        void Write(const std::string& path, const std::string& text) const
        {
            FILE* file = fopen((m_Path + path).c_str(), "wb");
            if (!file)
                return;
            fwrite(text.data(), 1, text.size(), file);
            fclose(file);
        }
    };

    // A factory makes the "@resource" socket, of which a process has one:
    // the benchmarks share this factory (room for 65,536 resources) and its
    // folder, each adding its own type and files. Null without a folder.
    struct TextFactory
    {
        TextFolder             m_Folder{"qe_bench_resource"};
        qeResource::HFactory   m_Factory = 0;

        TextFactory()
        {
            qeYlib::SetDebugFlag(false);
            qeLog::SetMinimumSeverity(qeLog::SEVERITY_ERROR);
            if (m_Folder.m_Path.empty())
                return;
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            params.m_MaxResources = 65536;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Folder.m_Path).c_str());
        }

        ~TextFactory() { qeResource::DeleteFactory(m_Factory); }
    };

    // Made on first use; what the benchmarks keep loaded in statics made
    // after it goes before it at exit.
    inline TextFactory& SharedTextFactory()
    {
        static TextFactory shared;
        return shared;
    }
}
