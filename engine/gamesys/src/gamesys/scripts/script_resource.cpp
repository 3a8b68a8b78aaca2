// The "resource" Lua module: textures, render targets, raw data and the
// module's shared rules (paths of created resources, table fields,
// asynchronous texture requests). Atlases, buffer resources and sound data
// are in script_resource_data.cpp.
#include <qesdk/gamesys/script_resource.h>

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/graphics/graphics_transcoder.h>
#include <qesdk/resource/provider.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "script_resource_private.h"

namespace qeGameSystem
{
    // One create_texture_async call, from the call to the frame update after
    // its upload completed.
    struct TextureAsyncRequest
    {
        // Used to look the resource up again when the upload is done, because the placeholder may
        // have been released in the meantime.
        uint64_t                  m_PathHash;
        // The main thread and not the calling coroutine, since the request can outlive the
        // coroutine. The completion arguments are pushed on it and the buffer reference is
        // released through it.
        lua_State*                m_MainThread;
        qeScript::ScriptCallback* m_Callback;
        // Only compared as a pointer until the lookup by hash has confirmed that it is still the
        // registered resource; before that it may point at freed memory.
        TextureResource*          m_TextureResource;   // the placeholder resource
        void*                     m_Data;              // zero-filled or transcoded data, freed at the end
        // Null when the script gave no buffer. The request then uploads the zeroes it owns in
        // m_Data.
        qeBuffer::HBuffer         m_Buffer;
        qeGraphics::HTexture      m_Texture;           // set by the completion
        int32_t                   m_BufferRef;         // keeps the script's buffer userdata alive
        uint32_t                  m_RequestId;
        // Set by OnTextureUploaded and polled by ScriptResourceUpdate, which does the rest of the
        // work.
        uint8_t                   m_Completed;
    };

    // Requests by handle: (version << 16) | slot. A slot's version tells a
    // stale handle from the current one.
    struct TextureRequestRegistry
    {
        // A null entry is a free slot. m_Versions runs parallel to it, and the two grow together.
        qeArray<TextureAsyncRequest*> m_Slots;
        qeArray<uint16_t>             m_Versions;
        // Shared by all slots, so a reused slot gets a different version from the one its last
        // request had, until the counter comes round again.
        uint16_t                      m_NextVersion;
        uint32_t                      m_Count;
    };

    // The slot takes the low 16 bits of a handle. With this limit the slot indices run from 0 to
    // 0xFFFE and fit.
    static const uint32_t MAX_TEXTURE_REQUESTS = 0xFFFF;

    // Filled by ScriptResourceRegister and cleared by ScriptResourceFinalize; the functions of the
    // module take the factory and the graphics context from here.
    ResourceModule g_ResourceModule;
    static TextureRequestRegistry g_Requests;

    // ------------------------------------------------------------------ shared rules

    uint64_t CheckCreatePath(lua_State* L, void* factory, const char* path, const char* const* extensions, uint32_t extension_count)
    {
        // Checks a new resource's path before anything is created: the extension must be in the
        // list, in upper or lower case, and the path must still be free. A path without an
        // extension gives a null ext, skips the loop and is refused. Returns the hash under which
        // the resource is to be registered.
        const char* ext = qeResource::GetExtFromPath(path);
        bool accepted = false;
        for (uint32_t i = 0; ext && i < extension_count && !accepted; ++i)
            accepted = strcasecmp(ext, extensions[i]) == 0;
        if (!accepted)
        {
            char list[1024];
            list[0] = 0;
            size_t used = 0;
            for (uint32_t i = 0; i < extension_count; ++i)
            {
                size_t length = strlen(extensions[i]);
                // Stops while there is still room for the terminator: 1000 bytes used and 24 more
                // would reach 1024, so that entry is left out and the text stays terminated.
                if (used + length >= sizeof(list))
                    break;
                memcpy(list + used, extensions[i], length + 1);
                used += length;
            }
            qeScript::RaiseError(L, "Unable to create resource, path '%s' must have any of the following extensions: %s", path, list);
            return 0;
        }
        // The hash is taken from the canonical form, so two spellings with the same canonical path
        // count as one resource in the duplicate check below.
        char canonical[1024];
        uint32_t length = qeResource::GetCanonicalPath(path, canonical, sizeof(canonical));
        uint64_t path_hash = qeHashBuffer64(canonical, length);
        if (qeResource::FindByHash((qeResource::HFactory)factory, path_hash))
        {
            qeScript::RaiseError(L, "Unable to create resource, a resource is already registered at path '%s'", path);
            return 0;
        }
        return path_hash;
    }

    // The value of `key` of the table at `table`, pushed; raises the
    // table-attribute error unless it is nil (when `optional`) or of the
    // expected kind.
    static bool PushField(lua_State* L, int table, const char* key, int expected_type, const char* expected, bool optional)
    {
        // On true the value is on top of the stack and the caller must pop it; on false nothing is
        // left there. Without the optional flag a missing field is nil, fails the type check and
        // raises.
        lua_getfield(L, table, key);
        if (optional && lua_isnil(L, -1))
        {
            lua_pop(L, 1);
            return false;
        }
        // lua_isnumber also accepts strings that convert, so a width of "64" passes as a number.
        // Other kinds have to match exactly.
        bool ok = expected_type == LUA_TNUMBER ? lua_isnumber(L, -1) != 0 : lua_type(L, -1) == expected_type;
        if (!ok)
            qeScript::RaiseError(L, "Wrong type for table attribute '%s'. Expected %s, got %s", key, expected, luaL_typename(L, -1));
        return true;
    }

    // Returns the default only for a missing optional field; a field of the wrong type raises even
    // when it is optional. The full 64-bit range is let through, so callers must check their own
    // limits before they narrow the value.
    int64_t TableInteger(lua_State* L, int table, const char* key, bool optional, int64_t default_value)
    {
        if (!PushField(L, table, key, LUA_TNUMBER, "integer", optional))
            return default_value;
        int64_t value = CheckIntegerField(L, key, INT64_MIN, INT64_MAX);
        lua_pop(L, 1);
        return value;
    }

    double TableNumber(lua_State* L, int table, const char* key, bool optional, double default_value)
    {
        if (!PushField(L, table, key, LUA_TNUMBER, "number", optional))
            return default_value;
        double value = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return value;
    }

