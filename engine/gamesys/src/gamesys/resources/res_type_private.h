#pragma once
// What the game system's resource types share: decoding a description from
// a resource buffer, the choice of a type's context at registration and
// linking the type's descriptor exactly once.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeGameSystem
{
    // The type context for a type at registration: the table's entry under
    // the type's extension hash, else under the hash of `fallback_name`.
    inline void* FindResourceTypeContext(qeResource::TypeRegisterContext* context, qeResource::HResourceType type,
                                         const char* fallback_name)
    {
        void* found = context->FindContext(qeResource::GetTypeExtensionHash(type));
        if (!found)
            found = context->FindContext(qeHashString64(fallback_name));
        return found;
    }

    // A number no resource content had before in this process. Records that
    // keep pointers into a resource's content compare it before reading: a
    // reload, or another resource at the address of a destroyed one, gives
    // a new number.
    inline std::atomic<uint64_t>& ResourceGenerationCounter()
    {
        static std::atomic<uint64_t> s_Last(0);
        return s_Last;
    }

    inline uint64_t NewResourceGeneration()
    {
        return ++ResourceGenerationCounter();
    }

    // The last number handed out: while it stays the same, no content that
    // records compare generations of has changed.
    inline uint64_t LastResourceGeneration()
    {
        return ResourceGenerationCounter().load(std::memory_order_acquire);
    }

    // The static block of one type's descriptor; zero-initialised as a static.
    struct ResourceTypeRegistration
    {
        alignas(16) uint8_t m_Descriptor[qeResource::TYPE_DESCRIPTOR_SIZE];
        bool                m_Registered;
    };

    // Links the descriptor of the type `extension` into the resource
    // library's global list on the first call only: linking it twice would
    // make the list a loop.
    inline void RegisterResourceTypeOnce(ResourceTypeRegistration* registration, const char* extension,
                                         qeResource::FTypeRegister register_fn,
                                         qeResource::FTypeDeregister deregister_fn = 0)
    {
        if (registration->m_Registered)
            return;
        registration->m_Registered = true;
        qeResource::RegisterTypeDescriptor((qeResource::TypeDescriptor*)registration->m_Descriptor,
                                           qeResource::TYPE_DESCRIPTOR_SIZE, extension, register_fn, deregister_fn);
    }

    // Gets the resource at `path` when its extension (without the dot) is
    // one of `extensions`. A description may name a resource of another type
    // where it expects one (damaged bytes can move a path into another
    // field): reading that resource as the expected type would read
    // memory as what it is not, so it is refused, logged, with
    // RESULT_INVALID_FILE_EXTENSION. A path without an extension is left to
    // the factory, which refuses it its own way.
    inline qeResource::Result GetResourceOfType(qeResource::HFactory factory, const char* path,
                                                std::initializer_list<const char*> extensions, void** out)
    {
        *out = 0;
        path = path ? path : "";
        const char* extension = qeResource::GetExtFromPath(path);
        if (!extension)
            return qeResource::Get(factory, path, out);
        char expected[96] = "";
        for (const char* wanted : extensions)
        {
            if (strcmp(extension, wanted) == 0)
                return qeResource::GetWithExt(factory, path, wanted, out);
            size_t used = strlen(expected);
            snprintf(expected + used, sizeof(expected) - used, "%s%s", used ? " or " : "", wanted);
        }
        qeLogError("Resource %s is not of type %s.", path, expected);
        return qeResource::RESULT_INVALID_FILE_EXTENSION;
    }

    template <typename T>
    inline qeResource::Result GetResourceOfType(qeResource::HFactory factory, const char* path,
                                                std::initializer_list<const char*> extensions, T** out)
    {
        void* got = 0;
        qeResource::Result result = GetResourceOfType(factory, path, extensions, &got);
        *out = (T*)got;
        return result;
    }

    // Decodes a description from a resource buffer. An empty buffer (null,
    // size 0) is a description with every field at its default; a null
    // buffer that claims bytes is refused. `*out_desc` is 0 on failure.
    template <typename T>
    inline bool DecodeResourceDesc(const void* buffer, uint32_t size, T** out_desc)
    {
        static const uint8_t empty = 0;
        *out_desc = 0;
        if (!buffer && size > 0)
            return false;
        return qeYDF::LoadMessage(buffer ? buffer : &empty, size, out_desc) == qeYDF::RESULT_OK;
    }

    // A resource record whose m_Desc is its decoded description (owned) and
    // whose other fields are references taken from it: how to decode, take
    // and give back, and the record's size for the factory.
    template <typename Record, typename Desc>
    struct DescResourceOps
    {
        qeResource::Result (*m_Load)(const void* buffer, uint32_t size, const char* filename, Desc** out_desc);
        qeResource::Result (*m_Acquire)(qeResource::HFactory factory, const char* filename, Record* record);   // the caller releases on failure
        void               (*m_Release)(qeResource::HFactory factory, Record* record);
        uint32_t           (*m_Size)(const Record* record);
    };

    // Create around the preloaded (or freshly decoded) description; a
    // failure gives back everything taken and frees the description.
    template <typename Record, typename Desc>
    qeResource::Result CreateDescResource(const qeResource::CreateParams* params, const DescResourceOps<Record, Desc>& ops)
    {
        const char* filename = params->m_Filename ? params->m_Filename : "<unknown>";
        Desc* desc = (Desc*)params->m_PreloadData;
        if (!desc)
        {
            qeResource::Result result = ops.m_Load(params->m_Buffer, params->m_BufferSize, filename, &desc);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        Record* record = (Record*)calloc(1, sizeof(Record));
        if (!record)
        {
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        record->m_Desc = desc;
        qeResource::Result result = ops.m_Acquire(params->m_Factory, filename, record);
        if (result != qeResource::RESULT_OK)
        {
            ops.m_Release(params->m_Factory, record);
            qeYDF::FreeMessage(desc);
            free(record);
            return result;
        }
        params->m_Resource->m_Resource = record;
        params->m_Resource->m_ResourceSize = ops.m_Size(record);
        return qeResource::RESULT_OK;
    }

    template <typename Record, typename Desc>
    qeResource::Result DestroyDescResource(const qeResource::DestroyParams* params, const DescResourceOps<Record, Desc>& ops)
    {
        Record* record = (Record*)params->m_Resource->m_Resource;
        if (!record)
            return qeResource::RESULT_OK;
        ops.m_Release(params->m_Factory, record);
        qeYDF::FreeMessage(record->m_Desc);
        free(record);
        return qeResource::RESULT_OK;
    }

    // Builds the new contents beside the live ones and moves them into the
    // same record only when all of them loaded; holders keep their pointer.
    template <typename Record, typename Desc>
    qeResource::Result RecreateDescResource(const qeResource::RecreateParams* params, const DescResourceOps<Record, Desc>& ops)
    {
        Record* record = (Record*)params->m_Resource->m_Resource;
        if (!record)
            return qeResource::RESULT_INVAL;
        // A replacement has no path of its own: name it as the factory does.
        qeResource::HashText text;
        const char* filename = qeResource::GetRecreateName(params, &text);
        Desc* desc = 0;
        qeResource::Result result = ops.m_Load(params->m_Buffer, params->m_BufferSize, filename, &desc);
        if (result != qeResource::RESULT_OK)
            return result;
        Record fresh;
        memset((void*)&fresh, 0, sizeof(fresh));
        fresh.m_Desc = desc;
        result = ops.m_Acquire(params->m_Factory, filename, &fresh);
        if (result != qeResource::RESULT_OK)
        {
            ops.m_Release(params->m_Factory, &fresh);
            qeYDF::FreeMessage(desc);
            return result;   // the old content stays
        }
        ops.m_Release(params->m_Factory, record);
        qeYDF::FreeMessage(record->m_Desc);
        *record = fresh;
        params->m_Resource->m_ResourceSize = ops.m_Size(record);
        return qeResource::RESULT_OK;
    }
}
