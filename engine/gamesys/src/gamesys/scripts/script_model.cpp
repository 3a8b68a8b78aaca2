// The "model" Lua module (extension "ScriptModel"): animations with
// completion callbacks, bone game objects, meshes shown or hidden, bounding
// boxes and morph target blend weights of model components.
//
// A play_anim record (the Lua callback or the address to post
// "model_animation_done" to) lives exactly as long as the component can call
// it: keyframe events leave it alone, a completion releases it and clears the
// component's callback, a later play_anim releases the one it replaces, and
// a destroyed component releases its pending one.
#include <stdlib.h>
#include <string.h>

#include <model_ydf.h>
#include <sprite_ydf.h>

#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gamesys/model.h>
#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include <rig_ydf.h>

#include "../components/comp_model_private.h"

namespace qeGameSystem
{
    // Lets Lua scripts drive one model component, which CheckComponent finds from the url in
    // argument 1 before the function reads or changes it. Cancelling goes the other way round: it
    // posts a message and looks up no component. Playing has a second half: Model_PlayAnim gives
    // the component a heap record together with ModelPlayAnimCompleted, and that handler later
    // reports the end through the script callback or a posted message.
    // RegisterScriptModelExtension hands InitializeModel to the extension system, and
    // InitializeModel adds the module table to the Lua state it is given.
    static const char* const MODEL_EXT = "modelc";

    // One record is allocated per play_anim call and travels as the user data of
    // ModelPlayAnimCompleted. Whoever takes it out of use must pass it to ReleaseCallbackData
    // exactly once.
    struct ModelAnimationCallbackData
    {
        qeScript::ScriptCallback* m_Callback;   // null when none was passed
        // URL of the script that called play_anim. It is filled in even when a callback exists,
        // but used only when m_Callback is null.
        qeMessage::URL            m_Listener;
    };

    // Frees the script callback before the record that holds its only pointer here. The record
    // must come from the malloc family, as the calloc in Model_PlayAnim provides.
    static void ReleaseCallbackData(ModelAnimationCallbackData* data)
    {
        if (data->m_Callback)
            qeScript::DestroyCallback(data->m_Callback);
        free(data);
    }

    // Carries the completion values from ModelPlayAnimCompleted through InvokeCallback to
    // PushDoneArguments. It lives on the caller's stack, so it is good only while that call runs.
    struct DoneArguments
    {
        uint64_t m_AnimationId;
        uint32_t m_Playback;
    };

    // Leaves exactly two values on the Lua stack: the message name hash and a table with
    // animation_id and playback. The hash comes from the same descriptor as the posted message, so
    // a callback sees the same id as a script that gets the message.
    static void PushDoneArguments(lua_State* L, void* user_data)
    {
        const DoneArguments* args = (const DoneArguments*)user_data;
        qeScript::PushHash(L, qeGameSystemYDF::ModelAnimationDone::m_YDFDescriptor->m_NameHash);
        lua_newtable(L);
        qeScript::PushHash(L, args->m_AnimationId);
        // lua_setfield pops the value it stores, so the table is back on top afterwards and -2 is
        // right again for the next field.
        lua_setfield(L, -2, "animation_id");
        lua_pushnumber(L, args->m_Playback);
        lua_setfield(L, -2, "playback");
    }

    // Handles three cases: a release event only frees the record, a completion reports and then
    // frees it, and other events leave it in place for a later call. After a release or a
    // completion, user_data is dangling and must not be passed in again.
    static void ModelPlayAnimCompleted(int32_t event_type, void* event_data, ModelComponent* component, void* user_data)
    {
        ModelAnimationCallbackData* data = (ModelAnimationCallbackData*)user_data;
        // Tested first, since this path needs neither event_data nor the component and must not
        // notify the script.
        if (event_type == MODEL_EVENT_RELEASE)
        {
            ReleaseCallbackData(data);
            return;
        }
        if (event_type != qeRig::EVENT_TYPE_COMPLETED)
        {
            qeLogError("Unknown rig event received (%d).", (int)event_type);
            return;
        }
        // Forgotten first: the Lua callback may play the next animation,
        // which installs a record of its own.
        component->m_AnimationDone = 0;
        component->m_AnimationDoneUserData = 0;
        const qeRig::CompletedEventData* completed = (const qeRig::CompletedEventData*)event_data;
        // The values are copied out of the event before any Lua code runs, so the callback path
        // and the message path both read the same local copy.
        DoneArguments args = {completed->m_AnimationId, completed->m_Playback};
        if (data->m_Callback)
        {
            // A callback that is no longer valid is skipped without a log line, and the record is
            // still released below. The error is logged only when a valid callback could not be
            // invoked.
            if (qeScript::IsCallbackValid(data->m_Callback) && !qeScript::InvokeCallback(data->m_Callback, PushDoneArguments, &args))
                qeLogError("Failed to setup model animation callback");
        }
        else
        {
            qeGameSystemYDF::ModelAnimationDone message;
            // Without a callback the same two values go out as a message to the script that
            // started the animation. A failed post is only logged, so the record is released
            // either way.
            message.m_AnimationId = args.m_AnimationId;
            message.m_Playback = args.m_Playback;
            const qeYDF::MessageDescriptor* descriptor = qeGameSystemYDF::ModelAnimationDone::m_YDFDescriptor;
            if (qeMessage::Post(0, &data->m_Listener, descriptor->m_NameHash, 0, 0, descriptor, &message, sizeof(message), 0) !=
                qeMessage::RESULT_OK)
                qeLogError("Could not send animation_done to listener.");
        }
        // Must stay last, because both branches above read data. A play_anim made inside the
        // callback finds the component's fields already cleared, takes no previous record from
        // them, and so cannot free this one a second time.
        ReleaseCallbackData(data);
    }