    // Strict, unlike the usual Lua notion of truth: 0, 1 or "true" in the field raise an error.
    bool TableBoolean(lua_State* L, int table, const char* key, bool optional, bool default_value)
    {
        if (!PushField(L, table, key, LUA_TBOOLEAN, "boolean", optional))
            return default_value;
        bool value = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        return value;
    }

    // ------------------------------------------------------------------ the request registry

    // A free slot index, growing the registry by 16 when full; false at the
    // registry's limit.
    static bool ReserveRequestSlot(uint32_t* out_slot)
    {
        // Only finds a slot and does not mark it as taken. InsertRequest has to fill it before the
        // next reservation, or both would get the same slot.
        TextureRequestRegistry& r = g_Requests;
        for (uint32_t i = 0; i < r.m_Slots.Size(); ++i)
        {
            if (!r.m_Slots[i])
            {
                *out_slot = i;
                return true;
            }
        }
        if (r.m_Slots.Size() >= MAX_TEXTURE_REQUESTS)
            return false;
        // The last step is cut to the limit: from 65520 slots, adding 16 gives 65536, which
        // becomes 65535.
        uint32_t grown = r.m_Slots.Size() + 16;
        if (grown > MAX_TEXTURE_REQUESTS)
            grown = MAX_TEXTURE_REQUESTS;
        r.m_Slots.SetCapacity(grown);
        r.m_Versions.SetCapacity(grown);
        *out_slot = r.m_Slots.Size();
        // The result is the old size, which is the first of the new slots. The new entries are
        // filled with null and version 0, a version InsertRequest never gives out.
        while (r.m_Slots.Size() < grown)
        {
            r.m_Slots.Push(0);
            r.m_Versions.Push(0);
        }
        return true;
    }

    // Takes a slot from ReserveRequestSlot and returns the handle. Version 2 in slot 3 gives
    // 0x00020003, which is the number 131075 that the script receives.
    static uint32_t InsertRequest(uint32_t slot, TextureAsyncRequest* request)
    {
        TextureRequestRegistry& r = g_Requests;
        // Keeps versions within 1 to 0xFFFE. The counter starts at 0, so the first request gets
        // version 1, and no handle is ever 0.
        if (r.m_NextVersion == 0 || r.m_NextVersion >= 0xFFFF)
            r.m_NextVersion = 1;
        uint16_t version = r.m_NextVersion++;
        r.m_Slots[slot] = request;
        r.m_Versions[slot] = version;
        ++r.m_Count;
        return ((uint32_t)version << 16) | slot;
    }

    // Does nothing for a handle that no longer fits: 0x00020003 is ignored once slot 3 has been
    // given version 5. The version stays behind when a slot is emptied, so the check for a null
    // entry is what stops a second removal from lowering the count twice.
    static void RemoveRequest(uint32_t request_id)
    {
        TextureRequestRegistry& r = g_Requests;
        uint32_t slot = request_id & 0xFFFF;
        if (slot < r.m_Slots.Size() && r.m_Versions[slot] == (request_id >> 16) && r.m_Slots[slot])
        {
            r.m_Slots[slot] = 0;
            --r.m_Count;
        }
    }

    // Includes requests whose upload is done but which the next update has yet to finish.
    uint32_t GetTextureAsyncRequestCount()
    {
        return g_Requests.m_Count;
    }

    // Ends a request: frees its data, its buffer reference, its callback and
    // its slot. The callback is destroyed here unless the caller did.
    static void EndRequest(TextureAsyncRequest* request)
    {
        // Null when the upload read straight from the script's buffer; free accepts that.
        free(request->m_Data);
        if (request->m_Buffer && request->m_BufferRef != LUA_NOREF)
            qeScript::Unref(request->m_MainThread, LUA_REGISTRYINDEX, request->m_BufferRef);
        if (request->m_Callback)
            qeScript::DestroyCallback(request->m_Callback);
        // Must come before the request is freed, because the handle is read from it. After
        // EndRequest the caller's pointer is dead.
        RemoveRequest(request->m_RequestId);
        free(request);
    }

    // Called by the graphics side with the request as user data. It only records the result; the
    // resource and Lua are left alone until the frame update, where running script code is in
    // order.
    static void OnTextureUploaded(qeGraphics::HTexture texture, void* user_data)
    {
        TextureAsyncRequest* request = (TextureAsyncRequest*)user_data;
        request->m_Texture = texture;
        request->m_Completed = 1;
    }

    // Puts the uploaded texture in place of the placeholder, tells the script, and ends the
    // request. The resource is updated first, so a callback that queries the path already sees the
    // new texture.
    static void FinishRequest(TextureAsyncRequest* request)
    {
        qeGraphics::HContext graphics = g_ResourceModule.m_GraphicsContext;
        qeResource::HFactory factory = g_ResourceModule.m_Factory;
        qeResource::ResourceDescriptor* descriptor = qeResource::FindByHash(factory, request->m_PathHash);
        // The resource may be gone (its collection was deleted): then the
        // uploaded texture has no owner left.
        if (descriptor && qeResource::DescriptorGetResource(descriptor) == request->m_TextureResource)
        {
            TextureResource* resource = request->m_TextureResource;
            // The small placeholder texture is deleted and the new handle is written into the same
            // TextureResource. Users that hold the resource pointer therefore get the new texture
            // without loading anything again.
            qeGraphics::DeleteTexture(graphics, resource->m_Texture);
            resource->m_Texture = request->m_Texture;
            resource->m_OriginalWidth = qeGraphics::GetOriginalTextureWidth(graphics, request->m_Texture);
            resource->m_OriginalHeight = qeGraphics::GetOriginalTextureHeight(graphics, request->m_Texture);
            // Replaces the size recorded for the placeholder with that of the real texture.
            qeResource::DescriptorSetResourceSize(descriptor, qeGraphics::GetTextureResourceSize(graphics, request->m_Texture));
        }
        else
        {
            qeGraphics::DeleteTexture(graphics, request->m_Texture);
        }

        qeScript::ScriptCallback* callback = request->m_Callback;
        // A request whose callback is missing or no longer valid still ends normally, only without
        // a call.
        if (callback && qeScript::IsCallbackValid(callback))
        {
            if (qeScript::SetupCallback(callback))
            {
                lua_State* L = request->m_MainThread;
                lua_pushnumber(L, (double)request->m_RequestId);
                lua_newtable(L);
                qeScript::PushHash(L, request->m_PathHash);
                lua_setfield(L, -2, "path");
                // Three arguments: self from SetupCallback, the request id that
                // create_texture_async returned, and a table with the path hash.
                qeScript::PCall(L, 3, 0);
                qeScript::TeardownCallback(callback);
            }
            else
            {
                qeLogError("Failed to setup resource.create_texture_async callback (has the calling script been destroyed?)");
            }
        }
        // Reached on each path above, also when the callback could not be set up; otherwise the
        // slot and the data would never be given back.
        EndRequest(request);
    }

