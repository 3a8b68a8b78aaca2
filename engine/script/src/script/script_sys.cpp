// The "sys" module.
//
// Errors are raised only from frames that hold no C++ object with a
// destructor. Blobs larger than the static buffer live in a heap block; the
// table writer and reader run over such a block in a protected call, so that
// the block is freed before their error leaves this module.
#include <qesdk/script/script_sys.h>
#include "script/script_sys_private.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <qesdk/resource/resource.h>
#include <qesdk/script/script_table.h>
#include <qesdk/script/script_ydf.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/socket.h>
#include <qesdk/ylib/sys.h>
#include "ylib/dstrings.h"

#include "engine_ydf.h"

namespace qeScript
{
    static const char     SYS_MODULE_NAME[]         = "sys";
    static const char     SYSTEM_SOCKET_NAME[]      = "@system";
    static const uint32_t APPLICATION_PATH_SIZE     = 4098;
    static const uint32_t ERROR_TEXT_SIZE           = 128;
    static const uint32_t REBOOT_BUFFER_SIZE        = 3968;
    // Bounds both the loop and the fields array in Sys_reboot, so a larger count needs a name
    // added there for each new argument; an entry without one would be a null field name.
    static const int      REBOOT_ARGUMENT_COUNT     = 6;

    // Scratch space of sys.save, sys.load and sys.serialize for blobs that fit.
    alignas(16) static char g_SerializationBuffer[SYS_SERIALIZATION_BUFFER_SIZE];
    // Taken by every save that passes its argument checks; only grows (wraps at 2^32).
    static uint32_t g_TempFileCounter = 0;
    // Counts the heap blocks ever handed out by AcquireBuffer. ReleaseBuffer does not lower it, so
    // it is a running total and not the number of blocks in use.
    static uint32_t g_HeapBufferCount = 0;

    // The registry of each Lua state holds its own hook reference under this
    // key: a reference is only meaningful in the registry that issued it.
    static char g_HookRefKey;

    uint32_t GetSysHeapBufferCount()
    {
        // Compare two readings to learn whether the calls between them needed a heap block: a blob
        // that fits the static buffer leaves the number unchanged.
        return g_HeapBufferCount;
    }

    // ---------------------------------------------------------------------
    // Blob buffers

    struct BlobBuffer
    {
        // Points either at g_SerializationBuffer or at an owned heap block; m_Heap tells which.
        // Null after ReleaseBuffer.
        char*    m_Data;   // 16-byte aligned
        // The size that was asked for, also when the static buffer is used. WriteBlob passes it on
        // as the limit, so the writer may fill only the measured size and not the whole static
        // buffer.
        uint32_t m_Size;
        bool     m_Heap;   // a block of exactly m_Size bytes to free
    };

    // The static buffer when size fits, else a new aligned block; false when that allocation fails.
    static bool AcquireBuffer(uint32_t size, BlobBuffer* out)
    {
        // A size equal to the static buffer's still uses it; one byte more goes to the heap. A
        // size of 0 also lands here, so an empty file needs no allocation.
        if (size <= SYS_SERIALIZATION_BUFFER_SIZE)
        {
            // All calls in all Lua states share this one buffer without a lock. Its content holds
            // only until the next acquire, so a caller must finish with the bytes before another
            // blob is started, and calls must not overlap between threads.
            out->m_Data = g_SerializationBuffer;
            out->m_Size = size;
            out->m_Heap = false;
            return true;
        }
        // Nothing is written to out when the allocation fails, so a caller must not release or
        // read its BlobBuffer after a false result.
        void* block = 0;
        if (posix_memalign(&block, 16, size) != 0 || block == 0)
            return false;
        ++g_HeapBufferCount;
        out->m_Data = (char*)block;
        out->m_Size = size;
        out->m_Heap = true;
        return true;
    }

    // Clears the fields after the free, so a second release of the same buffer does nothing. For
    // the static buffer it only drops the pointer; the bytes stay as they are.
    static void ReleaseBuffer(BlobBuffer* buffer)
    {
        if (buffer->m_Heap)
            free(buffer->m_Data);
        buffer->m_Data = 0;
        buffer->m_Heap = false;
    }

    // Carries arguments and result through lua_pcall, which passes nothing but Lua values. It sits
    // in the C frame of the caller and travels as a light userdata; that works because the
    // protected call ends before that frame does.
    struct BlobCall
    {
        // Borrowed from the BlobBuffer. The protected functions must not free it, since
        // CallFreeingOnError and the calling function do that.
        char*    m_Data;
        uint32_t m_Size;
        // Filled in by WriteBlobProtected alone; the other two users of this struct set it to 0
        // and ignore it.
        uint32_t m_Written;
    };

    // [table, call] -> nothing
    static int WriteBlobProtected(lua_State* L)
    {
        BlobCall* call = (BlobCall*)lua_touserdata(L, 2);
        // The table is argument 1 of the protected function, whatever index it had in the caller.
        // The byte count goes back through the struct, so the call needs no Lua result.
        call->m_Written = CheckTable(L, call->m_Data, call->m_Size, 1);
        return 0;
    }

    // [call] -> table
    static int ReadBlobProtected(lua_State* L)
    {
        BlobCall* call = (BlobCall*)lua_touserdata(L, 1);
        // If the reader raises an error, lua_pcall catches it and unwinds the half-built table
        // along with this frame's stack.
        PushTable(L, call->m_Data, call->m_Size);
        return 1;
    }

