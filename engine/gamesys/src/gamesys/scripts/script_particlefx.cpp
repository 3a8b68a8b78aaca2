// The "particlefx" Lua module: play, stop, set_constant and reset_constant
// post the particle-effect component's messages. A state function given to
// play rides in the play message's payload as the module's own handler and a
// script callback; the component accepts no other handler.
#include <stdlib.h>
#include <string.h>

#include <particle_fx_ydf.h>

#include <qesdk/gamesys/particlefx.h>
#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_pcall.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/extension/extension.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

// Turns Lua calls into messages for particle effect components: each function resolves sender and
// receiver, fills a payload and hands it to Post. A state function takes a longer path.
// ParticleFx_Play packs OnEmitterStateChanged and a StateUserData into the payload, and the
// component later calls the handler with that user data. The script callback belongs first to the
// pending message and then to the component's copy, and DropCallback ends it on either side.
// ScriptParticleFXRegister fills the Lua table and also gives the component side the handler and
// its release function.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

namespace qeGameSystem
{
    // The 16 bytes the component hands back to the handler.
    struct StateUserData
    {
        // Hash handed to the script as the effect's id: the fragment of the receiver url, or its
        // path when the fragment is 0.
        uint64_t                  m_EffectId;
        // Null once the callback has been dropped. OnEmitterStateChanged tests for this, so late
        // calls do nothing.
        qeScript::ScriptCallback* m_Callback;
    };

    // Clearing the pointer makes a second call harmless, which matters because the handler may
    // drop the callback before ReleaseStateUserData runs on the same data.
    static void DropCallback(StateUserData* data)
    {
        if (data->m_Callback)
            qeScript::DestroyCallback(data->m_Callback);
        data->m_Callback = 0;
    }

    // Ends both the callback, if it is still there, and the memory block. The block is passed to
    // free, so it must be a heap copy and not the bytes inside a message.
    static void ReleaseStateUserData(void* user_data)
    {
        DropCallback((StateUserData*)user_data);
        free(user_data);
    }

    // Runs the script's state function with the effect id, the emitter id and the new state. The
    // callback survives while other emitters are awake: SLEEPING with awake_count 2 keeps it, and
    // SLEEPING with awake_count 0 drops it. The user data itself is not freed here; that is left
    // to ReleaseStateUserData.
    static void OnEmitterStateChanged(uint32_t awake_count, uint64_t emitter_id, qeParticle::EmitterState state, void* user_data)
    {
        StateUserData* data = (StateUserData*)user_data;
        if (!data->m_Callback || !qeScript::IsCallbackValid(data->m_Callback))
            return;
        // Dropping the callback after a failed setup makes later state changes return at the test
        // above, so the error is logged once and not for every change.
        if (!qeScript::SetupCallback(data->m_Callback))
        {
            qeLogError("Failed to setup state changed callback (has the calling script been destroyed?)");
            DropCallback(data);
            return;
        }
        lua_State* L = data->m_Callback->m_L;
        qeScript::PushHash(L, data->m_EffectId);
        qeScript::PushHash(L, emitter_id);
        lua_pushnumber(L, (lua_Number)state);
        // Three of the four arguments are pushed above; the remaining one is already on the stack
        // from SetupCallback, along with the function. No results are kept.
        qeScript::PCall(L, 4, 0);
        // Pairs with SetupCallback and has to come before the drop below, which destroys the
        // callback that this call still uses.
        qeScript::TeardownCallback(data->m_Callback);
        // The effect's last emitter went to sleep: no call follows.
        if (awake_count == 0 && state == qeParticle::EMITTER_STATE_SLEEPING)
            DropCallback(data);
    }

    // The destroy callback of a play that carries a state function: a
    // component that plays the effect takes the callback over
    // (qeGameObject::TakeRequestCallback); otherwise the play was dropped and
    // the callback goes without a call.
    static void ReleaseDroppedPlayCallback(qeMessage::Message* message)
    {
        StateUserData data;
        // Only a payload of exactly handler plus user data, 8 + 16 = 24 bytes as ParticleFx_Play
        // builds it, holds a callback pointer. Other sizes are left alone.
        if (message->m_DataSize != sizeof(ParticleFxStateFunction) + sizeof(data))
            return;
        // Copied out with memcpy because the user data sits at an offset in a byte buffer.
        // Dropping through the local copy destroys the script callback but does not clear the
        // pointer in the message.
        memcpy((void*)&data, message->m_Data + sizeof(ParticleFxStateFunction), sizeof(data));
        DropCallback(&data);
    }