    // The component the url at argument 1 names; raises when there is none.
    static ModelComponent* CheckComponent(lua_State* L, ModelWorld** out_world, qeMessage::URL* out_url)
    {
        void* world = 0;
        void* component = 0;
        ResolveComponentFromLua(L, 1, MODEL_EXT, &world, &component, out_url);
        // luaL_error does not return to its caller, so the functions that call CheckComponent can
        // use the result without a null test.
        if (!component)
        {
            luaL_error(L, "the component '%s' could not be found", lua_tostring(L, 1));
            return 0;
        }
        // Callers that do not need the world pass null, as all but Model_PlayAnim do.
        if (out_world)
            *out_world = (ModelWorld*)world;
        return (ModelComponent*)component;
    }

    // Reads one optional number from the table and leaves the stack as it was. A missing field
    // gives default_value, while a value that is not a number and cannot be converted to one
    // raises a Lua error.
    static float PlayField(lua_State* L, int table, const char* name, float default_value)
    {
        lua_getfield(L, table, name);
        float value = lua_isnil(L, -1) ? default_value : (float)luaL_checknumber(L, -1);
        lua_pop(L, 1);
        return value;
    }

    // model.play_anim(url, anim_id, playback, [play_properties], [complete_function])
    static int Model_PlayAnim(lua_State* L)
    {
        int top = lua_gettop(L);
        ModelWorld* world = 0;
        qeMessage::URL url;
        ModelComponent* component = CheckComponent(L, &world, &url);
        uint64_t animation_id = qeScript::CheckHashOrString(L, 2);
        uint32_t playback = (uint32_t)luaL_checkinteger(L, 3);
        float blend_duration = 0.0f, offset = 0.0f, playback_rate = 1.0f;
        // A nil in the fourth place counts as no properties, so a script can pass a callback in
        // the fifth place without building a table. The defaults then hold: blend 0, offset 0 and
        // rate 1.
        if (top >= 4 && !lua_isnil(L, 4))
        {
            luaL_checktype(L, 4, LUA_TTABLE);
            blend_duration = PlayField(L, 4, "blend_duration", 0.0f);
            offset = PlayField(L, 4, "offset", 0.0f);
            playback_rate = PlayField(L, 4, "playback_rate", 1.0f);
        }
        // Allocated only after the arguments above have been checked, since a Lua error raised
        // there would leave the function without freeing it. calloc leaves m_Callback null, which
        // later selects the message path.
        ModelAnimationCallbackData* data = (ModelAnimationCallbackData*)calloc(1, sizeof(ModelAnimationCallbackData));
        if (!data)
            return luaL_error(L, "out of memory");
        // Anything but a function here, nil included, is ignored, and the completion is then
        // posted to the calling script.
        if (top >= 5 && lua_isfunction(L, 5))
            data->m_Callback = qeScript::CreateCallback(L, 5);
        qeMessage::URL sender;
        qeScript::GetURL(L, &sender);
        data->m_Listener = sender;

        // Both fields are read before the play call, because a successful call replaces them with
        // the new handler and record and the old pointer would be lost.
        ModelAnimationDoneFn previous = component->m_AnimationDone;
        void* previous_data = component->m_AnimationDoneUserData;
        qeRig::Result r = CompModelPlayAnimation(world, component, animation_id, playback, blend_duration, offset, playback_rate,
                                                 ModelPlayAnimCompleted, data);
        if (r == qeRig::RESULT_OK)
        {
            // The old record is freed only when its handler is the one in this module, since other
            // user data need not be a ModelAnimationCallbackData. The last test keeps the new
            // record from being freed while it is in use.
            if (previous == ModelPlayAnimCompleted && previous_data && previous_data != data)
                ReleaseCallbackData((ModelAnimationCallbackData*)previous_data);
        }
        else
        {
            // A failed play raises no Lua error. A missing animation is logged with the full url,
            // and the new record is released for every failure.
            if (r == qeRig::RESULT_ANIM_NOT_FOUND)
            {
                const char* socket = qeMessage::GetSocketName(url.m_Socket);
                qeLogError("'%s:%s#%s' has no animation named '%s'", socket ? socket : "", qeHashReverseSafe64(url.m_Path),
                           qeHashReverseSafe64(url.m_Fragment), qeHashReverseSafe64(animation_id));
            }
            ReleaseCallbackData(data);
        }
        lua_settop(L, top);
        return 0;
    }

