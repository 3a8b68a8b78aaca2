// Arbitrary bytes loaded as a collection resource ("collectionc") and as a
// prototype ("goc") through the resource factory, with a few prototypes and
// component resources in memory for the collections to use. Whatever loads is
// reloaded from the same bytes and released; afterwards no resource may be
// left loaded and no collection alive.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>

#include "gameobject/gameobject_private.h"
#include "gameobject/res_gameobject.h"

#include "quiet_log.h"

namespace
{
    qeGameObject::HRegister g_Register = 0;
    qeResource::HFactory    g_Factory = 0;

    // Prototypes in memory, encoded by hand (field 1: components; in each,
    // field 1: id, field 2: component path):
    //   /a.goc: components { id: "s" component: "/one.acomp" }
    //   /b.goc: components { id: "s" component: "/one.acomp" } components { id: "t" component: "/two.bcomp" }
    //   /p.goc: components { id: "p" component: "/ud.ccomp" }
    //   /e.goc: nothing
    const uint8_t PROTOTYPE_A[] = {0x0a, 0x0f, 0x0a, 0x01, 's', 0x12, 0x0a, '/', 'o', 'n', 'e', '.', 'a', 'c', 'o', 'm', 'p'};
    const uint8_t PROTOTYPE_B[] = {0x0a, 0x0f, 0x0a, 0x01, 's', 0x12, 0x0a, '/', 'o', 'n', 'e', '.', 'a', 'c', 'o', 'm', 'p',
                                   0x0a, 0x0f, 0x0a, 0x01, 't', 0x12, 0x0a, '/', 't', 'w', 'o', '.', 'b', 'c', 'o', 'm', 'p'};
    const uint8_t PROTOTYPE_P[] = {0x0a, 0x0e, 0x0a, 0x01, 'p', 0x12, 0x09, '/', 'u', 'd', '.', 'c', 'c', 'o', 'm', 'p'};
    const uint8_t COMPONENT_DATA[] = {'c'};
    const uint8_t EMPTY = 0;

    qeResource::Result TextCreate(const qeResource::CreateParams* params)
    {
        params->m_Resource->m_Resource = malloc(1);
        return params->m_Resource->m_Resource ? qeResource::RESULT_OK : qeResource::RESULT_OUT_OF_MEMORY;
    }

    qeResource::Result TextDestroy(const qeResource::DestroyParams* params)
    {
        free(params->m_Resource->m_Resource);
        return qeResource::RESULT_OK;
    }

    // Components: a heap word per component, so that a component destroyed
    // twice or never shows up under the sanitizers.
    qeGameObject::Result Create(const qeGameObject::CreateComponentParams* params)
    {
        if (params->m_UserData)
            *params->m_UserData = (uintptr_t)malloc(8);
        return qeGameObject::RESULT_OK;
    }

    qeGameObject::Result Destroy(const qeGameObject::DestroyComponentParams* params)
    {
        if (params->m_UserData)
            free((void*)*params->m_UserData);
        return qeGameObject::RESULT_OK;
    }

    qeGameObject::Result SetProperties(const qeGameObject::SetPropertiesParams* params)
    {
        const qeGameObject::PropertySet& set = params->m_PropertySet;
        if (set.m_GetPropertyCallback)
        {
            qeGameObject::PropertyVariant value;
            set.m_GetPropertyCallback(0, set.m_UserData, qeHashString64("speed"), &value);
        }
        if (set.m_FreeUserDataCallback)
            set.m_FreeUserDataCallback(set.m_UserData);
        return qeGameObject::RESULT_OK;
    }

    void AddComponentType(const char* extension, bool stores_user_data)
    {
        qeResource::AddType(g_Factory, extension, 0, 0, TextCreate, 0, TextDestroy, 0);
        qeGameObject::ComponentType type;
        memset(&type, 0, sizeof(type));
        type.m_ResourceType = qeResource::FindTypeByExtension(g_Factory, extension);
        type.m_Name = extension;
        type.SetCreateFunction(Create);
        type.SetDestroyFunction(Destroy);
        type.SetSetPropertiesFunction(SetProperties);
        type.SetStoresComponentUserData(stores_user_data);
        qeGameObject::RegisterComponentType(g_Register, &type);
    }

