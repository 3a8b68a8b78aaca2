// Resource types: the factory's table of at most 128 type records, the static
// descriptor list with its register and deregister passes, AddType, and the
// lookups by extension.
#include "resource/factory_private.h"

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include <string.h>

namespace qeResource
{
    // Head of the descriptor list, newest first. Constant-initialised, so
    // static initialisers in any order may link into it.
    static TypeDescriptor* g_TypeDescriptors = 0;

    // Entries by which RegisterTypes grows a full context table.
    static const uint32_t CONTEXT_TABLE_STEP = 8;

    // The nodes keep their links, so handing the returned head back later restores the earlier
    // list. With 0 the list is empty, and both passes then return RESULT_OK without calling
    // anything.
    TypeDescriptor* SwapTypeDescriptorList(TypeDescriptor* head)
    {
        TypeDescriptor* previous = g_TypeDescriptors;
        g_TypeDescriptors = head;
        return previous;
    }

    // Links the caller's own storage into the list without allocating, so the descriptor and its
    // name must outlive every pass. Registering the same descriptor twice would close the list
    // into a loop that the passes never leave.
    void RegisterTypeDescriptor(TypeDescriptor* descriptor, uint32_t size, const char* name, FTypeRegister register_fn,
                                FTypeDeregister deregister_fn)
    {
        QE_ASSERT(size >= sizeof(TypeDescriptor));
        descriptor->m_Name = name;
        descriptor->m_Register = register_fn;
        descriptor->m_Deregister = deregister_fn;
        descriptor->m_Next = g_TypeDescriptors;
        g_TypeDescriptors = descriptor;
        qeLogDebug("Registered resource type descriptor %s", name);
    }

    // The table's Get returns the address of the stored pointer. A missing table, a missing key
    // and a stored null therefore all come back as 0.
    void* TypeRegisterContext::FindContext(uint64_t extension_hash)
    {
        if (!m_Contexts)
            return 0;
        void** context = m_Contexts->Get(extension_hash);
        return context ? *context : 0;
    }

    // ------------------------------------------------------------------ records

    void ResetType(HResourceType type)
    {
        memset(type, 0, sizeof(*type));
        // -1 marks a type as not streaming. The 0 that memset leaves would count as streaming, and
        // a reload would then read with a limit of 0 bytes.
        type->m_PreloadSize = -1;
    }

    // Takes the next record at the end of the table. The name is only checked and logged here: the
    // caller fills in the extension and its hash, without which the lookups cannot find the
    // record.
    HResourceType AllocateType(HFactory factory, const char* name)
    {
        if (factory->m_ResourceTypesCount >= MAX_RESOURCE_TYPES)
        {
            qeLogError("Cannot allocate a new resource type!");
            return 0;
        }
        if (strchr(name, '.'))
        {
            qeLogError("No '.' is allowed for the resource type '%s'", name);
            return 0;
        }
        ResourceType* type = &factory->m_ResourceTypes[factory->m_ResourceTypesCount];
        ResetType(type);
        // The count is below the limit of 128 here, so the index is at most 127 and fits the byte.
        type->m_Index = (uint8_t)factory->m_ResourceTypesCount;
        ++factory->m_ResourceTypesCount;
        return type;
    }

    // Undoes the latest AllocateType. Only the last record can go: the table has no gaps, and
    // taking one from the middle would shift records whose addresses are in use as handles.
    void FreeLastType(HFactory factory, HResourceType type)
    {
        QE_ASSERT(factory->m_ResourceTypesCount > 0 && type == &factory->m_ResourceTypes[factory->m_ResourceTypesCount - 1]);
        ResetType(type);
        --factory->m_ResourceTypesCount;
    }

    // Only create and destroy are required. Preload, post-create and recreate may be null; without
    // recreate, reloading or replacing a resource of the type gives RESULT_NOT_SUPPORTED.
    Result ValidateType(HResourceType type)
    {
        const char* extension = type->m_Extension ? type->m_Extension : "";
        if (strchr(extension, '.'))
        {
            qeLogError("No '.' is allowed for the resource type '%s'", extension);
            return RESULT_INVAL;
        }
        if (!type->m_CreateFunction || !type->m_DestroyFunction)
        {
            qeLogError("Missing create or destroy function for resource type '%s'", extension);
            return RESULT_INVAL;
        }
        return RESULT_OK;
    }

    // Leaves the extension, hash, index and preload size as they are, so a streaming size set
    // earlier survives.
    static void SetCallbacks(ResourceType* type, void* type_context, FResourcePreload preload, FResourceCreate create,
                             FResourcePostCreate post_create, FResourceDestroy destroy, FResourceRecreate recreate)
    {
        type->m_Context = type_context;
        type->m_PreloadFunction = preload;
        type->m_CreateFunction = create;
        type->m_PostCreateFunction = post_create;
        type->m_DestroyFunction = destroy;
        type->m_RecreateFunction = recreate;
    }