    // model.cancel(url)
    static int Model_Cancel(lua_State* L)
    {
        qeMessage::URL sender, receiver;
        // Only the two addresses are worked out here, so the script continues without waiting for
        // a result.
        CheckSenderAndReceiver(L, 1, &sender, &receiver);
        qeGameSystemYDF::ModelCancelAnimation payload;
        memset(&payload, 0, sizeof(payload));
        PostComponentMessage(sender, receiver, payload, 0);
        return 0;
    }

    // model.get_go(url, bone_id)
    static int Model_GetGO(lua_State* L)
    {
        int top = lua_gettop(L);
        ModelComponent* component = CheckComponent(L, 0, 0);
        uint64_t bone_id = qeScript::CheckHashOrString(L, 2);
        const RigSceneResource* scene = component->m_Resource->m_RigScene;
        // Get returns a pointer, so bone index 0 is distinct from a missing bone. A component
        // without a rig scene or skeleton ends in the same error as an unknown bone name.
        const uint32_t* index = scene && scene->m_SkeletonRes ? scene->m_SkeletonRes->m_BoneIndices.Get(bone_id) : 0;
        if (!index)
            return luaL_error(L, "the bone '%s' could not be found", lua_tostring(L, 2));
        qeGameObject::HInstance instance = CompModelGetBoneInstance(component, *index);
        if (!instance)
            return luaL_error(L, "no game object found for the bone '%s'", lua_tostring(L, 2));
        // An id of 0 stands for an instance without an identifier. It is refused here because a
        // script could not address the object by it.
        uint64_t id = qeGameObject::GetInstanceId(instance);
        if (!id)
            return luaL_error(L, "game object contains no identifier for the bone '%s'", lua_tostring(L, 2));
        qeScript::PushHash(L, id);
        (void)top;
        return 1;
    }

    // model.set_mesh_enabled(url, mesh_id, enabled)
    static int Model_SetMeshEnabled(lua_State* L)
    {
        ModelComponent* component = CheckComponent(L, 0, 0);
        uint64_t mesh_id = qeScript::CheckHashOrString(L, 2);
        // Demands a real boolean. Lua treats the number 0 as true, so converting any value would
        // turn a 0 meant as "off" into "on".
        luaL_checktype(L, 3, LUA_TBOOLEAN);
        if (!CompModelSetMeshEnabled(component, mesh_id, lua_toboolean(L, 3) != 0))
            return luaL_error(L, "Component %s had no mesh with id %s", lua_tostring(L, 1), lua_tostring(L, 2));
        return 0;
    }

    // model.get_mesh_enabled(url, mesh_id)
    static int Model_GetMeshEnabled(lua_State* L)
    {
        ModelComponent* component = CheckComponent(L, 0, 0);
        uint64_t mesh_id = qeScript::CheckHashOrString(L, 2);
        bool enabled = false;
        // enabled is pushed only after the call has reported success, so an unknown mesh raises an
        // error and is not returned as a disabled mesh.
        if (!CompModelGetMeshEnabled(component, mesh_id, &enabled))
            return luaL_error(L, "Component %s had no mesh with id %s", lua_tostring(L, 1), lua_tostring(L, 2));
        lua_pushboolean(L, enabled);
        return 1;
    }

    // Leaves one new table on top of the stack, which lets Model_GetAabb return it directly and
    // Model_GetMeshAabb store it as a table value.
    static void PushMinMax(lua_State* L, const qeVMath::Vector3& min, const qeVMath::Vector3& max)
    {
        lua_newtable(L);
        qeScript::PushVector3(L, min);
        lua_setfield(L, -2, "min");
        qeScript::PushVector3(L, max);
        lua_setfield(L, -2, "max");
    }

    // model.get_aabb(url)
    static int Model_GetAabb(lua_State* L)
    {
        ModelComponent* component = CheckComponent(L, 0, 0);
        qeVMath::Vector3 min, max;
        CompModelGetAabb(component, &min, &max);
        PushMinMax(L, min, max);
        return 1;
    }