    // Takes the message id from the descriptor, so id and payload type cannot disagree.
    // destroy_callback is needed only when the payload owns something.
    static void Post(qeMessage::URL* sender, qeMessage::URL* receiver, const qeYDF::MessageDescriptor* descriptor, const void* data,
                     uint32_t size, qeMessage::MessageDestroyCallback destroy_callback = 0)
    {
        qeMessage::PostSingleUserData(sender, receiver, descriptor->m_NameHash, 0, descriptor, data, size, destroy_callback);
    }

    // particlefx.play(url, [state_function])
    static int ParticleFx_Play(lua_State* L)
    {
        CheckScriptInstance(L);
        if (lua_gettop(L) < 1)
            return luaL_error(L, "particlefx.play expects atleast URL as parameter");
        qeMessage::URL sender, receiver;
        qeScript::GetURL(L, &sender);
        // Resolved before the callback is created, so an error raised for a bad url leaves no
        // callback behind.
        qeScript::ResolveURL(L, 1, &receiver, &sender);
        uint8_t payload[24];
        uint32_t size = 0;
        if (lua_gettop(L) >= 2 && !lua_isnil(L, 2))
        {
            qeScript::ScriptCallback* callback = qeScript::CreateCallback(L, 2);
            if (!callback)
                return luaL_error(L, "particlefx.play failed to create callback");
            ParticleFxStateFunction function = OnEmitterStateChanged;
            // For a url with a fragment the script sees the component's id. For one that names
            // only a game object it sees the object's path hash.
            StateUserData data = {receiver.m_Fragment ? receiver.m_Fragment : receiver.m_Path, callback};
            // The order is fixed: handler in bytes 0 to 7, user data in bytes 8 to 23.
            // ReleaseDroppedPlayCallback relies on the same offsets.
            memcpy(payload, (const void*)&function, 8);
            memcpy(payload + 8, &data, 16);
            size = 24;
        }
        // Without a state function size stays 0, so the unset payload bytes are not sent, and
        // there is no callback for a destroy function to release.
        Post(&sender, &receiver, qeGameSystemYDF::PlayParticleFx::m_YDFDescriptor, payload, size,
             size ? ReleaseDroppedPlayCallback : 0);
        return 0;
    }

    // particlefx.stop(url, [{clear = bool}])
    static int ParticleFx_Stop(lua_State* L)
    {
        CheckScriptInstance(L);
        qeMessage::URL sender, receiver;
        qeScript::GetURL(L, &sender);
        qeScript::ResolveURL(L, 1, &receiver, &sender);
        // Zeroed, so m_ClearParticles stays false unless the options table sets it.
        qeGameSystemYDF::StopParticleFx stop = {};
        if (lua_gettop(L) >= 2)
        {
            // A second argument must be a table when given at all. Unlike in ParticleFx_Play, an
            // explicit nil raises an error.
            luaL_checktype(L, 2, LUA_TTABLE);
            lua_pushnil(L);
            while (lua_next(L, 2) != 0)
            {
                // The type is tested before lua_tostring because that call converts a number key
                // in place, which would confuse the next lua_next.
                if (lua_type(L, -2) == LUA_TSTRING && strcmp(lua_tostring(L, -2), "clear") == 0)
                {
                    stop.m_ClearParticles = lua_toboolean(L, -1);
                }
                else
                {
                    // Any key type: printed as Lua would print it.
                    lua_getglobal(L, "tostring");
                    // With tostring on top, the value is at -2 and the key at -3. A copy of the
                    // key is passed, so the original stays intact for the iteration.
                    lua_pushvalue(L, -3);
                    lua_call(L, 1, 1);
                    qeLogWarning("Unknown option to particlefx.stop() %s", lua_tostring(L, -1));
                    lua_pop(L, 1);
                }
                // Removes the value and keeps the key, which lua_next needs to find the following
                // pair.
                lua_pop(L, 1);
            }
        }
        Post(&sender, &receiver, qeGameSystemYDF::StopParticleFx::m_YDFDescriptor, &stop, sizeof(stop));
        return 0;
    }

