#pragma once
// Small services shared by the game-system components: the log lines every
// component writes the same way, and the limits they read from the settings.
#include <stdint.h>
#include <qesdk/ylib/configfile.h>

namespace qeMessage
{
    struct Message;
}

namespace qeGameSystem
{
    // ERROR "<type> could not be created since the buffer is full (<capacity>). Increase the '<setting>' value in [game.project](...)".
    void LogBufferFullError(const char* type_name, const char* setting, uint32_t capacity);
    // The same for a pool whose size no setting changes.
    void LogBufferFullFixedError(const char* type_name, uint32_t capacity);

    // The largest per-collection component limit a setting may ask for
    // ("factory.max_count", ...): each collection allocates that many slots
    // up front.
    const uint32_t LARGEST_COMPONENT_MAX_COUNT = 65535;

    // A component limit from the settings (the default without settings); a
    // value outside 0 to LARGEST_COMPONENT_MAX_COUNT warns and gives the default.
    uint32_t GetComponentMaxCount(qeConfigFile::HConfig config, const char* setting, uint32_t default_count);

    // By the path's extension: "materialc" 1, "render_targetc" 2,
    // "computec" 3, anything else (or none) 0.
    uint32_t GetMaterialPathKind(const char* path);

    // ERROR with the formatted text, followed by " Message '%s' sent from
    // %s:%s#%s to %s:%s#%s." naming the message and its addresses when one is
    // given: each hash by its recorded text, else its 16 hex digits
    // (qeMessage::PostName), a socket by its name first.
    void LogMessageError(const qeMessage::Message* message, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // The profiler group "rmtp_Components" that component counters belong to.
    uint32_t GetComponentsProfileProperty();
}