    // Runs the completions of the frame. FinishRequest calls script code that may start new
    // requests and so grow the arrays, which is why the loop goes by index and reads the size
    // again on each turn instead of holding a pointer into them.
    void ScriptResourceUpdate(const ScriptModuleContext&)
    {
        TextureRequestRegistry& r = g_Requests;
        for (uint32_t i = 0; i < r.m_Slots.Size(); ++i)
        {
            TextureAsyncRequest* request = r.m_Slots[i];
            if (request && request->m_Completed)
                FinishRequest(request);
        }
    }

    // ------------------------------------------------------------------ textures

    // The fields every texture table has, read in this order so a script
    // missing several of them always hears about the same one first.
    struct TextureShape
    {
        // The fields stay 64 bits wide until their ranges have been checked, so that a value too
        // large for the request is refused and not cut down.
        int64_t m_Type;
        int64_t m_Format;
        int64_t m_Width;
        int64_t m_Height;
        int64_t m_Depth;
    };

    // Reads the table at argument 2, the place shared by create_texture, create_texture_async and
    // set_texture. Only depth may be missing, and then counts as 1.
    static TextureShape ReadTextureShape(lua_State* L)
    {
        luaL_checktype(L, 2, LUA_TTABLE);
        TextureShape shape;
        shape.m_Type = TableInteger(L, 2, "type", false, 0);
        shape.m_Format = TableInteger(L, 2, "format", false, 0);
        shape.m_Width = TableInteger(L, 2, "width", false, 0);
        shape.m_Height = TableInteger(L, 2, "height", false, 0);
        shape.m_Depth = TableInteger(L, 2, "depth", true, 1);
        return shape;
    }

    // Raises only for the two 3D types; for others the device is not asked.
    static void Require3DTexturesIfNeeded(lua_State* L, qeGraphics::HContext graphics, int64_t type)
    {
        if ((type == qeGraphics::TEXTURE_TYPE_3D || type == qeGraphics::TEXTURE_TYPE_IMAGE_3D) &&
            !qeGraphics::IsContextFeatureSupported(graphics, qeGraphics::CONTEXT_FEATURE_3D_TEXTURES))
            qeScript::RaiseError(L, "Unable to create texture, 3D textures are not supported on this graphics context.");
    }

    struct TextureTable
    {
        CreateTextureResourceParams m_Params;
        int64_t                     m_PageCount;
    };

    // Reads and checks the table of both create functions and fills in the request parameters. It
    // creates nothing itself, so an error raised anywhere in it leaves no resource behind.
    static void ReadTextureTable(lua_State* L, const char* path, uint64_t path_hash, TextureTable* out)
    {
        auto [type, format, width, height, depth] = ReadTextureShape(L);
        qeGraphics::HContext graphics = g_ResourceModule.m_GraphicsContext;
        int64_t max_mipmaps = TableInteger(L, 2, "max_mipmaps", true, 0);
        int64_t flags = TableInteger(L, 2, "flags", true, qeGraphics::TEXTURE_USAGE_FLAG_SAMPLE);
        int64_t page_count = TableInteger(L, 2, "page_count", true, 1);

        // Sizes past 16 bits would wrap into small ones in the request.
        if (width <= 0 || height <= 0 || depth <= 0 || (page_count & 0xFF) == 0 || width > 0xFFFF || height > 0xFFFF || depth > 0xFFFF)
            qeScript::RaiseError(L, "Unable to create texture, width, height, depth and page count must be larger than 0");
        // Checked before the device is asked about the type and before the casts below rely on it.
        if (type < 0 || type > qeGraphics::TEXTURE_TYPE_IMAGE_3D)
            qeScript::RaiseError(L, "Unable to create texture, unsupported texture type '%s'.",
                                 qeGraphics::TextureTypeToString((qeGraphics::TextureType)type));
        Require3DTexturesIfNeeded(L, graphics, type);
        int64_t compression = TableInteger(L, 2, "compression_type", true, 0);

        // The buffer is optional: argument 3 may be absent or nil. A value there that is not a
        // buffer raises in RequireLuaBuffer.
        qeBuffer::HBuffer buffer = 0;
        if (lua_gettop(L) > 2 && !lua_isnil(L, 3))
            buffer = qeScript::RequireLuaBuffer(L, 3)->GetHandle();

        // The larger side decides how many levels are possible; a 256 by 64 texture is asked about
        // as 256. The cast keeps the value, since both sides are at most 0xFFFF by now.
        int64_t mipmaps_supported = qeGraphics::GetMipmapCount((uint16_t)(width > height ? width : height));
        int64_t mipmaps = max_mipmaps;
        // Too many levels are a warning and not an error; the count is cut to what the size
        // supports.
        if (max_mipmaps > mipmaps_supported)
        {
            qeLogWarning("Max mipmaps %d requested for texture %s, but max mipmaps supported for size (%d, %d) is %d", (int)max_mipmaps,
                         path, (int)width, (int)height, (int)mipmaps_supported);
            mipmaps = mipmaps_supported;
        }
        // A missing max_mipmaps is read as 0, so the default is a single level. Negative numbers
        // end up here as well.
        if (mipmaps <= 0)
            mipmaps = 1;
        // Without source data there is nothing to decompress or transcode, so the request goes on
        // uncompressed instead of failing.
        if (!buffer && compression != 0)
        {
            qeLogWarning("Compression type %d requested for textures %s, but no buffer was supplied. This is not supported, "
                         "COMPRESSION_TYPE_DEFAULT will be used",
                         (int)compression, path);
            compression = 0;
        }
        if (!qeGraphics::IsTextureFormatSupportedForType(graphics, (qeGraphics::TextureType)type, (qeGraphics::TextureFormat)format))
            qeScript::RaiseError(L, "Unable to set texture, unsupported texture format '%s'.",
                                 qeGraphics::TextureFormatToString((qeGraphics::TextureFormat)format));
        int32_t image_type = TextureTypeToImageType((qeGraphics::TextureType)type);
        int32_t image_format = TextureFormatToImageFormat((qeGraphics::TextureFormat)format);
        // The device may support a format that has no counterpart among the image formats; a
        // negative result marks that case.
        if (image_format < 0)
            qeScript::RaiseError(L, "Unable to set texture, unsupported texture format '%s'.",
                                 qeGraphics::TextureFormatToString((qeGraphics::TextureFormat)format));
        if ((image_type == qeGameSystemYDF::IMAGE_TYPE_CUBEMAP || image_type == qeGameSystemYDF::IMAGE_TYPE_2D_ARRAY) && compression != 0)
            qeScript::RaiseError(L, "Compression type %d requested for texture %s with type '%s', but this is currently not supported.",
                                 (int)compression, path, qeGraphics::TextureTypeToString((qeGraphics::TextureType)type));

        // Looked up only after the checks above. The create functions register the new resource
        // with this collection.
        qeGameObject::HCollection collection = GetScriptCollection(L);
        CreateTextureResourceParams& p = out->m_Params;
        // Fields that are not assigned below start out as zero.
        memset((void*)&p, 0, sizeof(p));
        // The pointer is not copied: it belongs to the Lua string at argument 1, which must stay
        // on the stack as long as these parameters are in use.
        p.m_Path = path;
        p.m_PathHash = path_hash;
        p.m_Collection = collection;
        p.m_Type = (qeGraphics::TextureType)type;
        p.m_Format = (qeGraphics::TextureFormat)format;
        p.m_ImageType = (qeGameSystemYDF::ImageType)image_type;
        p.m_ImageFormat = (qeGameSystemYDF::ImageFormat)image_format;
        p.m_CompressionType = (uint32_t)compression;
        p.m_Buffer = buffer;
        // The three size casts lose nothing, as the values were checked to lie between 1 and
        // 65535. Unchecked, a width of 65537 would arrive as 1.
        p.m_Width = (uint16_t)width;
        p.m_Height = (uint16_t)height;
        p.m_Depth = (uint16_t)depth;
        p.m_MipMapCount = (uint16_t)mipmaps;
        p.m_UsageFlags = (uint16_t)flags;
        p.m_LayerCount = (uint8_t)page_count;
        out->m_PageCount = page_count;
    }

