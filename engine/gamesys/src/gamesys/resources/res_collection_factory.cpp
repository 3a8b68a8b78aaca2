// Collection factory resources ("collectionfactoryc"). The collection file is
// not a resource of its own here: it is read raw and decoded into the record,
// and the prototypes its instances name are got with the resource (or on
// demand, for one that loads dynamically). A recreate moves the new
// description into the existing record, so components keep their pointer.
#include <qesdk/gamesys/collection_factory.h>

#include <stdlib.h>
#include <string.h>

#include <collection_factory_ydf.h>
#include <gameobject_ydf.h>

#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "gameobject/res_gameobject.h"
#include "res_type_private.h"

namespace qeGameSystem
{
    // A description without a prototype path is refused, since there would be no collection to
    // read. Its message is then freed and the output cleared, so the caller has nothing to release
    // on failure.
    static qeResource::Result LoadDesc(const void* buffer, uint32_t size, qeGameSystemYDF::CollectionFactoryDesc** out_desc)
    {
        if (!DecodeResourceDesc(buffer, size, out_desc))
            return qeResource::RESULT_FORMAT_ERROR;
        if (!(*out_desc)->m_Prototype)
        {
            qeYDF::FreeMessage(*out_desc);
            *out_desc = 0;
            return qeResource::RESULT_FORMAT_ERROR;
        }
        return qeResource::RESULT_OK;
    }

    // A record without a description counts as having no instances, which keeps loops over
    // PrototypeAt from reaching the null pointer.
    static uint32_t InstanceCount(const CollectionFactoryResource* resource)
    {
        return resource->m_CollectionDesc ? resource->m_CollectionDesc->m_Instances.m_Count : 0;
    }

    // Returns null for both a missing and an empty path, so callers need one test. The index must
    // be below InstanceCount, because the description is used here without a check.
    static const char* PrototypeAt(const CollectionFactoryResource* resource, uint32_t i)
    {
        const char* path = resource->m_CollectionDesc->m_Instances[i].m_Prototype;
        return path && path[0] ? path : 0;
    }