    // For use inside a register function. If that function returns the error from here, the whole
    // pass fails; if it returns RESULT_OK with a record that is still invalid, RegisterTypes drops
    // just that type.
    Result SetupType(TypeRegisterContext* context, HResourceType type, void* type_context, FResourcePreload preload,
                     FResourceCreate create, FResourcePostCreate post_create, FResourceDestroy destroy, FResourceRecreate recreate)
    {
        (void)context;
        SetCallbacks(type, type_context, preload, create, post_create, destroy, recreate);
        return ValidateType(type);
    }

    // Adds one type directly, outside the descriptor list. The record keeps the extension pointer
    // itself, so the string must stay alive as long as the record does.
    Result AddType(HFactory factory, const char* extension, void* type_context, FResourcePreload preload, FResourceCreate create,
                   FResourcePostCreate post_create, FResourceDestroy destroy, FResourceRecreate recreate)
    {
        if (!extension || !*extension)
        {
            qeLogError("A resource type needs an extension");
            return RESULT_INVAL;
        }
        uint64_t extension_hash = qeHashString64(extension);
        // Comes before the limit check, so a duplicate is reported as such even when the table is
        // full.
        if (FindTypeByExtensionHash(factory, extension_hash))
        {
            qeLogError("Resource type %s already registered!", extension);
            return RESULT_ALREADY_REGISTERED;
        }
        if (factory->m_ResourceTypesCount >= MAX_RESOURCE_TYPES)
        {
            qeLogError("Cannot allocate a new resource type!");
            return RESULT_INVAL;
        }
        if (strchr(extension, '.'))
        {
            qeLogError("No '.' is allowed for the resource type '%s'", extension);
            return RESULT_INVAL;
        }

        // Cannot return 0: the checks above already cover both of AllocateType's reasons to
        // refuse.
        ResourceType* type = AllocateType(factory, extension);
        type->m_ExtensionHash = extension_hash;
        type->m_Extension = extension;
        SetCallbacks(type, type_context, preload, create, post_create, destroy, recreate);
        Result result = ValidateType(type);
        // Left in place, the record's hash would make a later, correct call for this extension
        // fail with RESULT_ALREADY_REGISTERED.
        if (result != RESULT_OK)
            FreeLastType(factory, type);
        return result;
    }

    // ------------------------------------------------------------------ passes

    Result RegisterTypes(HFactory factory, qeHashTable<uint64_t, void*>* contexts)
    {
        // Walks from the newest descriptor to the oldest, so the type registered last gets the
        // lowest index of this pass.
        for (TypeDescriptor* descriptor = g_TypeDescriptors; descriptor; descriptor = descriptor->m_Next)
        {
            // Register functions may add contexts of their own.
            if (contexts->Full())
            {
                // Leaves at least one free entry before each register call: a full table of 8
                // becomes SetCapacity(8, 16).
                uint32_t capacity = contexts->Capacity() + CONTEXT_TABLE_STEP;
                contexts->SetCapacity(capacity / 2, capacity);
            }

            ResourceType* type = AllocateType(factory, descriptor->m_Name);
            if (!type)
            {
                // A descriptor that cannot get a record would leave its
                // resources unloadable: fail the pass like a failing register function.
                qeLogError("Failed to register type '%s': %s", descriptor->m_Name, ResultToString(RESULT_INVAL));
                return RESULT_INVAL;
            }
            type->m_Extension = descriptor->m_Name;
            type->m_ExtensionHash = qeHashString64(descriptor->m_Name);

            // Lives only for this call, so a register function must not keep its address. The
            // context table behind it is shared by the whole pass: what one function adds, those
            // called later can find.
            TypeRegisterContext context;
            context.m_Factory = factory;
            context.m_Contexts = contexts;
            Result result = descriptor->m_Register(&context, type);
            if (result != RESULT_OK)
            {
                qeLogError("Failed to register type '%s': %s", descriptor->m_Name, ResultToString(result));
                return result;
            }

            // Checked only now, because the register function is what sets the callbacks. An
            // invalid record is given back and the pass goes on, so RESULT_OK does not mean that
            // every descriptor has a type.
            if (ValidateType(type) != RESULT_OK)
            {
                FreeLastType(factory, type);
                qeLogDebug("Failed to register type '%s'", descriptor->m_Name);
            }
            else
            {
                qeLogDebug("Registered type '%s'", descriptor->m_Name);
            }
        }
        return RESULT_OK;
    }