    // Bytes of every layer's first image: what a buffer given for the
    // texture must hold at least.
    static uint64_t RequiredTextureBytes(const CreateTextureResourceParams& p, uint64_t* out_image_size)
    {
        // With an image size of 16384 bytes, a cube map needs 6 * 16384 = 98304 bytes, and a
        // texture of 4 pages needs 65536. A layer count or depth of 0 counts as 1. The product is
        // 64 bits wide, so large sizes do not wrap before they are compared.
        uint64_t image_size = qeGraphics::GetTextureFormatDataSize(p.m_Format, p.m_Width, p.m_Height);
        uint64_t layers = (uint64_t)(p.m_LayerCount ? p.m_LayerCount : 1) * (p.m_Depth ? p.m_Depth : 1) *
                          (p.m_Type == qeGraphics::TEXTURE_TYPE_CUBE_MAP ? 6 : 1);
        *out_image_size = image_size;
        return layers * image_size;
    }

    // Raises before anything is created when the script's buffer is shorter
    // than the image it describes: the device would read past it otherwise.
    static void CheckTextureBuffer(lua_State* L, const CreateTextureResourceParams& p, uint64_t required)
    {
        // Compressed data is let through unchecked, since its length says nothing direct about the
        // size of the decoded image.
        if (!p.m_Buffer || qeGraphics::IsCompressionTypeTranscoded((qeGraphics::CompressionType)p.m_CompressionType) ||
            p.m_CompressionType != 0)
            return;
        void* bytes = 0;
        uint32_t size = 0;
        qeBuffer::GetBytes(p.m_Buffer, &bytes, &size);
        if (size >= required)
            return;
        if (p.m_Type == qeGraphics::TEXTURE_TYPE_CUBE_MAP)
            qeScript::RaiseError(L, "Unable to create cubemap texture, buffer contains %u bytes but %llu bytes are required.", size,
                                 (unsigned long long)required);
        qeScript::RaiseError(L, "Unable to create texture, buffer contains %u bytes but %llu bytes are required.", size,
                             (unsigned long long)required);
    }

    static const char* const TEXTURE_EXTENSIONS[] = {"texturec"};

    // Checks the path, the table and the buffer first, then creates the resource in one go.
    // Returns the path hash, which the script uses to refer to the texture.
    static int CreateTexture(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        uint64_t path_hash = CheckCreatePath(L, g_ResourceModule.m_Factory, path, TEXTURE_EXTENSIONS, 1);
        TextureTable table;
        ReadTextureTable(L, path, path_hash, &table);
        uint64_t image_size = 0;
        CheckTextureBuffer(L, table.m_Params, RequiredTextureBytes(table.m_Params, &image_size));
        void* resource = 0;
        qeResource::Result result = CreateTextureResource(g_ResourceModule.m_Factory, table.m_Params, &resource);
        if (result != qeResource::RESULT_OK)
            return RaiseResourceError(L, result, path_hash, path);
        // Ties the resource to the script's collection. Release accepts only resources tracked
        // this way.
        qeGameObject::TrackRuntimeResource(table.m_Params.m_Collection, path_hash);
        qeScript::PushHash(L, path_hash);
        return 1;
    }