    // The message system keeps its socket records where the leak checker at
    // exit does not look: the factory (and its socket) go before it runs.
    void TearDown()
    {
        qeGameObject::DeleteRegister(g_Register);
        qeResource::DeleteFactory(g_Factory);
    }

    void Check(bool condition)
    {
        if (!condition)
            abort();
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_Register = qeGameObject::NewRegister();
    qeGameObject::SetCollectionDefaultCapacity(g_Register, 64);

    char dir[] = "/tmp/fuzz_gameobject_XXXXXX";
    if (!mkdtemp(dir))
        abort();
    qeResource::NewFactoryParams params;
    qeResource::SetDefaultFactoryParams(&params);
    params.m_Flags = qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
    g_Factory = qeResource::NewFactory(&params, (std::string("file:") + dir).c_str());
    rmdir(dir);   // everything the inputs name lives in memory
    Check(g_Factory != 0);

    qeResource::AddType(g_Factory, "goc", g_Register, qeGameObject::ResPrototypePreload, qeGameObject::ResPrototypeCreate, 0,
                        qeGameObject::ResPrototypeDestroy, qeGameObject::ResPrototypeRecreate);
    qeResource::AddType(g_Factory, "collectionc", g_Register, qeGameObject::ResCollectionPreload, qeGameObject::ResCollectionCreate, 0,
                        qeGameObject::ResCollectionDestroy, qeGameObject::ResCollectionRecreate);
    AddComponentType("acomp", true);
    AddComponentType("bcomp", false);
    AddComponentType("ccomp", false);

    qeResource::AddFile(g_Factory, "/a.goc", sizeof(PROTOTYPE_A), PROTOTYPE_A);
    qeResource::AddFile(g_Factory, "/b.goc", sizeof(PROTOTYPE_B), PROTOTYPE_B);
    qeResource::AddFile(g_Factory, "/p.goc", sizeof(PROTOTYPE_P), PROTOTYPE_P);
    qeResource::AddFile(g_Factory, "/e.goc", 0, &EMPTY);
    qeResource::AddFile(g_Factory, "/one.acomp", sizeof(COMPONENT_DATA), COMPONENT_DATA);
    qeResource::AddFile(g_Factory, "/two.bcomp", sizeof(COMPONENT_DATA), COMPONENT_DATA);
    qeResource::AddFile(g_Factory, "/ud.ccomp", sizeof(COMPONENT_DATA), COMPONENT_DATA);
    atexit(TearDown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    const uint8_t* bytes = size ? data : &EMPTY;

    void* resource = 0;
    if (qeResource::CreateResource(g_Factory, "/fuzz.collectionc", bytes, (uint32_t)size, &resource) == qeResource::RESULT_OK)
    {
        qeResource::ResourceDescriptor* descriptor = 0;
        Check(qeResource::GetDescriptor(g_Factory, "/fuzz.collectionc", &descriptor) == qeResource::RESULT_OK);
        Check(qeGameObject::GetCollectionByHandle(qeGameObject::GetResourceCollection(resource)) != 0);
        // A reload from the same bytes replaces the collection (or keeps it).
        qeResource::SetResource(g_Factory, descriptor->m_NameHash, bytes, (uint32_t)size);
        Check(qeGameObject::GetCollectionByHandle(qeGameObject::GetResourceCollection(resource)) != 0);
        qeResource::Release(g_Factory, resource);
    }
    qeGameObject::PostUpdateRegister(g_Register);
    Check(g_Register->m_Collections.Size() == 0);

    resource = 0;
    if (qeResource::CreateResource(g_Factory, "/fuzz.goc", bytes, (uint32_t)size, &resource) == qeResource::RESULT_OK)
        qeResource::Release(g_Factory, resource);

    // Every reference taken while loading was given back.
    Check(qeResource::GetResourceCount(g_Factory) == 0);
    return 0;
}
