// The factory's "create" message over arbitrary bytes: each input is one
// payload (the 64-byte message and whatever follows it as a serialized
// property container) delivered to a factory component whose prototype has
// no components. Sizes outside the message's bounds, lying containers, NaN
// scales and clashing ids must all be refused or spawned cleanly.
#include <stdint.h>
#include <string.h>

#include <factory_ydf.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/factory.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>

#include "gameobject/gameobject_private.h"
#include "quiet_log.h"

static qeGameObject::HRegister          g_FuzzRegister = 0;
static qeGameSystem::FactoryContext     g_Context;
static qeGameSystem::FactoryResource    g_Resource;
static qeGameObject::Prototype          g_Spawned;
static qeGameObject::Prototype          g_Holder;
static qeGameObject::PrototypeComponent g_HolderComponent;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_FuzzRegister = qeGameObject::NewRegister();
    memset((void*)&g_Context, 0, sizeof(g_Context));
    g_Context.m_MaxFactoryCount = 4;
    qeGameObject::ComponentType type;
    memset((void*)&type, 0, sizeof(type));
    type.m_ResourceType = (qeResource::HResourceType)0x1000;
    type.m_Name = "factoryc";
    qeGameSystem::SetupFactoryComponentType(&type, &g_Context);
    qeGameObject::RegisterComponentType(g_FuzzRegister, &type);

    memset((void*)&g_Spawned, 0, sizeof(g_Spawned));
    memset((void*)&g_Resource, 0, sizeof(g_Resource));
    g_Resource.m_Prototype = &g_Spawned;
    g_Resource.m_PrototypePath = (char*)"/fuzz.goc";
    memset((void*)&g_HolderComponent, 0, sizeof(g_HolderComponent));
    g_HolderComponent.m_Id = qeHashString64("factory");
    g_HolderComponent.m_Type = qeGameObject::GetComponentTypeAt(g_FuzzRegister, 0);
    g_HolderComponent.m_Resource = &g_Resource;
    g_HolderComponent.m_Rotation[3] = 1.0f;
    g_HolderComponent.m_Scale[0] = g_HolderComponent.m_Scale[1] = g_HolderComponent.m_Scale[2] = 1.0f;
    memset((void*)&g_Holder, 0, sizeof(g_Holder));
    g_Holder.m_Components = &g_HolderComponent;
    g_Holder.m_ComponentCount = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace qeGameObject;
    if (size > 1024)
        return 0;
    HCollection handle = NewCollection("fuzz", 0, g_FuzzRegister, 8, 0, 0);
    if (!handle)
        return 0;
    Collection* collection = GetCollectionByHandle(handle);
    Instance* holder = NewInstance(collection, &g_Holder, "holder");
    CreateComponents(collection, holder);
    SetIdentifier(handle, MakeCheckedInstanceHandle(collection, holder), "/holder");

    qeMessage::URL receiver;
    qeMessage::ClearURL(&receiver);
    receiver.m_Socket = GetCollectionSocket(handle);
    receiver.m_Path = qeHashString64("/holder");
    receiver.m_Fragment = qeHashString64("factory");
    const qeYDF::MessageDescriptor* descriptor = qeGameSystemYDF::Create::m_YDFDescriptor;
    // Twice: the second may clash with the id the first spawned.
    for (int i = 0; i < 2; ++i)
        qeMessage::Post(0, &receiver, descriptor->m_NameHash, 0, 0, descriptor, data, (uint32_t)size, 0);
    DispatchMessages(collection);
    // Spawned instances have no prototype resource: they go with the
    // collection, which releases nothing through a factory.
    DeleteCollection(handle);
    return 0;
}