    // Creates a small placeholder under the path right away, so the path is usable at once, and
    // uploads the real image into a separate texture. OnTextureUploaded marks the request, and a
    // later ScriptResourceUpdate swaps the textures and calls the function at argument 4. Returns
    // the path hash and the request id.
    static int CreateTextureAsync(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        qeResource::HFactory factory = g_ResourceModule.m_Factory;
        qeGraphics::HContext graphics = g_ResourceModule.m_GraphicsContext;
        uint64_t path_hash = CheckCreatePath(L, factory, path, TEXTURE_EXTENSIONS, 1);
        TextureTable table;
        ReadTextureTable(L, path, path_hash, &table);
        CreateTextureResourceParams& p = table.m_Params;
        uint64_t image_size = 0;
        uint64_t required = RequiredTextureBytes(p, &image_size);
        bool transcoded = qeGraphics::IsCompressionTypeTranscoded((qeGraphics::CompressionType)p.m_CompressionType);
        // Every type, not only cube maps: a shorter buffer would be uploaded
        // with its own size and the request reported as done.
        CheckTextureBuffer(L, p, required);
        // The upload sizes are 32-bit fields, so a larger image could not be described to the
        // device.
        if (required > 0xFFFFFFFFull)
            qeScript::RaiseError(L, "Unable to create texture, %llu bytes of image data are more than one upload can take.",
                                 (unsigned long long)required);
        // The callback is required here. With no buffer to give, a script has to pass nil as
        // argument 3 to keep the function in fourth place.
        luaL_checktype(L, 4, LUA_TFUNCTION);

        // Everything that can raise is done: from here on each failure path
        // frees what it made.
        void* zero_data = 0;
        if (!p.m_Buffer)
        {
            // Zeroed memory stands in for the missing buffer and gives the texture defined
            // content. At least one byte is requested, because calloc may return null for a size
            // of 0, which would look like lack of memory.
            zero_data = calloc(1, (size_t)(required ? required : 1));
            if (!zero_data)
                return qeScript::RaiseError(L, "Unable to create texture, out of memory");
        }

        // Keeps path, collection, type and format of the request but is a single uncompressed
        // texel without data. Clearing the compression matters, as the placeholder has no buffer
        // to decode.
        CreateTextureResourceParams placeholder = p;
        placeholder.m_Width = 1;
        placeholder.m_Height = 1;
        placeholder.m_MipMapCount = 1;
        placeholder.m_CompressionType = 0;
        placeholder.m_Buffer = 0;
        void* resource = 0;
        qeResource::Result result = CreateTextureResource(factory, placeholder, &resource);
        if (result != qeResource::RESULT_OK)
        {
            free(zero_data);
            return RaiseResourceError(L, result, path_hash, path);
        }
        qeGameObject::TrackRuntimeResource(p.m_Collection, path_hash);

        // Done before the texture and the request exist, so reaching the limit leaves only the
        // zero data to free.
        uint32_t slot = 0;
        if (!ReserveRequestSlot(&slot))
        {
            free(zero_data);
            return qeScript::RaiseError(L, "Unable to create texture, too many pending texture requests (%u)", MAX_TEXTURE_REQUESTS);
        }

        // The upload's data: the zeroes, the buffer's bytes, or the
        // transcoded image.
        const void* upload_data = zero_data;
        uint32_t upload_size = (uint32_t)image_size;
        qeGraphics::TextureFormat upload_format = p.m_Format;
        // Tells apart what is uploaded and what the request must free. With an untranscoded script
        // buffer it stays null, because those bytes belong to the buffer.
        void* owned_data = zero_data;
        if (p.m_Buffer)
        {
            void* bytes = 0;
            uint32_t size = 0;
            qeBuffer::GetBytes(p.m_Buffer, &bytes, &size);
            upload_data = bytes;
            // For a cube map the size of one face is passed, for other types the whole buffer. Six
            // faces of 16384 bytes make a buffer of 98304, and 16384 goes into the upload.
            upload_size = p.m_Type == qeGraphics::TEXTURE_TYPE_CUBE_MAP ? (uint32_t)image_size : size;
            if (transcoded)
            {
                // The transcoder's target is a format the device supports for this size and type,
                // which can differ from the one the script asked for.
                upload_format = qeGraphics::GetSupportedTextureFormat(graphics, p.m_Format, p.m_Width, p.m_Height, p.m_Type);
                uint32_t level_size = (uint32_t)image_size;
                qeGraphics::TranscodeImage image;
                // Describes a single mipmap level: its decoded size is one image, its compressed
                // size the whole buffer. The pointers refer to locals, which live until Transcode
                // returns.
                image.m_MipMapSize = &level_size;
                image.m_MipMapCount = 1;
                image.m_MipMapSizeCompressed = &size;
                image.m_MipMapSizeCompressedCount = 1;
                image.m_Data = (const uint8_t*)bytes;
                image.m_DataSize = size;
                uint8_t* level_data = 0;
                uint32_t level_bytes = 0;
                uint32_t level_count = 1;
                if (!qeGraphics::Transcode(path, image, 1, upload_format, &level_data, &level_bytes, &level_count))
                {
                    // Nothing of the request was made yet: the placeholder
                    // stays (tracked), nothing else is left behind.
                    free(level_data);
                    return qeScript::RaiseError(L, "Unable to transcode texture data");
                }
                upload_data = level_data;
                upload_size = level_bytes;
                // The request now owns the transcoder's output. No memory is lost by the
                // overwrite: this branch needs a buffer, and with a buffer zero_data was never
                // allocated.
                owned_data = level_data;
            }
        }

        qeGraphics::TextureCreationParams creation;
        creation.m_Type = p.m_Type;
        creation.m_Width = p.m_Width;
        creation.m_Height = p.m_Height;
        creation.m_Depth = 1;
        creation.m_LayerCount = 1;
        creation.m_UsageHintBits = qeGraphics::TEXTURE_USAGE_FLAG_SAMPLE;
        creation.m_OriginalWidth = 0;
        creation.m_OriginalHeight = 0;
        creation.m_OriginalDepth = 1;
        creation.m_MipMapCount = 1;
        // A second texture, apart from the placeholder's. It has no owner among the resources
        // until FinishRequest hands it over or deletes it.
        qeGraphics::HTexture texture = qeGraphics::NewTexture(graphics, creation);

        // Zeroed memory starts the request as not completed and without a texture.
        TextureAsyncRequest* request = (TextureAsyncRequest*)calloc(1, sizeof(TextureAsyncRequest));
        if (!request)
        {
            qeGraphics::DeleteTexture(graphics, texture);
            free(owned_data);
            return qeScript::RaiseError(L, "Unable to create texture, out of memory");
        }
        request->m_PathHash = path_hash;
        request->m_MainThread = qeScript::GetMainThread(L);
        request->m_TextureResource = (TextureResource*)resource;
        request->m_Data = owned_data;
        request->m_Buffer = p.m_Buffer;
        // Set explicitly, because EndRequest tests for LUA_NOREF and the zero from calloc would
        // pass for a real reference.
        request->m_BufferRef = LUA_NOREF;
        // Fills the slot reserved above; nothing in between may reserve another one.
        request->m_RequestId = InsertRequest(slot, request);
        request->m_Callback = qeScript::CreateCallback(L, 4);
        if (p.m_Buffer)
        {
            // Without transcoding the upload reads straight from the buffer's memory. The
            // reference stops Lua from collecting the buffer until EndRequest drops it.
            lua_pushvalue(L, 3);
            request->m_BufferRef = qeScript::Ref(L, LUA_REGISTRYINDEX);
        }

        qeGraphics::TextureParams upload;
        upload.m_Data = upload_data;
        upload.m_DataSize = upload_size;
        upload.m_Format = upload_format;
        upload.m_MinFilter = qeGraphics::TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST;
        upload.m_MagFilter = qeGraphics::TEXTURE_FILTER_LINEAR;
        upload.m_UWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
        upload.m_VWrap = qeGraphics::TEXTURE_WRAP_CLAMP_TO_EDGE;
        upload.m_Width = p.m_Width;
        upload.m_Height = p.m_Height;
        // Copied before the request is handed over, so the return value does not depend on what
        // the upload does with it.
        uint32_t request_id = request->m_RequestId;
        // From here the device holds a pointer to the request, which must stay allocated until
        // OnTextureUploaded has been called.
        qeGraphics::SetTextureAsync(graphics, texture, upload, OnTextureUploaded, request);

        qeScript::PushHash(L, path_hash);
        lua_pushnumber(L, (double)request_id);
        return 2;
    }