    // [call] -> string of the blob
    static int PushBlobStringProtected(lua_State* L)
    {
        BlobCall* call = (BlobCall*)lua_touserdata(L, 1);
        // Lua copies the bytes into its own string, so the block can be released once the
        // protected call is over. The copy is also the step that can run out of memory, which is
        // why it is made under protection.
        lua_pushlstring(L, call->m_Data, call->m_Size);
        return 1;
    }

    // Runs the function and arguments on the stack over a heap block. On an
    // error the block is freed and the error raised again; a text gets the
    // position of this module's caller, as a direct raise would have had.
    static void CallFreeingOnError(lua_State* L, int nargs, int nresults, BlobBuffer* buffer)
    {
        // On success the results replace the function and its arguments and the buffer still
        // belongs to the caller. On failure exactly one error value is left on top of the stack,
        // and this function does not return.
        int status = lua_pcall(L, nargs, nresults, 0);
        if (status == 0)
            return;
        // Must come before lua_error, which leaves this frame and the caller's at once; no later
        // line would get a chance to free the block.
        ReleaseBuffer(buffer);
        // Only a runtime error with a text is given a position. An out-of-memory error is passed
        // on as it is, which avoids building another string, and an error value of another type
        // would be changed by the concatenation.
        if (status == LUA_ERRRUN && lua_type(L, -1) == LUA_TSTRING)
        {
            // Level 1 is the function that called the running C function, so the text names the
            // script line that called, for example, sys.save. The insert then puts the position
            // below the message, and the concatenation joins them in that order.
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        lua_error(L);
    }

    // Writes the blob of the table at (absolute) index; bytes written.
    static uint32_t WriteBlob(lua_State* L, int index, BlobBuffer* buffer)
    {
        // With the static buffer there is nothing to free, so an error may leave directly and the
        // protected call is saved.
        if (!buffer->m_Heap)
            return CheckTable(L, buffer->m_Data, buffer->m_Size, index);
        BlobCall call = {buffer->m_Data, buffer->m_Size, 0};
        lua_pushcfunction(L, WriteBlobProtected);
        // The function has already been pushed at this point, so an index counted from the top
        // would now name another value. This is why index has to be absolute.
        lua_pushvalue(L, index);
        lua_pushlightuserdata(L, &call);
        // Comes back only on success; on an error the block is already freed, so callers need no
        // cleanup of their own around WriteBlob.
        CallFreeingOnError(L, 2, 0, buffer);
        return call.m_Written;
    }

    // Pushes the table of the first size bytes of the buffer.
    static void ReadBlob(lua_State* L, BlobBuffer* buffer, uint32_t size)
    {
        // The size is a separate argument because the buffer may hold fewer valid bytes than
        // m_Size: Sys_load passes the number of bytes it really read.
        if (!buffer->m_Heap)
        {
            PushTable(L, buffer->m_Data, size);
            return;
        }
        BlobCall call = {buffer->m_Data, size, 0};
        lua_pushcfunction(L, ReadBlobProtected);
        lua_pushlightuserdata(L, &call);
        CallFreeingOnError(L, 1, 1, buffer);
    }

    // ---------------------------------------------------------------------
    // Save files

    // Creates path and writes data to it, flushed to the disk before the file
    // is closed. 0, or the C error number of the first step that failed;
    // *out_opened tells whether the file was created.
    static int WriteFileDurably(const char* path, const char* data, uint32_t size, bool* out_opened)
    {
        // Cleared before the call because a library function may fail without setting errno. An
        // old value would then be reported as the reason; with 0 the fallback EIO is used instead.
        errno = 0;
        FILE* file = fopen(path, "wbe");
        *out_opened = file != 0;
        if (!file)
            return errno ? errno : EIO;

        // Keeps the first failure. Each later step runs only while this is 0, except the close,
        // which has to run in every case to give the file handle back.
        int error = 0;
        errno = 0;
        if (size > 0 && fwrite(data, 1, size, file) != size)
            error = errno ? errno : EIO;
        // The flush moves the bytes from the C library's buffer to the system, and the fsync below
        // moves them from the system to the disk. In the other order fsync could miss bytes still
        // held in the process.
        if (error == 0 && fflush(file) != 0)
            error = errno ? errno : EIO;
        // EINVAL is what fsync gives for a file that does not support syncing; the data has been
        // written all the same, so this is not counted as a failure.
        if (error == 0 && fsync(fileno(file)) != 0 && errno != EINVAL)
            error = errno;
        // Closing can itself report a failed write, so its result counts, but it must not replace
        // an earlier and more telling error.
        if (fclose(file) != 0 && error == 0)
            error = errno ? errno : EIO;
        return error;
    }

    // sys.save(filename, table)
    static int Sys_save(lua_State* L)
    {
        size_t name_length = 0;
        const char* filename = luaL_checklstring(L, 1, &name_length);
        // The limit includes the terminating zero, so the longest accepted name has SYS_MAX_PATH -
        // 1 characters. The temporary name is longer still and gets its own check below.
        if (name_length >= SYS_MAX_PATH)
            return RaiseError(L, "Could not write to the file %s. Path too long.", filename);
        luaL_checktype(L, 2, LUA_TTABLE);

        // Only part of a temporary file's name: not recorded.
        uint32_t name_hash = qeHashBufferNoReverse32(filename, (uint32_t)name_length);
        // Makes names differ between saves to the same file: two saves in a row of "a" end in _0
        // and _1 when the counter starts at 0. The number is used up even if the path then turns
        // out too long.
        uint32_t counter = g_TempFileCounter++;
        char temp_path[SYS_MAX_PATH];
        // The temporary file gets the full target path plus a suffix, so it lies in the same
        // folder. That keeps the rename inside one file system, where it can replace the target in
        // one step.
        if (qeFormatString(temp_path, sizeof(temp_path), "%s.morveltmp_%x_%d", filename, name_hash, (int32_t)counter) < 0)
            return RaiseError(L, "Could not write to the file %s. Path too long.", filename);

        // Measured before a buffer is taken, so if the table is refused here there is no block to
        // free and no file on the disk.
        uint32_t size = CheckTableSize(L, 2);
        BlobBuffer buffer;
        if (!AcquireBuffer(size, &buffer))
            return RaiseError(L, "Could not allocate %d bytes for table serialization.", (int)size);
        uint32_t written = WriteBlob(L, 2, &buffer);

        bool opened = false;
        // The bytes go to the temporary file only. Until the rename below, a failure at any step
        // leaves the earlier save under filename as it was.
        int error = WriteFileDurably(temp_path, buffer.m_Data, written, &opened);
        // Released at the first moment the bytes are no longer needed and ahead of all the error
        // returns below, as RaiseError does not come back to free anything.
        ReleaseBuffer(&buffer);
        char error_text[ERROR_TEXT_SIZE];
        // The file was not created, so there is nothing to remove; the message names the temporary
        // path because that is the one that could not be opened.
        if (!opened)
        {
            qeStrError(error_text, sizeof(error_text), error);
            return RaiseError(L, "Could not open the file %s, reason: %s.", temp_path, error_text);
        }
        if (error != 0)
        {
            // The partly written file must go. Each save uses a new name, so no later save would
            // overwrite it.
            qeSys::RemoveFile(temp_path);
            qeStrError(error_text, sizeof(error_text), error);
            return RaiseError(L, "Could not write to the file %s, reason: %s.", filename, error_text);
        }

        // Replaces the file in one step; the folder entry is on disk before it returns.
        if (qeSys::RenameFile(filename, temp_path) != qeSys::RESULT_OK)
        {
            // The previous file is untouched; a complete copy beside it would only pile up.
            qeSys::RemoveFile(temp_path);
            return RaiseError(L, "Could not rename %s to the file %s.", temp_path, filename);
        }
        lua_pushboolean(L, 1);
        return 1;
    }

    // sys.load(filename)
    static int Sys_load(lua_State* L)
    {
        const char* filename = luaL_checkstring(L, 1);
        FILE* file = fopen(filename, "rbe");
        // Any failed open counts as "no save yet" and gives an empty table, so a first run needs
        // no special case. The script cannot tell a missing file from one it may not read.
        if (!file)
        {
            lua_newtable(L);
            return 1;
        }

        // Stays -1 when the seek fails, so one test below covers a failed seek as well as a failed
        // ftell.
        long end = -1;
        if (fseek(file, 0, SEEK_END) == 0)
            end = ftell(file);
        // Sizes are kept in 32 bits from here on, so a longer file is refused and not cut. The
        // seek back to the start is part of the same condition because fread would otherwise begin
        // at the end.
        if (end < 0 || (unsigned long)end > 0xFFFFFFFFul || fseek(file, 0, SEEK_SET) != 0)
        {
            fclose(file);
            return RaiseError(L, "Could not read from the file %s.", filename);
        }
        uint32_t size = (uint32_t)end;

        BlobBuffer buffer;
        if (!AcquireBuffer(size, &buffer))
        {
            fclose(file);
            return RaiseError(L, "Could not allocate %d bytes for table deserialization.", (int)size);
        }
        size_t nread = size > 0 ? fread(buffer.m_Data, 1, size, file) : 0;
        // Has to be read before fclose, after which the handle is no longer valid. Reaching the
        // end early is not an error here: nread then simply holds the smaller count.
        bool failed = ferror(file) != 0;
        fclose(file);
        if (failed)
        {
            ReleaseBuffer(&buffer);
            return RaiseError(L, "Could not read from the file %s.", filename);
        }
        // Uses nread and not size: if the file shrank after it was measured, the rest of the
        // buffer holds bytes that do not belong to it. On an error a heap block is already freed
        // inside.
        ReadBlob(L, &buffer, (uint32_t)nread);
        ReleaseBuffer(&buffer);
        return 1;
    }

    // Whether a script-given name stays one entry inside the folder it is
    // appended to: no separator of either platform, no "..", and not ".".
    static bool IsPlainName(const char* name)
    {
        // The ".." test looks anywhere in the name, so it is stricter than a folder check:
        // "save.dat" passes, while "a..b" is refused together with "..".
        return strchr(name, '/') == 0 && strchr(name, '\\') == 0 && strstr(name, "..") == 0 && strcmp(name, ".") != 0;
    }

    // sys.get_save_file(application_id, filename)
    static int Sys_get_save_file(lua_State* L)
    {
        const char* application_id = luaL_checkstring(L, 1);
        const char* filename = luaL_checkstring(L, 2);

        // Checked before the save folder is made: a name that climbs out of
        // the application's save area would create folders elsewhere.
        if (!IsPlainName(application_id))
            return RaiseError(L, "The application id \"%s\" is not a plain name (no path separators, \".\" or \"..\").", application_id);
        if (!IsPlainName(filename))
            return RaiseError(L, "The save file name \"%s\" is not a plain name (no path separators, \".\" or \"..\").", filename);

        // A "QE_SAVE_HOME" folder is the caller's to make.
        char path[SYS_MAX_PATH];
        qeSys::Result result = qeSys::GetSaveFolder(application_id, path, sizeof(path));
        // RESULT_2BIG is let through on purpose, so that a folder path that does not fit ends in
        // the same "too long" message as a file name that does not fit.
        if (result != qeSys::RESULT_OK && result != qeSys::RESULT_2BIG)
            return RaiseError(L, "Unable to locate application support path for \"%s\": (%d)", application_id, (int)result);

        // A cut path would name another file: refuse it instead.
        bool fits = result == qeSys::RESULT_OK;
        // qeStrAppend's result is compared with the buffer size: a result equal to it already
        // means the text was cut, since the terminating zero needs one place. Once fits is false
        // the remaining appends are skipped.
        fits = fits && qeStrAppend(path, "/", sizeof(path)) < sizeof(path);
        fits = fits && qeStrAppend(path, filename, sizeof(path)) < sizeof(path);
        if (!fits)
            return RaiseError(L, "The save file path of \"%s\" for \"%s\" is too long (max %u characters).",
                              filename, application_id, SYS_MAX_PATH - 1);
        lua_pushstring(L, path);
        return 1;
    }

    // sys.exists(path)
    static int Sys_exists(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        lua_pushboolean(L, qeSys::PathExists(path));
        return 1;
    }

    // sys.get_host_path(path)
    static int Sys_get_host_path(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        char host_path[SYS_MAX_PATH];
        qeSys::GetHostPath(host_path, sizeof(host_path), path);
        lua_pushstring(L, host_path);
        return 1;
    }

    // ---------------------------------------------------------------------
    // Serialisation

    // sys.serialize(table)
    static int Sys_serialize(lua_State* L)
    {
        luaL_checktype(L, 1, LUA_TTABLE);
        uint32_t size = CheckTableSize(L, 1);
        BlobBuffer buffer;
        if (!AcquireBuffer(size, &buffer))
            return RaiseError(L, "Could not allocate %d bytes for table serialization.", (int)size);
        // The number written, not the measured size, sets the length of the resulting string.
        uint32_t written = WriteBlob(L, 1, &buffer);
        // The heap block must not outlive a failed push.
        if (buffer.m_Heap)
        {
            BlobCall call = {buffer.m_Data, written, 0};
            lua_pushcfunction(L, PushBlobStringProtected);
            lua_pushlightuserdata(L, &call);
            CallFreeingOnError(L, 1, 1, &buffer);
        }
        else
        {
            // Pushed without protection, because an error here leaves no heap block behind.
            lua_pushlstring(L, buffer.m_Data, written);
        }
        ReleaseBuffer(&buffer);
        return 1;
    }

    // sys.deserialize(blob)
    static int Sys_deserialize(lua_State* L)
    {
        size_t length = 0;
        // The pointer belongs to the string at stack index 1, which stays there for the whole
        // call, so the bytes remain valid while the table is built.
        const char* blob = luaL_checklstring(L, 1, &length);
        // Lua strings stay below 2 GiB, so the length fits.
        PushTable(L, blob, (uint32_t)length);
        return 1;
    }

    // ---------------------------------------------------------------------
    // Settings

    static qeConfigFile::HConfig GetConfig(lua_State* L)
    {
        // The result may be null. The get_config functions then return nil, even if the script
        // gave a default, so each of them tests it before reading a key.
        return GetConfigFile(GetScriptContext(L));
    }

    // sys.get_config_string(key, [default])
    static int Sys_get_config_string(lua_State* L)
    {
        const char* key = luaL_checkstring(L, 1);
        int type = lua_type(L, 2);
        // Unlike the number variants, a default of another type is not an error but counts as
        // none. A number is turned into a string in its stack slot, and that slot keeps the text
        // alive until it is pushed below.
        const char* default_value = (type == LUA_TSTRING || type == LUA_TNUMBER) ? lua_tostring(L, 2) : 0;
        qeConfigFile::HConfig config = GetConfig(L);
        const char* value = config ? qeConfigFile::GetString(config, key, default_value) : 0;
        if (value)
            lua_pushstring(L, value);
        else
            lua_pushnil(L);
        return 1;
    }

    // sys.get_config_int(key, [default])
    static int Sys_get_config_int(lua_State* L)
    {
        const char* key = luaL_checkstring(L, 1);
        // Decided by the argument count, so an explicit nil as second argument is checked as an
        // integer and raises an error; only leaving it out gives 0.
        int32_t default_value = lua_gettop(L) >= 2 ? (int32_t)luaL_checkinteger(L, 2) : 0;
        qeConfigFile::HConfig config = GetConfig(L);
        if (!config)
        {
            lua_pushnil(L);
            return 1;
        }
        lua_pushinteger(L, qeConfigFile::GetInt(config, key, default_value));
        return 1;
    }

    // sys.get_config_number(key, [default])
    static int Sys_get_config_number(lua_State* L)
    {
        const char* key = luaL_checkstring(L, 1);
        float default_value = lua_gettop(L) >= 2 ? (float)luaL_checknumber(L, 2) : 0.0f;
        qeConfigFile::HConfig config = GetConfig(L);
        if (!config)
        {
            lua_pushnil(L);
            return 1;
        }
        lua_pushnumber(L, qeConfigFile::GetFloat(config, key, default_value));
        return 1;
    }

    // sys.get_config_boolean(key, [default]): an integer setting, true when not 0
    static int Sys_get_config_boolean(lua_State* L)
    {
        const char* key = luaL_checkstring(L, 1);
        // A missing default reads as false, and any value other than nil and false counts as true,
        // so no type check is needed.
        bool default_value = lua_toboolean(L, 2) != 0;
        qeConfigFile::HConfig config = GetConfig(L);
        if (!config)
        {
            lua_pushnil(L);
            return 1;
        }
        // The default travels as 1 or 0 through the integer lookup and is compared like a stored
        // value: a setting of 2 gives true, 0 gives false.
        lua_pushboolean(L, qeConfigFile::GetInt(config, key, default_value ? 1 : 0) != 0);
        return 1;
    }

    // ---------------------------------------------------------------------
    // System, engine and application information

    // sys.get_sys_info([options])
    static int Sys_get_sys_info(lua_State* L)
    {
        bool ignore_secure = false;
        // Only a missing argument skips the options; an explicit nil reaches the type check and
        // raises an error.
        if (!lua_isnone(L, 1))
        {
            luaL_checktype(L, 1, LUA_TTABLE);
            lua_getfield(L, 1, "ignore_secure");
            ignore_secure = lua_toboolean(L, -1) != 0;
            lua_pop(L, 1);
        }
        // Placed after the argument check, which can raise an error, in keeping with the rule at
        // the top about frames that raise. The one expected value is the result table.
        QE_LUA_STACK_CHECK(L, 1);

        qeSys::SystemInfo info;
        // Gives m_UserAgent a null start value, so the fallback to an empty string and the free at
        // the end also work when neither call below sets it.
        memset(&info, 0, sizeof(info));
        qeSys::CollectSystemInfo(&info);
        if (!ignore_secure)
            qeSys::GetSecureInfo(&info);

        lua_createtable(L, 0, 11);
        lua_pushstring(L, info.m_DeviceModel);
        lua_setfield(L, -2, "device_model");
        lua_pushstring(L, info.m_Manufacturer);
        lua_setfield(L, -2, "manufacturer");
        lua_pushstring(L, info.m_SystemName);
        lua_setfield(L, -2, "system_name");
        lua_pushstring(L, info.m_SystemVersion);
        lua_setfield(L, -2, "system_version");
        lua_pushstring(L, info.m_ApiVersion);
        lua_setfield(L, -2, "api_version");
        lua_pushstring(L, info.m_Language);
        lua_setfield(L, -2, "language");
        lua_pushstring(L, info.m_DeviceLanguage);
        lua_setfield(L, -2, "device_language");
        lua_pushstring(L, info.m_Territory);
        lua_setfield(L, -2, "territory");
        lua_pushinteger(L, info.m_GmtOffset);
        lua_setfield(L, -2, "gmt_offset");
        lua_pushstring(L, info.m_DeviceIdent);
        lua_setfield(L, -2, "device_ident");
        lua_pushstring(L, info.m_UserAgent ? info.m_UserAgent : "");
        lua_setfield(L, -2, "user_agent");
        // The user agent is a separate C allocation that this function has to free. It is freed
        // only after lua_pushstring has made its own copy.
        free(info.m_UserAgent);
        return 1;
    }

    // sys.get_engine_info()
    static int Sys_get_engine_info(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 1);
        qeSys::EngineInfo info;
        qeSys::GetEngineInfo(&info);
        lua_createtable(L, 0, 3);
        lua_pushstring(L, info.m_Version);
        lua_setfield(L, -2, "version");
        lua_pushstring(L, info.m_VersionSHA1);
        lua_setfield(L, -2, "version_sha1");
        lua_pushboolean(L, info.m_IsDebug);
        lua_setfield(L, -2, "is_debug");
        return 1;
    }

