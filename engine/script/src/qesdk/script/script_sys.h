#pragma once
// The "sys" module: save files (a Lua table written to and read from a
// file), the project settings, system, engine and application information,
// network interfaces, a script error handler, connectivity, requests to the
// engine through the "@system" socket ("exit", "reboot", "set_update_frequency",
// "set_vsync"), tables as binary strings and back, and a call hook for
// debuggers.
//
// Save files are table blobs (qesdk/script/script_table.h). A save writes the
// blob to "<file>.morveltmp_<hash32 of file, hex>_<counter>" beside the file,
// flushes it to disk and then renames it over the file, so the file under the
// final name is always a complete blob: the old one or the new one.
//
// Main thread only; the module's scratch buffer and counters are process-wide
// and unsynchronised.
#include <stdint.h>
#include <qesdk/script/script.h>

namespace qeScript
{
    static const uint32_t SYS_SERIALIZATION_BUFFER_SIZE = 524288;   // blobs up to this size need no heap block
    static const uint32_t SYS_MAX_PATH                  = 1024;     // save file names and paths, terminator included
    static const uint32_t SYS_MAX_IFADDRS               = 16;       // entries sys.get_ifaddrs reports at most

    // Registration (called by InitializeContext right after "vmath", before the module loader)
    void InitializeSys(lua_State* L);   // the global "sys" with its functions and NETWORK_ constants; stack unchanged
}