    // A region field of set_texture within [min, max] before it narrows
    // into the request: past that it would land on another texel, page or
    // level instead of being refused.
    static uint16_t CheckRegionField(lua_State* L, const char* key, int64_t value, int64_t min, int64_t max)
    {
        // Returns the value narrowed to 16 bits, with -1 turned into 0. A page of 255 passes,
        // while 256 raises instead of being cut to 8 bits later.
        if (value < min || value > max)
            qeScript::RaiseError(L, "Unable to set texture, %s %lld is outside %lld..%lld.", key, (long long)value, (long long)min,
                                 (long long)max);
        return (uint16_t)(value < 0 ? 0 : value);
    }

    // Writes buffer data into an existing texture, as a whole or as a region. All arguments are
    // read and checked before the resource is touched, so an error raised by a bad field leaves
    // the texture as it was.
    static int SetTexture(lua_State* L)
    {
        const char* path = 0;
        uint64_t path_hash = CheckResourcePath(L, 1, &path);
        auto [type, format, width, height, depth] = ReadTextureShape(L);
        qeGraphics::HContext graphics = g_ResourceModule.m_GraphicsContext;
        int64_t mipmap = TableInteger(L, 2, "mipmap", true, 0);
        int64_t page = TableInteger(L, 2, "page", true, -1);
        int64_t x = TableInteger(L, 2, "x", true, -1);
        int64_t y = TableInteger(L, 2, "y", true, -1);
        int64_t z = TableInteger(L, 2, "z", true, -1);
        if (!qeGraphics::IsTextureFormatSupportedForType(graphics, (qeGraphics::TextureType)type, (qeGraphics::TextureFormat)format))
            qeScript::RaiseError(L, "Unable to set texture, unsupported texture format '%s'.",
                                 qeGraphics::TextureFormatToString((qeGraphics::TextureFormat)format));
        Require3DTexturesIfNeeded(L, graphics, type);
        if (type < 0 || type > qeGraphics::TEXTURE_TYPE_IMAGE_3D)
            qeScript::RaiseError(L, "Unable to set texture, unsupported texture type '%s'.",
                                 qeGraphics::TextureTypeToString((qeGraphics::TextureType)type));
        int64_t compression = TableInteger(L, 2, "compression_type", true, 0);
        if (width <= 0 || height <= 0 || depth <= 0 || width > 0xFFFF || height > 0xFFFF || depth > 0xFFFF)
            qeScript::RaiseError(L, "Unable to set texture, width, height and depth must be larger than 0");
        // One given position field or page is enough to make this a partial update. With only x =
        // 16 in the table, the region starts at 16, 0, 0 on page 0. The mipmap plays no part in
        // the choice.
        bool sub_update = !(x == -1 && y == -1 && z == -1 && page == -1);
        // Unlike in the create functions, the buffer is required here.
        qeBuffer::HBuffer buffer = qeScript::RequireLuaBuffer(L, 3)->GetHandle();
        void* bytes = 0;
        uint32_t size = 0;
        qeBuffer::GetBytes(buffer, &bytes, &size);

        SetTextureResourceParams p;
        memset((void*)&p, 0, sizeof(p));
        p.m_PathHash = path_hash;
        p.m_TextureType = (qeGraphics::TextureType)type;
        p.m_TextureFormat = (qeGraphics::TextureFormat)format;
        p.m_CompressionType = (uint32_t)compression;
        p.m_Data = bytes;
        p.m_DataSize = size;
        p.m_Width = (uint16_t)width;
        p.m_Height = (uint16_t)height;
        p.m_Depth = (uint16_t)depth;
        // -1 stands for a field not given (0 in a sub-update); pages and
        // levels travel in 8 and 5 bits.
        p.m_X = CheckRegionField(L, "x", x, -1, 0xFFFF);
        p.m_Y = CheckRegionField(L, "y", y, -1, 0xFFFF);
        p.m_Z = CheckRegionField(L, "z", z, -1, 0xFFFF);
        p.m_Page = CheckRegionField(L, "page", page, -1, 0xFF);
        p.m_MipMap = CheckRegionField(L, "mipmap", mipmap, 0, 0x1F);
        p.m_SubUpdate = sub_update ? 1 : 0;
        // The push and the pop must stay paired. The result is therefore looked at only after the
        // pop: raising an error leaves the function at once and would skip it.
        qeResource::PushResourceName(g_ResourceModule.m_Factory, path_hash, path);
        qeResource::Result result = SetTextureResource(g_ResourceModule.m_Factory, p);
        qeResource::PopResourceName(g_ResourceModule.m_Factory);
        if (result != qeResource::RESULT_OK)
            return RaiseResourceError(L, result, path_hash, path);
        return 0;
    }

