// Prototype resources ("goc"): a prototype is the list of components that
// every instance made from it gets, each with its component resource (one
// reference held by the prototype), its local transform and the property
// container built from its compiled overrides.
//
// Ownership: a prototype owns its component array, one reference to each
// component resource, the property container of each component and the
// references to its property resources. ReleasePrototypeParts gives all of
// them back and leaves the prototype empty, so it is safe on a prototype that
// was only partly loaded.
#include "gameobject/res_gameobject.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include <gameobject_ydf.h>

#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeGameObject
{
    QE_RESOURCE_TYPE(g_GameObjectResourceTypeDescriptor, "goc", RegisterGameObjectResourceType, 0);

    // Empty on purpose of its signature: it takes no context and registers nothing. The overload
    // at the end of the file, which takes a context and a type, does the actual setup.
    void RegisterGameObjectResourceType()
    {
    }

    // ------------------------------------------------------------------ descriptions

    qeResource::Result LoadPrototypeDesc(const void* buffer, uint32_t size, qeGameObjectYDF::PrototypeDesc** out_message)
    {
        *out_message = 0;
        // On success the caller owns the message and has to hand it to qeYDF::FreeMessage. Every
        // parse failure, whatever its cause, comes out as RESULT_FORMAT_ERROR.
        qeYDF::Result result = qeYDF::LoadMessage(buffer, size, out_message);
        return result == qeYDF::RESULT_OK ? qeResource::RESULT_OK : qeResource::RESULT_FORMAT_ERROR;
    }

    // ------------------------------------------------------------------ prototypes

    static Prototype* NewPrototype()
    {
        // The nothrow form makes a failed allocation come back as null, which both callers turn
        // into RESULT_OUT_OF_MEMORY after freeing their message.
        Prototype* prototype = new (std::nothrow) Prototype();
        if (prototype)
        {
            prototype->m_Components = 0;
            prototype->m_ComponentCount = 0;
            prototype->m_Live = 0;
            prototype->m_Users = 0;
            prototype->m_Released = 0;
        }
        return prototype;
    }

    // Full teardown, used for failed loads as well as finished prototypes. The parts have to go
    // first because releasing them reads the record that delete then frees.
    static void DeletePrototype(qeResource::HFactory factory, Prototype* prototype)
    {
        ReleasePrototypeParts(factory, prototype);
        delete prototype;
    }

    void ReleasePrototypeParts(qeResource::HFactory factory, Prototype* prototype)
    {
        // m_ComponentCount covers only entries that already own their resource, not the allocated
        // size. If loading stopped after 2 of 5 components, this loop visits 2.
        for (uint32_t i = 0; i < prototype->m_ComponentCount; ++i)
        {
            PrototypeComponent& component = prototype->m_Components[i];
            qeResource::Release(factory, component.m_Resource);
            // An entry whose container could not be built still has the zero that calloc put here,
            // so there is nothing to destroy for it.
            if (component.m_PropertySet.m_UserData)
                DestroyPropertyContainer(component.m_PropertySet.m_UserData);
        }
        // The array comes from calloc, so it goes back through free, unlike the record itself,
        // which uses new and delete. Clearing the pointer and count afterwards keeps a second call
        // from releasing the same components again.
        free(prototype->m_Components);
        prototype->m_Components = 0;
        prototype->m_ComponentCount = 0;
        UnloadPropertyResources(factory, prototype->m_PropertyResources);
    }

    // Fills an empty prototype from the message. On failure it does not undo what it has stored:
    // the caller must pass the prototype to DeletePrototype, as both the create and recreate steps
    // do. The message stays the caller's in either case.
    qeResource::Result LoadPrototype(qeResource::HFactory factory, HRegister regist, const qeGameObjectYDF::PrototypeDesc* message,
                                     Prototype* prototype, const char* filename)
    {
        const char* name = filename ? filename : "";
        qeResource::Result result = LoadPropertyResources(factory, message->m_PropertyResources.m_Elements,
                                                          message->m_PropertyResources.m_Count, prototype->m_PropertyResources);
        if (result != qeResource::RESULT_OK)
            return result;

        uint32_t count = message->m_Components.m_Count;
        // Leaving early keeps calloc from being asked for zero bytes, which may return null and
        // would then be mistaken for running out of memory.
        if (count == 0)
            return qeResource::RESULT_OK;
        // Zeroed memory matters here: ReleasePrototypeParts tells from a zero m_UserData that an
        // entry has no property container yet.
        prototype->m_Components = (PrototypeComponent*)calloc(count, sizeof(PrototypeComponent));
        if (!prototype->m_Components)
            return qeResource::RESULT_OUT_OF_MEMORY;

        for (uint32_t i = 0; i < count; ++i)
        {
            const qeGameObjectYDF::ComponentDesc& desc = message->m_Components[i];
            const char* path = desc.m_Component ? desc.m_Component : "";
            const char* id = desc.m_Id ? desc.m_Id : "";

            void* resource = 0;
            // This takes a reference that belongs to the local variable until the entry is counted
            // further down. Each error exit before that point must release it by hand.
            result = qeResource::Get(factory, path, &resource);
            if (result != qeResource::RESULT_OK)
                return result;

            uint64_t id_hash = qeHashString64(id);
            // Compares against the entries accepted so far, by hash only. With the ids "a", "b",
            // "a", the third component matches at j = 0 and the load fails, while the first two
            // entries stay for the caller's cleanup. Two components without an id clash as well,
            // since both are hashed as the same empty text.
            for (uint32_t j = 0; j < prototype->m_ComponentCount; ++j)
            {
                if (prototype->m_Components[j].m_Id == id_hash)
                {
                    qeLogError("The id '%s' has already been used in the prototype %s.", id, name);
                    qeResource::Release(factory, resource);
                    return qeResource::RESULT_FORMAT_ERROR;
                }
            }

            qeResource::HResourceType resource_type = 0;
            uint32_t type_index = 0;
            ComponentType* type = 0;
            // type stays null both when the resource's type can't be read and when no component
            // type is registered for it, so the single check below handles both cases.
            if (qeResource::GetType(factory, resource, &resource_type) == qeResource::RESULT_OK)
                type = FindComponentType(regist, resource_type, &type_index);
            if (!type)
            {
                qeLogError("Failed to find component type for '%s'/'%s'", id, path);
                qeResource::Release(factory, resource);
                return qeResource::RESULT_FORMAT_ERROR;
            }

            // The entry counts (and so owns its resource) from here on; a
            // failure below leaves it for ReleasePrototypeParts.
            PrototypeComponent& component = prototype->m_Components[prototype->m_ComponentCount++];
            component.m_Id = id_hash;
            // Starts at 0 so that m_ResourceId is given a defined value.
            uint64_t path_hash = 0;
            qeResource::GetPath(factory, resource, &path_hash);
            component.m_ResourceId = path_hash;
            component.m_Type = type;
            component.m_TypeIndex = type_index;
            component.m_Resource = resource;
            // The transform is copied by value because the message is freed as soon as loading
            // ends, while the prototype lives on.
            component.m_Position[0] = desc.m_Position.m_X;
            component.m_Position[1] = desc.m_Position.m_Y;
            component.m_Position[2] = desc.m_Position.m_Z;
            component.m_Rotation[0] = desc.m_Rotation.m_X;
            component.m_Rotation[1] = desc.m_Rotation.m_Y;
            component.m_Rotation[2] = desc.m_Rotation.m_Z;
            component.m_Rotation[3] = desc.m_Rotation.m_W;
            component.m_Scale[0] = desc.m_Scale.m_X;
            component.m_Scale[1] = desc.m_Scale.m_Y;
            component.m_Scale[2] = desc.m_Scale.m_Z;

            // A null container fails the whole load. The entry is already counted, so its resource
            // must not be released here, or cleanup would release it a second time.
            PropertyContainer* container = CreatePropertyContainerFromYDF(&desc.m_PropertyDecls);
            if (!container)
                return qeResource::RESULT_FORMAT_ERROR;
            component.m_PropertySet.m_GetPropertyCallback = PropertyContainerGetProperty;
            // No free callback is set because the prototype owns the container and
            // ReleasePrototypeParts destroys it directly.
            component.m_PropertySet.m_FreeUserDataCallback = 0;
            component.m_PropertySet.m_UserData = (uintptr_t)container;
        }
        return qeResource::RESULT_OK;
    }

    // ------------------------------------------------------------------ resource type

    qeResource::Result ResPrototypePreload(const qeResource::PreloadParams* params)
    {
        qeGameObjectYDF::PrototypeDesc* message = 0;
        qeResource::Result result = LoadPrototypeDesc(params->m_Buffer, params->m_BufferSize, &message);
        if (result != qeResource::RESULT_OK)
            return result;
        // Hints the same component and property resource paths that LoadPrototype later asks the
        // factory for. The parsed message is then passed on as preload data, so the create step
        // need not parse the buffer again.
        for (uint32_t i = 0; i < message->m_Components.m_Count; ++i)
            qeResource::PreloadHint(params->m_HintInfo, message->m_Components[i].m_Component);
        for (uint32_t i = 0; i < message->m_PropertyResources.m_Count; ++i)
            qeResource::PreloadHint(params->m_HintInfo, message->m_PropertyResources[i]);
        *params->m_PreloadData = message;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResPrototypeCreate(const qeResource::CreateParams* params)
    {
        // The create step takes over the preloaded message and frees it on both the success path
        // and the failure paths below.
        qeGameObjectYDF::PrototypeDesc* message = (qeGameObjectYDF::PrototypeDesc*)params->m_PreloadData;
        if (!message)
        {
            // Created without its preload step (nothing else hands us data).
            qeResource::Result result = LoadPrototypeDesc(params->m_Buffer, params->m_BufferSize, &message);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        Prototype* prototype = NewPrototype();
        if (!prototype)
        {
            qeYDF::FreeMessage(message);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        qeResource::Result result = LoadPrototype(params->m_Factory, (HRegister)params->m_Context, message, prototype, params->m_Filename);
        qeYDF::FreeMessage(message);
        if (result != qeResource::RESULT_OK)
        {
            DeletePrototype(params->m_Factory, prototype);
            return result;
        }
        // Set only once everything has loaded, so a failed create never publishes a prototype that
        // has been deleted.
        params->m_Resource->m_Resource = prototype;
        return qeResource::RESULT_OK;
    }

    // The factory is done with the resource here, but records counted in m_Users may still depend
    // on it. In that case deletion is only marked, and ReleasePreviousList carries it out later.
    qeResource::Result ResPrototypeDestroy(const qeResource::DestroyParams* params)
    {
        Prototype* prototype = (Prototype*)params->m_Resource->m_Resource;
        if (prototype->m_Users > 0)
            prototype->m_Released = 1;   // the last record standing on it deletes it
        else
            DeletePrototype(params->m_Factory, prototype);
        return qeResource::RESULT_OK;
    }

    // Drops one user, and deletes the prototype only if the factory has already let go of it. With
    // m_Users at 2 and m_Released set, the first call leaves 1 and the second reaches 0 and
    // deletes. If m_Released is still 0, the prototype remains until ResPrototypeDestroy. Callers
    // must not touch the pointer after this call, as it may be gone.
    void ReleasePreviousList(qeResource::HFactory factory, Prototype* prototype)
    {
        QE_ASSERT(prototype->m_Users > 0);
        if (--prototype->m_Users == 0 && prototype->m_Released)
            DeletePrototype(factory, prototype);
    }

    // The live record keeps its address (instances point at it) and takes the
    // new components; the second record takes the old ones and goes to the
    // factory as the previous resource, destroyed once no record stands on
    // it any more. The live record keeps its property resources.
    qeResource::Result ResPrototypeRecreate(const qeResource::RecreateParams* params)
    {
        qeGameObjectYDF::PrototypeDesc* message = 0;
        qeResource::Result result = LoadPrototypeDesc(params->m_Buffer, params->m_BufferSize, &message);
        if (result != qeResource::RESULT_OK)
            return result;
        // The replacement is loaded completely into a separate record before the live one is
        // touched. A bad buffer or a missing component therefore leaves the running prototype as
        // it was.
        Prototype* fresh = NewPrototype();
        if (!fresh)
        {
            qeYDF::FreeMessage(message);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        result = LoadPrototype(params->m_Factory, (HRegister)params->m_Context, message, fresh, qeResource::GetRecreateName(params, &text));
        qeYDF::FreeMessage(message);
        if (result != qeResource::RESULT_OK)
        {
            DeletePrototype(params->m_Factory, fresh);
            return result;
        }
        // The swap comes after the last step that can fail, so no error path has to reverse it.
        // From here on fresh holds the old components and must not be deleted directly; it is
        // handed over as the previous resource.
        SwapPrototypeComponents((HRegister)params->m_Context, (Prototype*)params->m_Resource->m_Resource, fresh);
        params->m_Resource->m_PrevResource = fresh;
        return qeResource::RESULT_OK;
    }

    qeResource::Result RegisterGameObjectResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The register has to be in the context under this type's extension hash before
        // registration runs. It is handed to SetupType as the type's context, and the create and
        // recreate steps cast m_Context back to HRegister to look up component types.
        void* regist = context->FindContext(qeResource::GetTypeExtensionHash(type));
        QE_ASSERT(regist && "context");
        return qeResource::SetupType(context, type, regist, ResPrototypePreload, ResPrototypeCreate, 0, ResPrototypeDestroy,
                                     ResPrototypeRecreate);
    }
}
