// Messages from scripts over arbitrary bytes: each input is a list of
// messages (receiver, fragment, kind, payload) posted to a small collection
// of named instances in a hierarchy, then dispatched. The kinds cover the
// built-in messages ("set_parent" with any payload, the input focus pair) and
// ordinary messages to components, so delivery, re-parenting with and
// without keeping the world transform, and the refusals all run.
#include <stdint.h>
#include <string.h>

#include <gameobject_message_ydf.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>

#include "gameobject/gameobject_private.h"
#include "quiet_log.h"

// Registers one component type and a two-component prototype once, then turns each input into a
// fresh collection of six instances sharing that prototype. The input is cut into records of a
// four-byte header plus payload, and each becomes one posted message. Nothing is delivered while
// the records are read: a single dispatch after the loop works through them, then transforms are
// updated and the collection is deleted. The register and prototype are static and outlive every
// input; hierarchy, identifiers and focus stack start anew each time.
static const uint32_t INSTANCE_COUNT = 6;
// The extra last entry is an id that no instance gets, so messages and parent choices can name an
// absent target.
static const char* const IDS[INSTANCE_COUNT + 1] = {"/a", "/b", "/c", "/d", "/e", "/f", "/missing"};

static qeGameObject::HRegister          g_FuzzRegister = 0;
static qeGameObject::Prototype          g_Prototype;
static qeGameObject::PrototypeComponent g_Components[2];
static volatile uint32_t                g_Sink;

// Stores index + 1, so the first component's word is nonzero too. It is a plain number, which
// leaves Destroy nothing to free.
static qeGameObject::Result Create(const qeGameObject::CreateComponentParams* params)
{
    if (params->m_UserData)
        *params->m_UserData = params->m_ComponentIndex + 1;
    return qeGameObject::RESULT_OK;
}

static qeGameObject::Result Destroy(const qeGameObject::DestroyComponentParams*)
{
    return qeGameObject::RESULT_OK;
}