    // sys.get_application_info(application_id)
    static int Sys_get_application_info(lua_State* L)
    {
        const char* application_id = luaL_checkstring(L, 1);
        QE_LUA_STACK_CHECK(L, 1);
        qeSys::ApplicationInfo info;
        // Set beforehand, so the answer is false if the call leaves the field alone.
        info.m_Installed = false;
        qeSys::GetApplicationInfo(application_id, &info);
        lua_createtable(L, 0, 1);
        lua_pushboolean(L, info.m_Installed);
        lua_setfield(L, -2, "installed");
        return 1;
    }

    // sys.get_application_path()
    static int Sys_get_application_path(lua_State* L)
    {
        char path[APPLICATION_PATH_SIZE];
        qeSys::Result result = qeSys::GetApplicationPath(path, sizeof(path));
        if (result != qeSys::RESULT_OK)
            return RaiseError(L, "Unable to locate application path: (%d)", (int)result);
        lua_pushstring(L, path);
        return 1;
    }

    // sys.get_ifaddrs()
    static int Sys_get_ifaddrs(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 1);
        qeSocket::IfAddr addresses[SYS_MAX_IFADDRS];
        uint32_t count = 0;
        qeSocket::GetIfAddresses(addresses, SYS_MAX_IFADDRS, &count);
        // Keeps the loop inside the array if the reported count is larger than the number of
        // entries it can hold.
        if (count > SYS_MAX_IFADDRS)
            count = SYS_MAX_IFADDRS;

        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeSocket::IfAddr& entry = addresses[i];
            lua_createtable(L, 0, 6);

