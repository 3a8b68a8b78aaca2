// Message dispatch: the delivery of the messages queued on a collection's two
// sockets (the component socket, named after the collection, and the frame
// socket, "<name>_frame") to its instances. The receiver URL's path names the
// instance (its identifier), the fragment one of its components (0: all of
// them). Three messages are handled here whatever the fragment is:
// "acquire_input_focus", "release_input_focus" and "set_parent"; everything
// else goes to the components' on-message callbacks.
//
// A dispatch runs in rounds: the message system takes a socket's whole queue
// at once, so messages posted while a queue is delivered wait for the next
// round. At most MAX_DISPATCH_ROUNDS rounds run per call, which bounds
// components that keep answering each other; what is left waits for the next
// dispatch.
#include "gameobject/gameobject_private.h"

#include <math.h>

#include <gameobject_message_ydf.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include "ylib/profile.h"

namespace qeGameObject
{
    static const uint32_t MAX_DISPATCH_ROUNDS = 10;

    // Handed to every delivery of one dispatch call.
    struct DispatchContext
    {
        Collection* m_Collection;
        bool        m_Success;     // cleared by any failed delivery
    };

    // Names for log lines: the recorded text of a hash, "" for none.
    static const char* NameOf(uint64_t hash)
    {
        return hash ? qeHashReverseSafe64(hash) : "";
    }

    // Dispatches one socket when it holds messages; the world transforms are
    // brought up to date first, since receivers read them. Returns the number
    // of messages delivered.
    static uint32_t DispatchSocket(Collection* collection, qeMessage::HSocket socket, DispatchContext* context)
    {
        // A collection that a replacement withdrew while its messages were
        // delivered gave its sockets' names to the one that replaced it:
        // what they hold now is for that one. One that owes its init keeps
        // what is posted to it until then.
        if (!socket || collection->m_ComponentSocket == 0 || !MayCallObjects(collection) || !qeMessage::HasPendingMessages(socket))
            return 0;
        if (collection->m_DirtyTransforms)
            UpdateTransforms(collection);
        return qeMessage::Dispatch(socket, DispatchMessage, context);
    }

    bool DispatchSocketMessages(Collection* collection, const qeMessage::HSocket* sockets, uint32_t socket_count)
    {
        QE_PROFILE_SCOPE("DispatchMessages");
        DispatchContext context;
        context.m_Collection = collection;
        context.m_Success = true;
        for (uint32_t round = 0; round < MAX_DISPATCH_ROUNDS; ++round)
        {
            uint32_t delivered = 0;
            for (uint32_t i = 0; i < socket_count; ++i)
                delivered += DispatchSocket(collection, sockets[i], &context);
            if (delivered == 0)
                break;
        }
        return context.m_Success;
    }

    bool DispatchMessages(Collection* collection)
    {
        const qeMessage::HSocket sockets[] = {collection->m_ComponentSocket, collection->m_FrameSocket};
        return DispatchSocketMessages(collection, sockets, 2);
    }