    // particlefx.set_constant(url, emitter, name, vector4 | matrix4)
    static int ParticleFx_SetConstant(lua_State* L)
    {
        CheckScriptInstance(L);
        // Zeroed first: a vector fills only the first 4 of the 16 floats, so the other 12 stay 0
        // and m_IsMatrix4 stays false.
        qeGameSystemYDF::SetConstantParticleFx set = {};
        set.m_EmitterId = qeScript::CheckHashOrString(L, 2);
        set.m_NameHash = qeScript::CheckHashOrString(L, 3);
        // Treats the matrix fields as 16 consecutive floats starting at m_M00, which both branches
        // below write through.
        float* values = &set.m_Value.m_M00;
        if (qeScript::IsMatrix4(L, 4))
        {
            // Column by column, as matrix fields of messages are laid out.
            const qeVMath::Matrix4* m = qeScript::ToMatrix4(L, 4);
            memcpy(values, &m->m_Col[0].x, 16 * sizeof(float));
            set.m_IsMatrix4 = true;
        }
        else
        {
            // Reached for anything that is not a matrix, so CheckVector4 also rejects arguments of
            // the wrong type.
            const qeVMath::Vector4* v = qeScript::CheckVector4(L, 4);
            values[0] = v->x;
            values[1] = v->y;
            values[2] = v->z;
            values[3] = v->w;
        }
        qeMessage::URL sender, receiver;
        qeScript::GetURL(L, &sender);
        qeScript::ResolveURL(L, 1, &receiver, &sender);
        Post(&sender, &receiver, qeGameSystemYDF::SetConstantParticleFx::m_YDFDescriptor, &set, sizeof(set));
        return 0;
    }

    // particlefx.reset_constant(url, emitter, name)
    static int ParticleFx_ResetConstant(lua_State* L)
    {
        CheckScriptInstance(L);
        qeGameSystemYDF::ResetConstantParticleFx reset = {};
        reset.m_EmitterId = qeScript::CheckHashOrString(L, 2);
        reset.m_NameHash = qeScript::CheckHashOrString(L, 3);
        qeMessage::URL sender, receiver;
        qeScript::GetURL(L, &sender);
        qeScript::ResolveURL(L, 1, &receiver, &sender);
        Post(&sender, &receiver, qeGameSystemYDF::ResetConstantParticleFx::m_YDFDescriptor, &reset, sizeof(reset));
        return 0;
    }

    // The null pair marks the end for luaL_register, so new functions go above it.
    static const luaL_Reg PARTICLEFX_FUNCTIONS[] = {
        {"play", ParticleFx_Play},
        {"stop", ParticleFx_Stop},
        {"set_constant", ParticleFx_SetConstant},
        {"reset_constant", ParticleFx_ResetConstant},
        {0, 0},
    };

    void ScriptParticleFXRegister(lua_State* L)
    {
        int top = lua_gettop(L);
        luaL_register(L, "particlefx", PARTICLEFX_FUNCTIONS);
        // These give scripts names for the numbers that OnEmitterStateChanged passes as its state
        // argument.
        const struct
        {
            const char* m_Name;
            int         m_Value;
        } constants[] = {{"EMITTER_STATE_SLEEPING", qeParticle::EMITTER_STATE_SLEEPING},
                         {"EMITTER_STATE_PRESPAWN", qeParticle::EMITTER_STATE_PRESPAWN},
                         {"EMITTER_STATE_SPAWNING", qeParticle::EMITTER_STATE_SPAWNING},
                         {"EMITTER_STATE_POSTSPAWN", qeParticle::EMITTER_STATE_POSTSPAWN}};
        for (const auto& constant : constants)
        {
            lua_pushnumber(L, constant.m_Value);
            // The module table left by luaL_register is at -2 under the pushed number, so this
            // must run before the stack is restored.
            lua_setfield(L, -2, constant.m_Name);
        }
        lua_settop(L, top);
        // The handler given here must be the same function that ParticleFx_Play writes into its
        // payload. The release function goes with it, so the component side can free user data it
        // has taken over.
        SetParticleFxStateHandler(OnEmitterStateChanged, ReleaseStateUserData);
    }

    // Fails with -1 when there is no Lua state, in which case neither the module nor the state
    // handler is set up.
    static int32_t InitializeParticleFX(qeExtension::InitParams* params)
    {
        if (!params->m_L)
            return -1;
        ScriptParticleFXRegister(params->m_L);
        return 0;
    }

    // Static because its address is passed to the extension system and has to stay valid after
    // registration returns.
    static qeExtension::DescriptorStorage g_ScriptParticleFXExtension;

    void RegisterScriptParticleFXExtension()
    {
        qeExtension::AddExtensionDescriptor(&g_ScriptParticleFXExtension.m_Descriptor, sizeof(g_ScriptParticleFXExtension),
                                            "ScriptParticleFX", 0, 0, InitializeParticleFX, 0, 0, 0);
    }
}