    // Calls the deregister functions in the same newest-first order and stops at the first error.
    // The type records and their count stay as they are.
    Result DeregisterTypes(HFactory factory, qeHashTable<uint64_t, void*>* contexts)
    {
        for (TypeDescriptor* descriptor = g_TypeDescriptors; descriptor; descriptor = descriptor->m_Next)
        {
            if (!descriptor->m_Deregister)
                continue;
            TypeRegisterContext context;
            context.m_Factory = factory;
            context.m_Contexts = contexts;
            // Gives 0 for a descriptor whose record RegisterTypes dropped as invalid; its
            // deregister function is then called with a null type.
            ResourceType* type = FindTypeByExtension(factory, descriptor->m_Name);
            Result result = descriptor->m_Deregister(&context, type);
            if (result != RESULT_OK)
            {
                qeLogError("Failed to deregister type '%s': %s", descriptor->m_Name, ResultToString(result));
                return result;
            }
            qeLogDebug("Deregistered type '%s'", descriptor->m_Name);
        }
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ lookups

    HResourceType FindTypeByExtensionHash(HFactory factory, uint64_t extension_hash)
    {
        // Compares hashes alone, not the texts. The scan ends at the count, so records that were
        // reset and given back are not seen.
        for (uint32_t i = 0; i < factory->m_ResourceTypesCount; ++i)
        {
            if (factory->m_ResourceTypes[i].m_ExtensionHash == extension_hash)
                return &factory->m_ResourceTypes[i];
        }
        return 0;
    }

    HResourceType FindTypeByExtension(HFactory factory, const char* extension)
    {
        return FindTypeByExtensionHash(factory, qeHashString64(extension));
    }

    // Writes the output in both cases: an unknown extension sets it to 0 as well as returning the
    // error.
    Result GetTypeFromExtensionHash(HFactory factory, uint64_t extension_hash, HResourceType* out_type)
    {
        ResourceType* type = FindTypeByExtensionHash(factory, extension_hash);
        *out_type = type;
        return type ? RESULT_OK : RESULT_UNKNOWN_RESOURCE_TYPE;
    }

    Result GetTypeFromExtension(HFactory factory, const char* extension, HResourceType* out_type)
    {
        return GetTypeFromExtensionHash(factory, qeHashString64(extension), out_type);
    }

    // Compares addresses and reads the record only after a match, so a handle from another factory
    // gives RESULT_UNKNOWN_RESOURCE_TYPE and a null extension.
    Result FindTypeExtension(HFactory factory, HResourceType type, const char** out_extension)
    {
        for (uint32_t i = 0; i < factory->m_ResourceTypesCount; ++i)
        {
            if (&factory->m_ResourceTypes[i] == type)
            {
                *out_extension = type->m_Extension;
                return RESULT_OK;
            }
        }
        *out_extension = 0;
        return RESULT_UNKNOWN_RESOURCE_TYPE;
    }

    uint32_t GetTypeCount(HFactory factory)
    {
        return factory->m_ResourceTypesCount;
    }

    // ------------------------------------------------------------------ accessors

    void*       GetTypeContext(HResourceType type)                            { return type->m_Context; }
    void        SetTypeContext(HResourceType type, void* context)             { type->m_Context = context; }
    const char* GetTypeExtension(HResourceType type)                          { return type->m_Extension; }
    uint64_t    GetTypeExtensionHash(HResourceType type)                      { return type->m_ExtensionHash; }
    // The setters write straight into the record without validating it. RegisterTypes checks what
    // a register function sets through them, but a later change to null is not checked here.
    void        SetTypePreloadFunction(HResourceType type, FResourcePreload fn)       { type->m_PreloadFunction = fn; }
    void        SetTypeCreateFunction(HResourceType type, FResourceCreate fn)         { type->m_CreateFunction = fn; }
    void        SetTypePostCreateFunction(HResourceType type, FResourcePostCreate fn) { type->m_PostCreateFunction = fn; }
    void        SetTypeDestroyFunction(HResourceType type, FResourceDestroy fn)       { type->m_DestroyFunction = fn; }
    void        SetTypeRecreateFunction(HResourceType type, FResourceRecreate fn)     { type->m_RecreateFunction = fn; }
    // For a streaming type this is the number of bytes a reload reads from the start of the file;
    // -1 makes it read the whole file.
    void        SetStreamingPreloadSize(HResourceType type, int32_t size)     { type->m_PreloadSize = size; }
    int32_t     GetStreamingPreloadSize(HResourceType type)                   { return type->m_PreloadSize; }
    // Any value but -1 counts, so a preload size of 0 is still a streaming type.
    bool        IsStreamingType(HResourceType type)                           { return type->m_PreloadSize != -1; }
}
