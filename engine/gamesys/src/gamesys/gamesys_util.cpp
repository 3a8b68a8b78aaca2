/*
 * Gives component code its shared helpers for reading limits from the project configuration,
 * sorting material paths by extension and logging errors in one wording. The functions do not call
 * each other and hold no common state; the one value that lasts between calls is the cached
 * profile property. The message logger builds its line in a fixed stack buffer and reports when
 * the text had to be cut.
 */
#include <qesdk/gamesys/gamesys_util.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include "ylib/profile.h"

namespace qeGameSystem
{
    void LogBufferFullError(const char* type_name, const char* setting, uint32_t capacity)
    {
        qeLogError("%s could not be created since the buffer is full (%d). Increase the '%s' value in [game.project](morvel://open?path=/game.project)",
                   type_name, (int) capacity, setting);
    }

    uint32_t GetComponentMaxCount(qeConfigFile::HConfig config, const char* setting, uint32_t default_count)
    {
        // Without a configuration the default is returned as it is, with no range applied.
        if (!config)
            return default_count;
        // The signed getter is given 0 as its lower bound, so a value within the range converts to
        // uint32_t unchanged.
        return (uint32_t)qeConfigFile::GetIntInRange(config, setting, (int32_t)default_count, 0,
                                                     (int32_t)LARGEST_COMPONENT_MAX_COUNT, false);
    }

    void LogBufferFullFixedError(const char* type_name, uint32_t capacity)
    {
        qeLogError("%s could not be created since the buffer is full (%d). This value cannot be changed", type_name, (int) capacity);
    }

    uint32_t GetMaterialPathKind(const char* path)
    {
        // The dot is searched from the last slash on, so a dot in a folder name does not count:
        // "/a.b/c" gives 0, while "/a.b/c.materialc" gives 1. A null path leaves both pointers
        // null and also gives 0.
        const char* slash = path ? strrchr(path, '/') : 0;
        const char* dot = path ? strrchr(slash ? slash : path, '.') : 0;
        if (!dot)
            return 0;
        const char* ext = dot + 1;
        // The comparison is exact and case-sensitive, and 0 stands for every other extension.
        if (strcmp(ext, "materialc") == 0)      return 1;
        if (strcmp(ext, "render_targetc") == 0) return 2;
        if (strcmp(ext, "computec") == 0)       return 3;
        return 0;
    }

    void LogMessageError(const qeMessage::Message* message, const char* format, ...)
    {
        static const char* UNDERFLOW = "Buffer underflow when formatting message-error (LogMessageError)";
        char text[512];
        va_list args;
        va_start(args, format);
        // The return value is the length the full text needs, not what was written: 600 characters
        // give n = 600 while text holds the first 511 and a terminator.
        int n = vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        if (n < 0)
        {
            text[0] = 0;
            n = 0;
        }
        if ((size_t) n >= sizeof(text))
        {
            // The text alone did not fit: say so, then log what there is.
            qeLogError("%s", UNDERFLOW);
            qeLogError("%s", text);
            return;
        }
        if (message)
        {
            // Named as the dispatch errors name a post (text, else hex
            // digits), so that the message can be told on the release engine,
            // which keeps no texts.
            using qeMessage::PostName;
            using qeMessage::SocketNameOf;
            const qeMessage::URL& sender = message->m_Sender;
            const qeMessage::URL& receiver = message->m_Receiver;
            // The suffix starts on the terminator at text[n]. With n = 500, left is 12, which
            // leaves room for 11 characters and the new terminator.
            size_t left = sizeof(text) - (size_t) n;
            int m = snprintf(text + n, left, " Message '%s' sent from %s:%s#%s to %s:%s#%s.", PostName(message->m_Id).m_Text,
                             SocketNameOf(sender.m_Socket, PostName(sender.m_Socket)), PostName(sender.m_Path).m_Text,
                             PostName(sender.m_Fragment).m_Text, SocketNameOf(receiver.m_Socket, PostName(receiver.m_Socket)),
                             PostName(receiver.m_Path).m_Text, PostName(receiver.m_Fragment).m_Text);
            if (m < 0 || (size_t) m >= left)
            {
                qeLogError("%s", UNDERFLOW);
                qeLogError("%s", text);
                return;
            }
        }
        qeLogError("%s", text);
    }

    uint32_t GetComponentsProfileProperty()
    {
        // The static is initialised on the first call, so the property is registered once and
        // later calls return the same value.
        static const uint32_t property = qeProfile::RegisterGroupProperty("rmtp_Components");
        return property;
    }
}