    // A device handle given as a number at argument 1 (raising
    // `invalid_text` for one the device does not know); false for a path.
    static bool ReadHandleArgument(lua_State* L, const char* invalid_text, qeGraphics::HAssetHandle* out_handle)
    {
        // Tests the actual type, so a string made of digits is still taken as a path. On true the
        // handle is known to the device, but its kind is not checked; the callers do that.
        if (lua_type(L, 1) != LUA_TNUMBER)
            return false;
        *out_handle = (qeGraphics::HAssetHandle)lua_tonumber(L, 1);
        if (!qeGraphics::IsAssetHandleValid(g_ResourceModule.m_GraphicsContext, *out_handle))
            qeScript::RaiseError(L, "%s", invalid_text);
        return true;
    }

    // Accepts a device handle or a resource path. A path must name a loaded texture resource,
    // whose current texture is then described.
    static int GetTextureInfo(lua_State* L)
    {
        qeGraphics::HContext graphics = g_ResourceModule.m_GraphicsContext;
        qeGraphics::HTexture texture = 0;
        if (!ReadHandleArgument(L, "Texture handle is not valid.", &texture))
        {
            uint64_t path_hash = qeScript::CheckHashOrString(L, 1);
            TextureResource* resource = (TextureResource*)CheckResourceOfType(L, g_ResourceModule.m_Factory, path_hash, "texturec");
            texture = resource->m_Texture;
            if (!qeGraphics::IsAssetHandleValid(graphics, texture))
                return qeScript::RaiseError(L, "Texture '%s' is not a valid texture handle.", qeHashReverseSafe64(path_hash));
        }
        // A valid handle given as a number may just as well belong to a render target.
        if (qeGraphics::GetAssetType(texture) != qeGraphics::ASSET_TYPE_TEXTURE)
            return qeScript::RaiseError(L, "Asset handle is not a texture");
        lua_newtable(L);
        PushTextureInfo(L, graphics, texture, 0);
        return 1;
    }

    // Accepts a handle or a path and returns a table with the handle, the sample count and a list
    // of attachments.
    static int GetRenderTargetInfo(lua_State* L)
    {
        qeGraphics::HContext graphics = g_ResourceModule.m_GraphicsContext;
        qeGraphics::HRenderTarget target = 0;
        // Stays null when a handle was given. The attachments then come without a texture path, as
        // only the resource knows those.
        RenderTargetResource* resource = 0;
        if (!ReadHandleArgument(L, "Render target handle is not valid.", &target))
        {
            uint64_t path_hash = qeScript::CheckHashOrString(L, 1);
            resource = (RenderTargetResource*)CheckResourceOfType(L, g_ResourceModule.m_Factory, path_hash, "render_targetc");
            target = resource->m_RenderTarget;
        }
        if (qeGraphics::GetAssetType(target) != qeGraphics::ASSET_TYPE_RENDER_TARGET)
            return qeScript::RaiseError(L, "Asset handle is not a render target");

        lua_newtable(L);
        lua_pushnumber(L, (double)target);
        lua_setfield(L, -2, "handle");
        lua_pushnumber(L, (double)qeGraphics::GetRenderTargetSampleCount(graphics, target));
        lua_setfield(L, -2, "sample_count");
        lua_newtable(L);
        static const qeGraphics::BufferType types[] = {
            qeGraphics::BUFFER_TYPE_COLOR0_BIT, qeGraphics::BUFFER_TYPE_COLOR1_BIT, qeGraphics::BUFFER_TYPE_COLOR2_BIT,
            qeGraphics::BUFFER_TYPE_COLOR3_BIT, qeGraphics::BUFFER_TYPE_DEPTH_BIT,  qeGraphics::BUFFER_TYPE_STENCIL_BIT,
        };
        // Counted apart from i, so that the list has no holes: a target with only the first colour
        // and a depth texture gets entries 1 and 2, although depth is the fifth type checked.
        int index = 1;
        for (uint32_t i = 0; i < sizeof(types) / sizeof(types[0]); ++i)
        {
            qeGraphics::HTexture texture = qeGraphics::GetRenderTargetTexture(graphics, target, types[i]);
            // A packed depth-stencil texture is one attachment, listed as the depth.
            if (!texture || (types[i] == qeGraphics::BUFFER_TYPE_STENCIL_BIT &&
                             texture == qeGraphics::GetRenderTargetTexture(graphics, target, qeGraphics::BUFFER_TYPE_DEPTH_BIT)))
                continue;
            lua_newtable(L);
            PushTextureInfo(L, graphics, texture, 0);
            lua_pushnumber(L, (double)types[i]);
            lua_setfield(L, -2, "buffer_type");
            if (resource)
            {
                uint64_t attachment = 0;
                // The first four types are the colour attachments, in the order of the path array.
                // A separate stencil texture has no recorded path and is listed without one.
                if (i < 4)
                    attachment = resource->m_ColorAttachmentPathHashes[i];
                else if (types[i] == qeGraphics::BUFFER_TYPE_DEPTH_BIT)
                    attachment = resource->m_DepthAttachmentPathHash;
                // A hash of 0 means that no path is recorded, so the field is left out.
                if (attachment)
                {
                    qeScript::PushHash(L, attachment);
                    lua_setfield(L, -2, "texture");
                }
            }
            lua_rawseti(L, -2, index++);
        }
        lua_setfield(L, -2, "attachments");
        return 1;
    }

    // ------------------------------------------------------------------ raw data