    bool DispatchCollectionMessages(HCollection handle, const uint64_t* sockets, uint32_t socket_count)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (!collection)
            return false;
        if (!sockets)
            socket_count = 0;
        return DispatchSocketMessages(collection, sockets, socket_count);
    }

    // ------------------------------------------------------------------ set_parent

    static bool IsFinite(const qeVMath::Matrix4& m)
    {
        for (int c = 0; c < 4; ++c)
        {
            for (int r = 0; r < 4; ++r)
            {
                if (!isfinite(m.m_Col[c][r]))
                    return false;
            }
        }
        return true;
    }

    static void HandleSetParent(Collection* collection, Instance* instance, const qeGameObjectYDF::SetParent* data)
    {
        Instance* parent = 0;
        if (data->m_ParentId != 0)
        {
            parent = FindInstanceById(collection, data->m_ParentId);
            if (!parent)
                qeLogWarning("Could not find parent instance with id '%s'.", NameOf(data->m_ParentId));
        }
        Instance* old_parent = instance->m_Parent == INVALID_INSTANCE_INDEX ? 0 : collection->m_Instances[instance->m_Parent];

        // The world matrices read below must be current: an earlier message
        // of the same round may have moved the hierarchy.
        if (collection->m_DirtyTransforms)
            UpdateTransforms(collection);
        qeVMath::Matrix4 world = collection->m_WorldTransforms[instance->m_Index];

        Result result = SetParent(collection, instance, parent);
        if (result != RESULT_OK)
        {
            qeLogWarning("Error when setting parent of '%s' to '%s', error: %i.", NameOf(instance->m_Identifier),
                         NameOf(data->m_ParentId), (int)result);
            return;
        }
        if (parent == old_parent)
            return;

        qeVMath::Matrix4 parent_world = parent ? collection->m_WorldTransforms[parent->m_Index] : qeVMath::Matrix4();
        if (data->m_KeepWorldTransform != 0)
        {
            // A parent that cannot be inverted (a zero scale) leaves no local
            // transform that keeps the world placement; a NaN transform would
            // poison the whole subtree, so the local transform stays instead.
            qeVMath::Matrix4 inverse = qeVMath::InvertMatrix4(parent_world);
            if (IsFinite(inverse))
            {
                instance->m_Transform = qeVMath::DecomposeMatrix(qeVMath::MultiplyMatrix4(inverse, world));
                return;
            }
            qeLogWarning("The world transform of '%s' can not be kept under '%s', whose transform can not be inverted.",
                         NameOf(instance->m_Identifier), NameOf(data->m_ParentId));
        }
        UpdateWorldTransform(collection, instance);
    }

    // ------------------------------------------------------------------ delivery

    static void LogMissingComponent(const qeMessage::Message* message)
    {
        const qeMessage::URL& sender = message->m_Sender;
        qeLogError("Component '%s#%s' could not be found when dispatching message '%s' sent from %s:%s#%s",
                   PostName(message->m_Receiver.m_Path).m_Text, PostName(message->m_Receiver.m_Fragment).m_Text,
                   PostName(message->m_Id).m_Text, SocketNameOf(sender.m_Socket, PostName(sender.m_Socket)),
                   PostName(sender.m_Path).m_Text, PostName(sender.m_Fragment).m_Text);
    }

    // Calls the on-message callback of a component of that type; false when it failed.
    static bool DeliverToComponent(Collection* collection, const ComponentType* type, HInstance handle, uintptr_t* user_data,
                                   qeMessage::Message* message)
    {
        QE_PROFILE_SCOPE("OnMessageFunction");
        ComponentMessageParams params;
        params.m_Instance = handle;
        params.m_World = collection->m_ComponentWorlds[type->GetTypeIndex()];
        params.m_Context = type->m_Context;
        params.m_UserData = user_data;
        params.m_Message = message;
        return type->m_OnMessageFunction(&params) == RESULT_OK;
    }

    // A built-in message is recognised by its data description. Returns
    // false when the message is none of them.
    static bool HandleBuiltIn(DispatchContext* context, Instance* instance, qeMessage::Message* message)
    {
        const qeYDF::MessageDescriptor* descriptor = message->m_Descriptor;
        if (!descriptor)
            return false;
        Collection* collection = context->m_Collection;
        if (descriptor == qeGameObjectYDF::AcquireInputFocus::m_YDFDescriptor)
        {
            AcquireInputFocus(collection, instance);
            return true;
        }
        if (descriptor == qeGameObjectYDF::ReleaseInputFocus::m_YDFDescriptor)
        {
            ReleaseInputFocus(collection, instance);
            return true;
        }
        if (descriptor == qeGameObjectYDF::SetParent::m_YDFDescriptor)
        {
            // The payload comes from whoever posted; a short one is refused
            // rather than read past its end.
            if (message->m_DataSize < sizeof(qeGameObjectYDF::SetParent))
            {
                qeLogError("The message '%s' to '%s' has a payload of %u bytes where %u are expected.", descriptor->m_Name,
                           NameOf(message->m_Receiver.m_Path), (unsigned)message->m_DataSize,
                           (unsigned)sizeof(qeGameObjectYDF::SetParent));
                context->m_Success = false;
                return true;
            }
            HandleSetParent(collection, instance, (const qeGameObjectYDF::SetParent*)message->m_Data);
            return true;
        }
        return false;
    }

    void DispatchMessage(qeMessage::Message* message, void* dispatch_context)
    {
        DispatchContext* context = (DispatchContext*)dispatch_context;
        Collection* collection = context->m_Collection;
        const qeMessage::URL& receiver = message->m_Receiver;

        Instance* instance = FindInstanceById(collection, receiver.m_Path);
        if (!instance)
        {
            const qeMessage::URL& sender = message->m_Sender;
            qeLogError("Instance '%s' could not be found when dispatching message '%s' sent from %s:%s#%s",
                       PostName(receiver.m_Path).m_Text, PostName(message->m_Id).m_Text,
                       SocketNameOf(sender.m_Socket, PostName(sender.m_Socket)), PostName(sender.m_Path).m_Text,
                       PostName(sender.m_Fragment).m_Text);
            context->m_Success = false;
            return;
        }
        // An object that has not run its init takes nothing before it (a
        // record rebuilt while its old script ran waits for that script's
        // final): the post waits for that init, in the order it came.
        if (!ObjectRanInit(instance))
        {
            HoldPostForObjectInit(collection, message);
            return;
        }
        if (HandleBuiltIn(context, instance, message))
            return;

        HInstance handle = MakeCheckedInstanceHandle(collection, instance);
        // The receiver's script may rebuild the object (replace its
        // prototype): the delivery goes on over the components of the
        // record it started with (see ComponentWalk).
        ComponentWalk walk(collection, instance);
        uintptr_t* words = GetUserData(instance);
        uint32_t next_word = 0;
        if (receiver.m_Fragment != 0)
        {
            for (uint32_t i = 0; i < walk.m_Count; ++i)
            {
                const ComponentType* type = walk.m_Components[i].m_Type;
                uintptr_t* user_data = type->StoresComponentUserData() ? &words[next_word++] : 0;
                if (walk.m_Components[i].m_Id != receiver.m_Fragment)
                    continue;
                if (!type->m_OnMessageFunction)
                    qeLogWarning("Component type is missing OnMessage function");
                else if (!DeliverToComponent(collection, type, handle, user_data, message))
                    context->m_Success = false;
                return;
            }
            LogMissingComponent(message);
            context->m_Success = false;
            return;
        }

        for (uint32_t i = 0; i < walk.m_Count; ++i)
        {
            const ComponentType* type = walk.m_Components[i].m_Type;
            uintptr_t* user_data = type->StoresComponentUserData() ? &words[next_word++] : 0;
            if (type->m_OnMessageFunction && !DeliverToComponent(collection, type, handle, user_data, message))
                context->m_Success = false;
        }
    }
}
