/*
 * Lets a test watch and steer the callbacks of a component type. A callback finds its hook record
 * through the type's context, appends one line to the shared event list and then, where the record
 * offers a function or result for it, answers with that. DispatchTest ties this together: a hook
 * is named, registered as a type, built into prototypes and spawned as named instances, which
 * messages then reach by path. The test must set the collection handle before it makes instances
 * or posts messages.
 */
#pragma once
// Shared by the tests of the update passes, message dispatch, input focus
// and deletion: component types whose pass, message and input callbacks run
// per-test hooks and record what they were called with, named instances, and
// message posting.
#include "test_gameobject.h"

#include <functional>

#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <gameobject_message_ydf.h>

namespace qeGameObjectTest
{
    // A recording type with hooks; the TestType part serves the callbacks of
    // test_gameobject.h (it is the first base, so the context casts agree).
    struct HookType : TestType
    {
        // An empty function is allowed in all of these: the wrapper then answers RESULT_OK, or
        // INPUT_RESULT_IGNORED for input. The event line is added first, so whatever the function
        // records comes after it.
        std::function<Result(const UpdateComponentsParams*, UpdateComponentsResult*)> m_OnFixed;
        std::function<Result(const UpdateComponentsParams*, UpdateComponentsResult*)> m_OnUpdate;
        std::function<Result(const UpdateComponentsParams*, UpdateComponentsResult*)> m_OnLate;
        std::function<Result(const ComponentMessageParams*)> m_OnMessage;
        std::function<InputResult(const ComponentInputParams*)> m_OnInput;
        std::function<Result(const FinalComponentParams*)> m_OnFinal;
        std::function<Result(const InitComponentParams*)> m_OnInit;
        Result m_RenderResult = RESULT_OK;
        Result m_PostUpdateResult = RESULT_OK;
        std::vector<UpdateContext> m_FixedContexts;
        std::vector<UpdateContext> m_UpdateContexts;
    };

    inline HookType* HookOf(void* context)
    {
        // The context was stored as a TestType pointer, so it goes back to that type before the
        // downcast. This holds only for types registered with a HookType, as AddHookType does.
        return static_cast<HookType*>((TestType*)context);
    }

    inline std::string InstanceName(HInstance instance)
    {
        uint64_t id = GetInstanceId(instance);
        const char* text = qeHashReverse64(id, 0);
        // Gives "?" for an id whose text was not recorded; the names need the reverse hashing that
        // the base set-up turns on.
        return text ? text : "?";
    }

    inline Result HookFixed(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        HookType* type = HookOf(params->m_Context);
        type->m_FixedContexts.push_back(*params->m_UpdateContext);
        Events().push_back("fixed " + type->m_Name);
        return type->m_OnFixed ? type->m_OnFixed(params, result) : RESULT_OK;
    }

