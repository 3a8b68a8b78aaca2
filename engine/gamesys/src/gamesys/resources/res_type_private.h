#pragma once
// What the game system's resource types share: decoding a description from
// a resource buffer, the choice of a type's context at registration and
// linking the type's descriptor exactly once.
#include <stdint.h>

#include <qesdk/resource/resource.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>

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
}