            lua_pushstring(L, entry.m_Name);
            lua_setfield(L, -2, "name");

            if (entry.m_Flags & qeSocket::FLAGS_INET)
            {
                // The text is allocated for the caller and freed as soon as Lua has copied it.
                // Without the flag or without a text the entry simply has no "address" field.
                char* text = qeSocket::AddressToIPString(entry.m_Address);
                if (text)
                {
                    lua_pushstring(L, text);
                    free(text);
                    lua_setfield(L, -2, "address");
                }
            }

            if (entry.m_Address.m_family == qeSocket::DOMAIN_IPV4)
                lua_pushliteral(L, "ipv4");
            else if (entry.m_Address.m_family == qeSocket::DOMAIN_IPV6)
                lua_pushliteral(L, "ipv6");
            else
                lua_pushnil(L);
            // Storing nil leaves the key out, so "family" is absent for an address that is neither
            // IPv4 nor IPv6. Pushing nil keeps the stack the same in all three branches.
            lua_setfield(L, -2, "family");

            if (entry.m_Flags & qeSocket::FLAGS_LINK)
            {
                const uint8_t* mac = entry.m_MacAddress;
                // Six pairs of hex digits, five colons and the terminating zero: 12 + 5 + 1 = 18.
                char text[18];
                snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
                lua_pushstring(L, text);
                lua_setfield(L, -2, "mac");
            }