    // Reads and decodes the collection file but gets no prototypes; that is left to
    // LoadCollectionFactoryPrototypes. Returns 0 on success, -3 if the file cannot be read and -2
    // if it cannot be parsed, with the output null in both error cases. The new record belongs to
    // the caller and is released with DestroyCollectionFactoryResource.
    int32_t CreateCollectionFactoryResource(qeResource::HFactory factory, const char* path, bool load_dynamically, bool dynamic_prototype,
                                            CollectionFactoryResource** out_resource)
    {
        *out_resource = 0;
        void* data = 0;
        uint32_t size = 0;
        if (qeResource::GetRaw(factory, path, &data, &size) != qeResource::RESULT_OK)
        {
            qeLogError("failed to load collection prototype [%s]", path);
            return -3;
        }
        qeGameObjectYDF::CollectionDesc* desc = 0;
        qeResource::Result result = qeGameObject::LoadCollectionDesc(data, size, &desc);
        // The raw data is freed before the result is looked at, so success and failure both
        // release it.
        free(data);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Failed to parse collection prototype [%s]", path);
            return -2;
        }
        CollectionFactoryResource* resource = new CollectionFactoryResource();
        // This is the hash of the collection's path, not of the factory resource that names it.
        resource->m_CollectionPathHash = qeHashString64(path);
        resource->m_CollectionDesc = desc;
        resource->m_Flags = (load_dynamically ? COLLECTION_FACTORY_RESOURCE_LOAD_DYNAMICALLY : 0) |
                            (dynamic_prototype ? COLLECTION_FACTORY_RESOURCE_DYNAMIC_PROTOTYPE : 0);
        *out_resource = resource;
        return 0;
    }

    // Releases one reference per entry. Setting the size to 0 keeps a second call from releasing
    // the same entries again, so this may be called on a record that has nothing loaded.
    void UnloadCollectionFactoryPrototypes(qeResource::HFactory factory, CollectionFactoryResource* resource)
    {
        for (uint32_t i = 0; i < resource->m_Prototypes.Size(); ++i)
            qeResource::Release(factory, resource->m_Prototypes[i]);
        resource->m_Prototypes.SetSize(0);
    }

    // Loads all prototypes or none. References from an earlier load are dropped first, so that
    // repeated calls do not pile them up.
    qeResource::Result LoadCollectionFactoryPrototypes(qeResource::HFactory factory, CollectionFactoryResource* resource)
    {
        UnloadCollectionFactoryPrototypes(factory, resource);
        const uint32_t count = InstanceCount(resource);
        // Room is made for one entry per instance, the most the loop can push.
        if (resource->m_Prototypes.Capacity() < count)
            resource->m_Prototypes.SetCapacity(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const char* path = PrototypeAt(resource, i);
            // Instances without a path are skipped, so indices into m_Prototypes need not match
            // instance indices. With three instances of which the second has no path, the array
            // holds two entries and entry 1 belongs to instance 2.
            if (!path)
                continue;
            void* prototype = 0;
            // A path used by several instances is got and pushed once for each of them, and the
            // unload releases it as often. Removing duplicates on one side only would upset that
            // balance.
            qeResource::Result result = GetResourceOfType(factory, path, {"goc"}, &prototype);
            if (result != qeResource::RESULT_OK)
            {
                // The prototypes got so far are released, so a failed load leaves the array empty.
                UnloadCollectionFactoryPrototypes(factory, resource);
                return result;
            }
            resource->m_Prototypes.Push(prototype);
        }
        return qeResource::RESULT_OK;
    }

    // Accepts null, and also a record whose prototypes were never loaded, as the unload then finds
    // an empty array. The factory is needed to release the prototypes.
    void DestroyCollectionFactoryResource(qeResource::HFactory factory, CollectionFactoryResource* resource)
    {
        if (!resource)
            return;
        UnloadCollectionFactoryPrototypes(factory, resource);
        qeYDF::FreeMessage(resource->m_CollectionDesc);
        delete resource;
    }

    static uint32_t ResourceSize(uint32_t file_size, const CollectionFactoryResource* resource)
    {
        // A file of 200 bytes with 3 loaded prototypes gives 224 plus the record. The prototypes'
        // own sizes are not counted, and the figure is not updated here when prototypes are loaded
        // on demand later.
        return file_size + 8 * resource->m_Prototypes.Size() + (uint32_t)sizeof(*resource);
    }

    // Reads the description and the collection file into a new record.
    static qeResource::Result BuildRecord(qeResource::HFactory factory, const void* buffer, uint32_t size,
                                          CollectionFactoryResource** out_resource)
    {
        *out_resource = 0;
        qeGameSystemYDF::CollectionFactoryDesc* desc = 0;
        if (LoadDesc(buffer, size, &desc) != qeResource::RESULT_OK)
            return qeResource::RESULT_FORMAT_ERROR;
        // Both failure codes become the same YDF error below; the log lines written by the call
        // tell them apart.
        int32_t result = CreateCollectionFactoryResource(factory, desc->m_Prototype, desc->m_LoadDynamically, desc->m_DynamicPrototype,
                                                         out_resource);
        // The factory description is needed only up to here: the record keeps the hash of the path
        // and the two flags. It must not be freed earlier, as the call above reads its path.
        qeYDF::FreeMessage(desc);
        return result == 0 ? qeResource::RESULT_OK : qeResource::RESULT_YDF_ERROR;
    }

    // Builds the whole record apart from the prototypes and passes it to the create step as
    // preload data. The paths are only hinted here; the references are taken in
    // ResCollectionFactoryCreate.
    qeResource::Result ResCollectionFactoryPreload(const qeResource::PreloadParams* params)
    {
        CollectionFactoryResource* resource = 0;
        qeResource::Result result = BuildRecord(params->m_Factory, params->m_Buffer, params->m_BufferSize, &resource);
        if (result != qeResource::RESULT_OK)
            return result;
        // A factory that loads dynamically gives no hints, since its create step does not get the
        // prototypes.
        if (!(resource->m_Flags & COLLECTION_FACTORY_RESOURCE_LOAD_DYNAMICALLY) && params->m_HintInfo)
        {
            for (uint32_t i = 0; i < InstanceCount(resource); ++i)
            {
                if (PrototypeAt(resource, i))
                    qeResource::PreloadHint(params->m_HintInfo, PrototypeAt(resource, i));
            }
        }
        *params->m_PreloadData = resource;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResCollectionFactoryCreate(const qeResource::CreateParams* params)
    {
        CollectionFactoryResource* resource = (CollectionFactoryResource*)params->m_PreloadData;
        // Without a preloaded record it is built here from the same input, so create works with or
        // without the preload step.
        if (!resource)
        {
            qeResource::Result result = BuildRecord(params->m_Factory, params->m_Buffer, params->m_BufferSize, &resource);
            if (result != qeResource::RESULT_OK)
                return result;
        }
        // For a dynamic factory m_Prototypes stays empty until LoadCollectionFactoryPrototypes is
        // called for the record.
        if (!(resource->m_Flags & COLLECTION_FACTORY_RESOURCE_LOAD_DYNAMICALLY))
        {
            qeResource::Result result = LoadCollectionFactoryPrototypes(params->m_Factory, resource);
            if (result != qeResource::RESULT_OK)
            {
                // The record is not attached to the resource yet, so it has to be destroyed here,
                // whether it came from the preload step or was built above.
                DestroyCollectionFactoryResource(params->m_Factory, resource);
                return result;
            }
        }
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = ResourceSize(params->m_FileSize, resource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResCollectionFactoryDestroy(const qeResource::DestroyParams* params)
    {
        DestroyCollectionFactoryResource(params->m_Factory, (CollectionFactoryResource*)params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // Does everything that can fail on a separate record, so an error returns with the live one
    // unchanged. Only then are the contents moved over.
    qeResource::Result ResCollectionFactoryRecreate(const qeResource::RecreateParams* params)
    {
        CollectionFactoryResource* fresh = 0;
        qeResource::Result result = BuildRecord(params->m_Factory, params->m_Buffer, params->m_BufferSize, &fresh);
        if (result != qeResource::RESULT_OK)
            return result;
        if (!(fresh->m_Flags & COLLECTION_FACTORY_RESOURCE_LOAD_DYNAMICALLY))
        {
            // The new prototypes are got before the old ones are released, so a prototype that
            // both descriptions name stays referenced throughout.
            result = LoadCollectionFactoryPrototypes(params->m_Factory, fresh);
            if (result != qeResource::RESULT_OK)
            {
                DestroyCollectionFactoryResource(params->m_Factory, fresh);
                return result;
            }
        }
        CollectionFactoryResource* resource = (CollectionFactoryResource*)params->m_Resource->m_Resource;
        // Emptying the live array first means that the swap below leaves no references in the
        // temporary record. Prototypes that were loaded on demand are dropped too, and if the new
        // file is dynamic they have to be loaded again.
        UnloadCollectionFactoryPrototypes(params->m_Factory, resource);
        qeYDF::FreeMessage(resource->m_CollectionDesc);
        resource->m_CollectionPathHash = fresh->m_CollectionPathHash;
        resource->m_CollectionDesc = fresh->m_CollectionDesc;
        resource->m_Prototypes.Swap(fresh->m_Prototypes);
        // Only the load-dynamically flag comes from the new file.
        resource->m_Flags = (uint8_t)((resource->m_Flags & ~COLLECTION_FACTORY_RESOURCE_LOAD_DYNAMICALLY) |
                                      (fresh->m_Flags & COLLECTION_FACTORY_RESOURCE_LOAD_DYNAMICALLY));
        // The live record owns the description now. Just the emptied shell is deleted, without
        // going through DestroyCollectionFactoryResource.
        fresh->m_CollectionDesc = 0;
        delete fresh;
        params->m_Resource->m_ResourceSize = ResourceSize(params->m_FileSize, resource);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterResourceType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // No context is passed, as the functions take the factory from their parameters.
        return qeResource::SetupType(context, type, 0, ResCollectionFactoryPreload, ResCollectionFactoryCreate, 0,
                                     ResCollectionFactoryDestroy, ResCollectionFactoryRecreate);
    }

    void RegisterCollectionFactoryResourceType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        // Static, since the descriptor stays linked after this call. It has to remain an array for
        // sizeof to give the full descriptor size; for a pointer it would give the pointer's size.
        alignas(16) static uint8_t descriptor[qeResource::TYPE_DESCRIPTOR_SIZE];
        qeResource::RegisterTypeDescriptor((qeResource::TypeDescriptor*)descriptor, sizeof(descriptor), "collectionfactoryc",
                                           RegisterResourceType, 0);
    }
}