    qeResource::Result SetResourceNamed(uint64_t path_hash, const char* path, const void* data, uint32_t size)
    {
        // Replaces a resource's data while its name is on the factory's name stack. The result is
        // handed back after the pop, so callers can raise an error without leaving the name
        // behind.
        qeResource::HFactory factory = g_ResourceModule.m_Factory;
        qeResource::PushResourceName(factory, path_hash, path);
        qeResource::Result result = qeResource::SetResource(factory, path_hash, data, size);
        qeResource::PopResourceName(factory);
        return result;
    }

    // Replaces the raw data of the resource at argument 1 with the bytes of the buffer at argument
    // 2.
    static int Set(lua_State* L)
    {
        const char* path = 0;
        uint64_t path_hash = CheckResourcePath(L, 1, &path);
        qeBuffer::HBuffer buffer = qeScript::RequireLuaBuffer(L, 2)->GetHandle();
        void* bytes = 0;
        uint32_t size = 0;
        qeBuffer::GetBytes(buffer, &bytes, &size);
        qeResource::Result result = SetResourceNamed(path_hash, path, bytes, size);
        if (result != qeResource::RESULT_OK)
            return RaiseResourceError(L, result, path_hash, path);
        return 0;
    }

    // Reads the raw bytes of a file into a new buffer for the script, without creating a resource.
    // The memory from GetRaw belongs to this function and is freed on both ways out after a
    // successful read.
    static int Load(lua_State* L)
    {
        const char* path = luaL_checkstring(L, 1);
        void* data = 0;
        uint32_t size = 0;
        qeResource::Result result = qeResource::GetRaw(g_ResourceModule.m_Factory, path, &data, &size);
        if (result != qeResource::RESULT_OK)
            return RaiseResourceError(L, result, qeHashString64(path), path);
        // One stream of single bytes, so the number of elements equals the file size and the
        // script can index the data byte by byte.
        qeBuffer::StreamDeclaration stream = {qeHashString64("data"), qeBuffer::VALUE_TYPE_UINT8, 1, 0};
        qeBuffer::HBuffer buffer = 0;
        qeBuffer::Result buffer_result = qeBuffer::Create(size, &stream, 1, &buffer);
        if (buffer_result != qeBuffer::RESULT_OK)
        {
            free(data);
            return qeScript::RaiseError(L, "Unable to create a buffer for '%s': %s", path, qeBuffer::GetResultText(buffer_result));
        }
        void* bytes = 0;
        uint32_t bytes_size = 0;
        qeBuffer::GetBytes(buffer, &bytes, &bytes_size);
        // For an empty file either pointer may be null, and memcpy must not be given null even for
        // a length of 0.
        if (size > 0)
            memcpy(bytes, data, size);
        free(data);
        // The buffer goes to Lua with the script as its owner, so this function does not destroy
        // it.
        qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(buffer, qeScript::BUFFER_OWNER_SCRIPT));
        return 1;
    }

    // A script releases only what its own collection created or holds: a
    // reference of a resource in use elsewhere (a component's texture) is
    // not the script's to drop.
    static int Release(lua_State* L)
    {
        uint64_t path_hash = qeScript::CheckHashOrString(L, 1);
        qeResource::HFactory factory = g_ResourceModule.m_Factory;
        qeResource::ResourceDescriptor* descriptor = qeResource::FindByHash(factory, path_hash);
        if (!descriptor)
            return qeScript::RaiseError(L, "Could not release resource: %s", qeHashReverseSafe64(path_hash));
        qeGameObject::HCollection collection = GetScriptCollection(L);
        if (!qeGameObject::IsRuntimeResourceTracked(collection, path_hash))
            return qeScript::RaiseError(L, "Could not release resource: %s is not held by the calling script's collection",
                                        qeHashReverseSafe64(path_hash));
        // Removed from the list before the reference is dropped. A second release by the script
        // then raises an error instead of dropping a reference it does not hold.
        qeGameObject::UntrackRuntimeResource(collection, path_hash);
        qeResource::Release(factory, qeResource::DescriptorGetResource(descriptor));
        return 0;
    }

    // ------------------------------------------------------------------ registration

    void ScriptResourceRegister(const ScriptModuleContext& context)
    {
        lua_State* L = context.m_LuaState;
        // Stored even when there is no Lua state, in which case only the registration of the
        // functions is skipped.
        g_ResourceModule.m_Factory = context.m_Factory;
        g_ResourceModule.m_GraphicsContext = context.m_GraphicsContext;
        if (!L)
            return;
        // luaL_register leaves the module table on the stack, where it still is while
        // RegisterResourceDataFunctions runs. Setting the old top afterwards removes it.
        int top = lua_gettop(L);
        static const luaL_Reg functions[] = {
            {"set", Set},
            {"load", Load},
            {"create_texture", CreateTexture},
            {"create_texture_async", CreateTextureAsync},
            {"release", Release},
            {"set_texture", SetTexture},
            {"get_texture_info", GetTextureInfo},
            {"get_render_target_info", GetRenderTargetInfo},
            {0, 0},
        };
        luaL_register(L, "resource", functions);
        RegisterResourceDataFunctions(L);
        lua_settop(L, top);
    }

    // Ends the requests that are done but not yet finished, without calling their callbacks.
    // Requests still uploading keep their slots and memory.
    void ScriptResourceFinalize(const ScriptModuleContext&)
    {
        TextureRequestRegistry& r = g_Requests;
        for (uint32_t i = 0; i < r.m_Slots.Size(); ++i)
        {
            TextureAsyncRequest* request = r.m_Slots[i];
            if (!request)
                continue;
            // The uploaded texture was not yet handed to its resource, so nothing else would
            // delete it. The placeholder stays with the resource.
            if (request->m_Completed)
                qeGraphics::DeleteTexture(g_ResourceModule.m_GraphicsContext, request->m_Texture);
            // An upload still running would write into the freed request.
            if (request->m_Completed)
                EndRequest(request);
        }
        // The arrays are given up only when no request is left; a running upload still has its
        // entry in them.
        if (r.m_Count == 0)
        {
            r.m_Slots.SetCapacity(0);
            r.m_Versions.SetCapacity(0);
        }
        // Cleared last, because the loop above needs the graphics context to delete textures.
        g_ResourceModule.m_Factory = 0;
        g_ResourceModule.m_GraphicsContext = 0;
    }
}