            lua_pushboolean(L, (entry.m_Flags & qeSocket::FLAGS_UP) != 0);
            lua_setfield(L, -2, "up");
            lua_pushboolean(L, (entry.m_Flags & qeSocket::FLAGS_RUNNING) != 0);
            lua_setfield(L, -2, "running");

            // Pops the finished entry into the list. Lua lists start at 1, so addresses[0] becomes
            // entry 1.
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    // ---------------------------------------------------------------------
    // Error handler, connectivity, urls and resources

    // sys.set_error_handler(function)
    static int Sys_set_error_handler(lua_State* L)
    {
        luaL_checktype(L, 1, LUA_TFUNCTION);
        lua_getfield(L, LUA_GLOBALSINDEX, "debug");
        if (!lua_istable(L, -1))
        {
            lua_pop(L, 1);
            return 1;   // the function itself
        }
        // lua_setfield pops the value it stores, so a copy is pushed. The field holds one
        // function, and setting a new handler replaces the earlier one.
        lua_pushvalue(L, 1);
        lua_setfield(L, -2, "__error_handler");
        lua_pop(L, 1);
        return 0;
    }

    // sys.set_connectivity_host(host)
    static int Sys_set_connectivity_host(lua_State* L)
    {
        qeSys::SetNetworkConnectivityHost(luaL_checkstring(L, 1));
        return 0;
    }