static qeGameObject::Result OnMessage(const qeGameObject::ComponentMessageParams* params)
{
    // Reads the whole payload, as a handler would.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < params->m_Message->m_DataSize; ++i)
        sum += params->m_Message->m_Data[i];
    g_Sink = sum;
    // The input decides whether the handler fails: payload bytes 1 and 2 sum to 3, which is odd,
    // and return an error.
    return (sum & 1) ? qeGameObject::RESULT_UNKNOWN_ERROR : qeGameObject::RESULT_OK;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qeFuzz::SilenceLog();
    g_FuzzRegister = qeGameObject::NewRegister();
    qeGameObject::ComponentType type;
    memset(&type, 0, sizeof(type));
    type.m_ResourceType = (qeResource::HResourceType)0x1000;
    type.m_Name = "fuzzc";
    type.SetCreateFunction(Create);
    type.SetDestroyFunction(Destroy);
    type.SetOnMessageFunction(OnMessage);
    type.SetStoresComponentUserData(true);
    qeGameObject::RegisterComponentType(g_FuzzRegister, &type);

    memset((void*)&g_Prototype, 0, sizeof(g_Prototype));
    memset((void*)g_Components, 0, sizeof(g_Components));
    for (uint32_t i = 0; i < 2; ++i)
    {
        g_Components[i].m_Id = qeHashString64(i == 0 ? "one" : "two");
        g_Components[i].m_Type = qeGameObject::GetComponentTypeAt(g_FuzzRegister, 0);
        // After the memset the rotation would be all zeros, which is no rotation; a last element
        // of 1 makes it the identity.
        g_Components[i].m_Rotation[3] = 1.0f;
        g_Components[i].m_Scale[0] = g_Components[i].m_Scale[1] = g_Components[i].m_Scale[2] = 1.0f;
    }
    g_Prototype.m_Components = g_Components;
    g_Prototype.m_ComponentCount = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace qeGameObject;
    if (size > 4096)
        return 0;
    // Sixteen leaves room for the six instances.
    HCollection handle = NewCollection("fuzz", 0, g_FuzzRegister, 16, 0, 0);
    if (!handle)
        return 0;
    Collection* collection = GetCollectionByHandle(handle);
    HInstance instances[INSTANCE_COUNT];
    for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
    {
        Instance* instance = NewInstance(collection, &g_Prototype, "fuzz");
        CreateComponents(collection, instance);
        instances[i] = MakeCheckedInstanceHandle(collection, instance);
        SetIdentifier(handle, instances[i], IDS[i]);
        instance->m_Transform.m_Translation = qeVMath::Vector3((float)i, 0.0f, 0.0f);
        // /c gets scale zero, which has no inverse, so re-parenting that keeps the world transform
        // meets that case as well.
        instance->m_Transform.m_Scale = qeVMath::Vector3(i == 2 ? 0.0f : 1.0f + (float)i);
        // Builds a binary tree: /b and /c go under /a, /d and /e under /b, and /f under the
        // zero-scaled /c.
        if (i > 0)
            SetParent(instances[i], instances[(i - 1) / 2]);
    }

    qeMessage::URL receiver;
    qeMessage::ClearURL(&receiver);
    receiver.m_Socket = GetCollectionSocket(handle);
    // [target][fragment][kind][payload size][payload...]
    size_t at = 0;
    while (at + 4 <= size)
    {
        receiver.m_Path = qeHashString64(IDS[data[at] % (INSTANCE_COUNT + 1)]);
        uint8_t fragment = data[at + 1] % 3;
        // An empty fragment addresses the whole instance, "one" its first component, and "nope"
        // matches neither component.
        receiver.m_Fragment = fragment == 0 ? 0 : qeHashString64(fragment == 1 ? "one" : "nope");
        uint8_t kind = data[at + 2] % 4;
        uint32_t payload_size = data[at + 3];
        at += 4;
        // The loop condition keeps at within size, so the subtraction can't wrap. A final record
        // that claims 200 bytes with 10 left posts 10.
        if (payload_size > size - at)
            payload_size = (uint32_t)(size - at);
        const qeYDF::MessageDescriptor* descriptor = 0;
        if (kind == 1)
            descriptor = qeGameObjectYDF::AcquireInputFocus::m_YDFDescriptor;
        else if (kind == 2)
            descriptor = qeGameObjectYDF::ReleaseInputFocus::m_YDFDescriptor;
        else if (kind == 3)
            descriptor = qeGameObjectYDF::SetParent::m_YDFDescriptor;

        // A set_parent payload names one of the instances (or none) by its
        // first byte, so re-parenting actually happens.
        uint8_t payload[256];
        memcpy(payload, data + at, payload_size);
        // Shorter payloads skip the rewrite and are posted truncated, as the input gave them.
        if (kind == 3 && payload_size >= sizeof(qeGameObjectYDF::SetParent))
        {
            qeGameObjectYDF::SetParent set_parent;
            memcpy(&set_parent, payload, sizeof(set_parent));
            uint8_t pick = payload[0] % (INSTANCE_COUNT + 2);
            // A first byte of 10 picks 2, "/c"; 14 picks 6, "/missing"; 15 picks 7, which means no
            // parent.
            set_parent.m_ParentId = pick == INSTANCE_COUNT + 1 ? 0 : qeHashString64(IDS[pick % (INSTANCE_COUNT + 1)]);
            memcpy(payload, &set_parent, sizeof(set_parent));
        }
        qeMessage::Post(0, &receiver, qeHashString64("fuzz"), 0, 0, descriptor, payload, payload_size, 0);
        at += payload_size;
    }
    DispatchMessages(collection);
    UpdateTransforms(collection);
    g_Sink = collection->m_InputFocusStack.Size();
    DeleteCollection(handle);
    return 0;
}