    // model.get_mesh_aabb(url)
    static int Model_GetMeshAabb(lua_State* L)
    {
        ModelComponent* component = CheckComponent(L, 0, 0);
        lua_newtable(L);
        for (uint32_t i = 0; i < component->m_Items.Size(); ++i)
        {
            const ModelRenderItem& item = component->m_Items[i];
            qeScript::PushHash(L, item.m_ModelId);
            PushMinMax(L, item.m_AabbMin, item.m_AabbMax);
            // The stack holds result table, id, box table, so the result is at -3, and the call
            // pops the other two. Items that share an m_ModelId share one entry, and the last one
            // in m_Items wins.
            lua_settable(L, -3);
        }
        return 1;
    }

    // model.get_blend_weights(url)
    static int Model_GetBlendWeights(lua_State* L)
    {
        ModelComponent* component = CheckComponent(L, 0, 0);
        uint32_t count = 0;
        const float* weights = CompModelGetBlendWeights(component, &count);
        // count only presizes the array part. With a count of 0 the loop never touches weights,
        // and the script gets an empty table.
        lua_createtable(L, (int)count, 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            lua_pushnumber(L, weights[i]);
            // Shifts from C to Lua numbering: weights[0] is stored at index 1 and weights[count -
            // 1] at index count.
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    // model.set_blend_weights(url, [weights])
    static int Model_SetBlendWeights(lua_State* L)
    {
        ModelComponent* component = CheckComponent(L, 0, 0);
        // A missing or nil second argument is the reset request, passed on as a null pointer with
        // count 0.
        if (lua_gettop(L) < 2 || lua_isnil(L, 2))
        {
            CompModelSetBlendWeights(component, 0, 0);
            return 0;
        }
        luaL_checktype(L, 2, LUA_TTABLE);
        uint32_t n = (uint32_t)lua_objlen(L, 2);
        // An empty table would otherwise reach the component with count 0, just like a reset, so
        // it is refused to keep the two apart.
        if (n == 0)
            return luaL_error(L, "blend weights table must not be empty (use model.set_blend_weights without weights or pass nil to reset)");
        qeArray<float> weights;
        weights.SetCapacity(n);
        for (uint32_t i = 1; i <= n; ++i)
        {
            lua_rawgeti(L, 2, (int)i);
            // Numeric strings pass this test and are converted, so "0.5" becomes 0.5. A hole
            // inside the measured length raises: in {0.2, nil, 0.4} with length 3, index 2 is
            // reported. The component is called only after the whole table has been read, so a bad
            // entry changes no weights.
            if (!lua_isnumber(L, -1))
                return luaL_error(L, "blend weights must be numbers (bad value at index %d)", (int)i);
            weights.Push((float)lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
        CompModelSetBlendWeights(component, weights.Begin(), n);
        return 0;
    }

    // The null pair ends the list for luaL_register and must stay last. PostResetConstant is
    // registered directly, without a wrapper in this module.
    static const luaL_Reg MODEL_FUNCTIONS[] = {
        {"play_anim", Model_PlayAnim},
        {"cancel", Model_Cancel},
        {"get_go", Model_GetGO},
        {"reset_constant", PostResetConstant},
        {"set_mesh_enabled", Model_SetMeshEnabled},
        {"get_mesh_enabled", Model_GetMeshEnabled},
        {"get_aabb", Model_GetAabb},
        {"get_mesh_aabb", Model_GetMeshAabb},
        {"get_blend_weights", Model_GetBlendWeights},
        {"set_blend_weights", Model_SetBlendWeights},
        {0, 0},
    };

    // luaL_register leaves the module table on the stack, and restoring the old top removes it, so
    // the caller's stack is unchanged.
    void ScriptModelRegister(lua_State* L)
    {
        int top = lua_gettop(L);
        luaL_register(L, "model", MODEL_FUNCTIONS);
        lua_settop(L, top);
    }

    // Returns -1 when there is no Lua state to register into, and 0 once the module is in place.
    static int32_t InitializeModel(qeExtension::InitParams* params)
    {
        if (!params->m_L)
            return -1;
        ScriptModelRegister(params->m_L);
        return 0;
    }

    // The extension system is given the address of this storage, so it is static and outlives the
    // registration call.
    static qeExtension::DescriptorStorage g_ScriptModelExtension;

    void RegisterScriptModelExtension()
    {
        qeExtension::AddExtensionDescriptor(&g_ScriptModelExtension.m_Descriptor, sizeof(g_ScriptModelExtension), "ScriptModel", 0, 0,
                                            InitializeModel, 0, 0, 0);
    }
}