    // sys.get_connectivity()
    static int Sys_get_connectivity(lua_State* L)
    {
        lua_pushnumber(L, qeSys::GetNetworkConnectivity());
        return 1;
    }

    // sys.open_url(url, [attributes])
    static int Sys_open_url(lua_State* L)
    {
        const char* url = luaL_checkstring(L, 1);
        const char* target = 0;
        bool has_target = false;
        if (!lua_isnone(L, 2))
        {
            luaL_checktype(L, 2, LUA_TTABLE);
            lua_getfield(L, 2, "target");
            // Records that a value lies on the stack, not that a target was given: the field may
            // be nil, and then target stays null but the pop is still needed.
            has_target = true;
            if (!lua_isnil(L, -1))
            {
                if (!lua_isstring(L, -1))
                    return luaL_argerror(L, 2, "\"target\" must be a string");
                target = lua_tostring(L, -1);   // kept alive by the attributes table
            }
        }
        // The pop comes after this call because a number given as target was converted on the
        // stack, and the resulting string may exist nowhere else.
        qeSys::Result result = qeSys::OpenURL(url, target);
        if (has_target)
            lua_pop(L, 1);
        lua_pushboolean(L, result == qeSys::RESULT_OK);
        return 1;
    }

    // sys.load_resource(path): the bytes, or nil and a message
    static int Sys_load_resource(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        qeResource::HFactory factory = GetResourceFactory(GetScriptContext(L));
        void* data = 0;
        uint32_t size = 0;
        // Without a factory the call is treated like a failed load, so the script gets nil and a
        // message in both cases and no error is raised.
        qeResource::Result result = factory ? qeResource::GetRaw(factory, path, &data, &size) : qeResource::RESULT_NOT_LOADED;
        if (result != qeResource::RESULT_OK)
        {
            lua_pushnil(L);
            lua_pushfstring(L, "Failed to load resource: %s (%d)", path, (int)result);
            return 2;
        }
        lua_pushlstring(L, (const char*)data, size);
        // GetRaw hands over a block that this function must free; the Lua string above is a copy
        // and does not depend on it.
        free(data);
        return 1;
    }