    inline Result HookUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        HookType* type = HookOf(params->m_Context);
        type->m_UpdateContexts.push_back(*params->m_UpdateContext);
        Events().push_back("update " + type->m_Name);
        return type->m_OnUpdate ? type->m_OnUpdate(params, result) : RESULT_OK;
    }

    inline Result HookLate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        HookType* type = HookOf(params->m_Context);
        Events().push_back("late " + type->m_Name);
        return type->m_OnLate ? type->m_OnLate(params, result) : RESULT_OK;
    }

    inline Result HookRender(const RenderComponentsParams* params)
    {
        HookType* type = HookOf(params->m_Context);
        Events().push_back("render " + type->m_Name);
        return type->m_RenderResult;
    }

    inline Result HookPostUpdate(const PostUpdateComponentsParams* params)
    {
        HookType* type = HookOf(params->m_Context);
        Events().push_back("post " + type->m_Name);
        return type->m_PostUpdateResult;
    }

    // An example line is "message A /child hello". The component index and the fragment are not in
    // it, so two components of one type on an instance give equal lines.
    inline Result HookMessage(const ComponentMessageParams* params)
    {
        HookType* type = HookOf(params->m_Context);
        Events().push_back("message " + type->m_Name + " " + InstanceName(params->m_Instance) + " " +
                           qeHashReverseSafe64(params->m_Message->m_Id));
        return type->m_OnMessage ? type->m_OnMessage(params) : RESULT_OK;
    }

    inline InputResult HookInput(const ComponentInputParams* params)
    {
        HookType* type = HookOf(params->m_Context);
        Events().push_back("input " + type->m_Name + " " + InstanceName(params->m_Instance));
        return type->m_OnInput ? type->m_OnInput(params) : INPUT_RESULT_IGNORED;
    }

    inline Result HookInit(const InitComponentParams* params)
    {
        HookType* type = HookOf(params->m_Context);
        Events().push_back("init " + type->m_Name + " " + InstanceName(params->m_Instance));
        return type->m_OnInit ? type->m_OnInit(params) : RESULT_OK;
    }

    inline Result HookFinal(const FinalComponentParams* params)
    {
        HookType* type = HookOf(params->m_Context);
        Events().push_back("final " + type->m_Name + " " + InstanceName(params->m_Instance));
        return type->m_OnFinal ? type->m_OnFinal(params) : RESULT_OK;
    }

    // Replaces TestDestroy, which writes the user-data word, so the line carries the instance name
    // instead.
    inline Result HookDestroy(const DestroyComponentParams* params)
    {
        HookType* type = HookOf(params->m_Context);
        Events().push_back("destroy " + type->m_Name + " " + InstanceName(params->m_Instance));
        return RESULT_OK;
    }

    inline Result HookAddToUpdate(const AddToUpdateParams* params)
    {
        HookType* type = HookOf(params->m_Context);
        Events().push_back("add " + type->m_Name + " " + InstanceName(params->m_Instance));
        return RESULT_OK;
    }

    // What a hook type takes part in.
    enum HookFlags
    {
        // Init, final, destroy and add-to-update are not covered by a flag: AddHookType sets them
        // for each hook type.
        HOOK_PASSES  = 1 << 0,   // fixed, update, late, render, post-update
        HOOK_MESSAGE = 1 << 1,
        HOOK_INPUT   = 1 << 2,
        HOOK_ALL     = HOOK_PASSES | HOOK_MESSAGE | HOOK_INPUT,
    };

    class DispatchTest : public GameObjectTest
    {
    protected:
        // The address of an element is its type's context and must not move; a deque keeps it when
        // it grows at the end.
        std::deque<HookType> m_Hooks;
        // Instances point at the prototypes inside these builders, so they too must stay in place
        // until tear-down.
        std::deque<PrototypeBuilder> m_Prototypes;
        HCollection m_Collection = 0;

        HookType& Hook(const char* name)
        {
            m_Hooks.emplace_back();
            m_Hooks.back().m_Name = name;
            return m_Hooks.back();
        }

        // The index is the count before registration, so the new type is taken to land at the end
        // of the register; prototypes refer to the type by it. The fake resource type is 0x1000
        // for index 0, 0x1010 for index 1 and so on, distinct for each.
        uint32_t AddHookType(HookType* hook, uint32_t flags = HOOK_ALL, bool stores_user_data = true)
        {
            uint32_t index = GetComponentTypeCount(m_Register);
            ComponentType type = MakeType(hook, hook->m_Name.c_str(), 0x1000 + index * 16, stores_user_data);
            // These replace the callbacks MakeType put in; create and the world callbacks stay
            // those of TestType.
            type.SetInitFunction(HookInit);
            type.SetFinalFunction(HookFinal);
            type.SetDestroyFunction(HookDestroy);
            type.SetAddToUpdateFunction(HookAddToUpdate);
            if (flags & HOOK_PASSES)
            {
                type.SetFixedUpdateFunction(HookFixed);
                type.SetUpdateFunction(HookUpdate);
                type.SetLateUpdateFunction(HookLate);
                type.SetRenderFunction(HookRender);
                type.SetPostUpdateFunction(HookPostUpdate);
            }
            if (flags & HOOK_MESSAGE)
                type.SetOnMessageFunction(HookMessage);
            if (flags & HOOK_INPUT)
                type.SetOnInputFunction(HookInput);
            EXPECT_EQ(RESULT_OK, RegisterComponentType(m_Register, &type));
            return index;
        }

        // A prototype with one component per listed type index; component
        // ids are "c0", "c1", ...
        Prototype* MakePrototype(std::vector<uint32_t> types)
        {
            m_Prototypes.emplace_back();
            for (uint32_t type : types)
                m_Prototypes.back().Add(m_Register, type);
            return m_Prototypes.back().Get();
        }

        // A named instance of the collection under test, initialized (an
        // object takes messages and input from its init on) unless `init`
        // is false.
        HInstance Make(const char* id, Prototype* prototype = &g_EmptyPrototype, bool init = true)
        {
            // Spawn can answer 0; that is reported as a failure, the init is skipped, and the 0
            // goes back to the caller.
            HInstance instance = Spawn(m_Collection, prototype);
            EXPECT_NE(0u, instance);
            // Named before the init, so that an init hook already sees the path in its event line.
            EXPECT_EQ(RESULT_OK, SetIdentifier(m_Collection, instance, id));
            if (init && instance)
            {
                InitInstance(Record(), Record(instance));
                // Drops the create and init lines, and with them everything recorded earlier. With
                // init false, the create lines stay in the list.
                Events().clear();
            }
            return instance;
        }

        Collection* Record() { return GetCollectionByHandle(m_Collection); }
        Instance*   Record(HInstance instance) { return GetInstanceFromHandle(instance, 0); }

        // Posts `message_id` to path#fragment of the collection under test,
        // from "main:/sender#script".
        qeMessage::Result Post(const char* path, const char* fragment, const char* message_id,
                               const qeYDF::MessageDescriptor* descriptor = 0, const void* data = 0, uint32_t size = 0,
                               uint64_t socket = 0)
        {
            qeMessage::URL sender;
            qeMessage::ClearURL(&sender);
            sender.m_Socket = GetCollectionSocket(m_Collection);
            sender.m_Path = qeHashString64("/sender");
            sender.m_Fragment = qeHashString64("script");
            qeMessage::URL receiver;
            qeMessage::ClearURL(&receiver);
            // A socket of 0 stands for the collection's own; a null fragment is sent as 0.
            receiver.m_Socket = socket ? socket : GetCollectionSocket(m_Collection);
            receiver.m_Path = qeHashString64(path);
            receiver.m_Fragment = fragment ? qeHashString64(fragment) : 0;
            return qeMessage::Post(&sender, &receiver, qeHashString64(message_id), 0, 0, descriptor, data, size, 0);
        }

        qeMessage::Result PostSetParent(const char* path, const char* parent, uint32_t keep_world_transform)
        {
            qeGameObjectYDF::SetParent data;
            data.m_ParentId = parent ? qeHashString64(parent) : 0;
            data.m_KeepWorldTransform = keep_world_transform;
            return Post(path, 0, "set_parent", qeGameObjectYDF::SetParent::m_YDFDescriptor, &data, sizeof(data));
        }

        void SetUp() override
        {
            GameObjectTest::SetUp();
            // Called only for their side effect: with reverse hashing on since the base set-up,
            // the texts of the sender's path and fragment are recorded.
            qeHashString64("/sender");
            qeHashString64("script");
        }
    };

    // Strict on both sides: 1.0 and 1.00005 are near, a gap of epsilon is not, and a NaN is near
    // nothing.
    inline bool Near(float a, float b, float epsilon = 1e-4f)
    {
        return a - b < epsilon && b - a < epsilon;
    }
}