    // ---------------------------------------------------------------------
    // Requests to the engine

    // Posts one fixed-size request. The engine creates "@system" at start-up,
    // so a missing socket or a refused post is an internal fault.
    static void PostSystemMessage(const qeYDF::MessageDescriptor* descriptor, const void* data, uint32_t size)
    {
        qeMessage::HSocket socket = 0;
        qeMessage::Result result = qeMessage::GetSocket(SYSTEM_SOCKET_NAME, &socket);
        if (result != qeMessage::RESULT_OK)
            socket = 0;   // a valid name gets its handle written even without a socket
        QE_ASSERT(socket);
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        // The receiver names only the socket; the rest of the URL stays as ClearURL left it.
        receiver.m_Socket = socket;
        result = qeMessage::Post(0, &receiver, descriptor->m_NameHash, 0, 0, descriptor, data, size, 0);
        QE_ASSERT(result == qeMessage::RESULT_OK);
    }

    // sys.exit(code)
    static int Sys_exit(lua_State* L)
    {
        qeEngineYDF::Exit message;
        // The argument is checked before anything is posted, so a wrong type sends no request.
        // After the post, control returns to the script: this function does not end the process
        // itself.
        message.m_Code = (int32_t)luaL_checkinteger(L, 1);
        PostSystemMessage(qeEngineYDF::Exit::m_YDFDescriptor, &message, sizeof(message));
        return 0;
    }

    // sys.set_update_frequency(frequency)
    static int Sys_set_update_frequency(lua_State* L)
    {
        qeEngineYDF::SetUpdateFrequency message;
        message.m_Frequency = (int32_t)luaL_checkinteger(L, 1);
        PostSystemMessage(qeEngineYDF::SetUpdateFrequency::m_YDFDescriptor, &message, sizeof(message));
        return 0;
    }

    // sys.set_vsync_swap_interval(swap_interval)
    static int Sys_set_vsync_swap_interval(lua_State* L)
    {
        qeEngineYDF::SetVsync message;
        message.m_SwapInterval = (int32_t)luaL_checkinteger(L, 1);
        PostSystemMessage(qeEngineYDF::SetVsync::m_YDFDescriptor, &message, sizeof(message));
        return 0;
    }

    // sys.reboot([arg1 ... arg6])
    static int Sys_reboot(lua_State* L)
    {
        static const char* const fields[REBOOT_ARGUMENT_COUNT] = {"arg1", "arg2", "arg3", "arg4", "arg5", "arg6"};
        int top = lua_gettop(L);
        // The arguments are first gathered in a table, since CheckYDF builds the message from a
        // table by its descriptor.
        lua_createtable(L, 0, REBOOT_ARGUMENT_COUNT);
        int table = lua_gettop(L);
        for (int i = 1; i <= REBOOT_ARGUMENT_COUNT && i <= top; ++i)
        {
            int type = lua_type(L, i);
            // Other types are passed over but keep their place: sys.reboot("a", nil, "c") sets
            // arg1 and arg3 and leaves arg2 out. Arguments after the sixth are ignored.
            if (type != LUA_TSTRING && type != LUA_TNUMBER)
                continue;
            lua_pushvalue(L, i);
            lua_tostring(L, -1);   // converts the copy, not the caller's argument
            lua_setfield(L, table, fields[i - 1]);
        }
        alignas(16) char data[REBOOT_BUFFER_SIZE];
        const qeYDF::MessageDescriptor* descriptor = qeEngineYDF::Reboot::m_YDFDescriptor;
        // Returns the bytes used for this message, and that number is what gets posted, not the
        // size of the whole buffer.
        uint32_t size = CheckYDF(L, descriptor, data, sizeof(data), table);
        lua_pop(L, 1);

        // Created only after CheckYDF, which can raise an error, and after the table is popped, so
        // the expected change of the stack is 0.
        LuaStackCheck check(L, __FILE__, __LINE__, 0);
        qeMessage::HSocket socket = 0;
        qeMessage::GetSocket(SYSTEM_SOCKET_NAME, &socket);
        qeMessage::URL receiver;
        qeMessage::ClearURL(&receiver);
        receiver.m_Socket = socket;
        qeMessage::Result result = qeMessage::Post(0, &receiver, descriptor->m_NameHash, 0, 0, descriptor, data, size, 0);
        // A failed post is raised to the script here, where PostSystemMessage asserts. The error
        // goes through the check object because this frame holds one.
        if (result != qeMessage::RESULT_OK)
            return check.Error("Failed to send reboot message!");
        return 0;
    }

    // ---------------------------------------------------------------------
    // Lightweight debugger hook

    static int GetHookRef(lua_State* L)
    {
        // The address of the static variable serves as the key, so no string key used by other
        // code in the registry can collide with it.
        lua_pushlightuserdata(L, &g_HookRefKey);
        lua_rawget(L, LUA_REGISTRYINDEX);
        // An absent key reads as nil, which becomes LUA_NOREF, the value both callers take as "no
        // hook set".
        int reference = lua_isnumber(L, -1) ? (int)lua_tointeger(L, -1) : LUA_NOREF;
        lua_pop(L, 1);
        return reference;
    }

    // Overwrites the stored number only; releasing the reference it replaces is up to the caller.
    static void SetHookRef(lua_State* L, int reference)
    {
        lua_pushlightuserdata(L, &g_HookRefKey);
        lua_pushinteger(L, reference);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }

    // Calls the hook function with (source, last line defined, coroutine or nil).
    // The hook fires on every call, also on calls the engine makes outside any
    // protected call and on the message handler of a failing protected call:
    // an error of the hook must not leave here, so it is caught and logged.
    static void DebuggerCallHook(lua_State* L, lua_Debug* ar)
    {
        // "S" fills in the source and line fields used below. A C function reports line -1, as it
        // has no Lua source lines.
        lua_getinfo(L, "S", ar);
        int reference = GetHookRef(L);
        if (reference == LUA_NOREF || reference == LUA_REFNIL)
            return;
        // Room for the function and its three arguments. If the stack cannot grow, this one event
        // is dropped instead of raising an error out of the hook.
        if (!lua_checkstack(L, 4))
            return;
        lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
        lua_pushstring(L, ar->source);
        lua_pushinteger(L, ar->lastlinedefined);
        // True means L is the main thread. The pushed thread is then swapped for nil, so the hook
        // function always gets three arguments.
        if (lua_pushthread(L))
        {
            lua_pop(L, 1);
            lua_pushnil(L);
        }
        // Lua switches hooks off while one is running, so the calls made by the hook function do
        // not trigger it again.
        if (lua_pcall(L, 3, 0, 0) != 0)
        {
            const char* error = lua_tostring(L, -1);
            // An error value that cannot be read as text is logged by its type name; both are read
            // before the value is popped.
            qeLogError("Debugger hook failed: %s", error ? error : luaL_typename(L, -1));
            lua_pop(L, 1);
        }
    }

    // sys.set_debugger_lightweight_hook([coroutine], function)
    static int Sys_set_debugger_lightweight_hook(lua_State* L)
    {
        lua_State* target = L;
        int function = 1;
        if (lua_isthread(L, 1))
        {
            // Only the place where the hook is installed changes. The reference is still stored
            // through L, in the registry that a coroutine shares with the state it belongs to.
            target = lua_tothread(L, 1);
            function = 2;
        }
        luaL_checktype(L, function, LUA_TFUNCTION);

        // There is one hook function per registry, not per coroutine. A coroutine hooked earlier
        // keeps its C hook and calls the new function from now on, so the old reference can be
        // released.
        int previous = GetHookRef(L);
        if (previous != LUA_NOREF)
            Unref(L, LUA_REGISTRYINDEX, previous);
        // Ref takes the function from the top of the stack, so a copy is pushed, and the number it
        // returns is what the registry keeps under the hook key.
        lua_pushvalue(L, function);
        SetHookRef(L, Ref(L, LUA_REGISTRYINDEX));
        lua_sethook(target, DebuggerCallHook, LUA_MASKCALL, 0);
        return 0;
    }

    // ---------------------------------------------------------------------
    // Registration

    void InitializeSys(lua_State* L)
    {
        // The names are what scripts call, so renaming one breaks scripts. The pair of zeros must
        // stay last, as luaL_register stops there.
        static const luaL_Reg functions[] = {
            {"save",                           Sys_save},
            {"load",                           Sys_load},
            {"exists",                         Sys_exists},
            {"get_host_path",                  Sys_get_host_path},
            {"get_save_file",                  Sys_get_save_file},
            {"get_config_string",              Sys_get_config_string},
            {"get_config_int",                 Sys_get_config_int},
            {"get_config_number",              Sys_get_config_number},
            {"get_config_boolean",             Sys_get_config_boolean},
            {"open_url",                       Sys_open_url},
            {"load_resource",                  Sys_load_resource},
            {"get_sys_info",                   Sys_get_sys_info},
            {"get_engine_info",                Sys_get_engine_info},
            {"get_application_info",           Sys_get_application_info},
            {"get_application_path",           Sys_get_application_path},
            {"get_ifaddrs",                    Sys_get_ifaddrs},
            {"set_error_handler",              Sys_set_error_handler},
            {"set_connectivity_host",          Sys_set_connectivity_host},
            {"get_connectivity",               Sys_get_connectivity},
            {"exit",                           Sys_exit},
            {"reboot",                         Sys_reboot},
            {"set_update_frequency",           Sys_set_update_frequency},
            {"set_vsync_swap_interval",        Sys_set_vsync_swap_interval},
            {"serialize",                      Sys_serialize},
            {"deserialize",                    Sys_deserialize},
            {"set_debugger_lightweight_hook",  Sys_set_debugger_lightweight_hook},
            {0, 0}};
        static const struct
        {
            const char* m_Name;
            int32_t     m_Value;
        } constants[] = {
            {"NETWORK_DISCONNECTED",       qeSys::NETWORK_DISCONNECTED},
            {"NETWORK_CONNECTED",          qeSys::NETWORK_CONNECTED},
            {"NETWORK_CONNECTED_CELLULAR", qeSys::NETWORK_CONNECTED_CELLULAR},
        };

        QE_LUA_STACK_CHECK(L, 0);
        // Leaves the module table on top of the stack. The loop adds the constants to it, and the
        // final pop restores the stack to the depth the check expects.
        luaL_register(L, SYS_MODULE_NAME, functions);
        for (const auto& constant : constants)
        {
            lua_pushnumber(L, constant.m_Value);
            lua_setfield(L, -2, constant.m_Name);
        }
        lua_pop(L, 1);
    }
}
