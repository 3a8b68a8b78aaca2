// The extension "DragonBonesExt", its instances and the Lua module "dragonbones".
#include "dragonbones/script_dragonbones.h"

#include <stdint.h>

#include <unordered_map>

#include <qesdk/extension/extension.h>
#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/log.h>

#include "dragonbones/opengl/opengl_factory.h"
#include "dragonbones/opengl/opengl_slot.h"
#include "dragonbones/runtime/animation.h"
#include "dragonbones/runtime/armature.h"
#include "dragonbones/slot_buffers.h"

namespace qeDragonBones
{
    using dragonBones::opengl::OpenGLFactory;
    using dragonBones::opengl::OpenGLSlot;

    // ------------------------------------------------------------------ instances

    // The live instances by handle. Handles count up from 1 and are never
    // handed out twice (2^47 of them fit a light userdata).
    static std::unordered_map<uintptr_t, ArmatureInstance*>& LiveInstances()
    {
        // Built on the first call, so no other static object's construction order matters.
        // FindInstance, NewInstance and DeleteInstance all go through this one map.
        static std::unordered_map<uintptr_t, ArmatureInstance*> instances;
        return instances;
    }

    // Starting at 1 leaves 0 unused, so a null light userdata matches no instance.
    static uintptr_t g_NextHandle = 1;

    // While this is null, LoadArmature builds with the factory's own buildArmature.
    static FBuildArmature g_BuildArmature = nullptr;

    // Builds the pair in the order their links need: the runtime object takes the factory in its
    // constructor, so the factory comes first and gets its pointer back afterwards. The instance
    // enters the live map last, complete. The caller ends it with DeleteInstance.
    ArmatureInstance* NewInstance()
    {
        ArmatureInstance* instance = new ArmatureInstance();
        instance->m_Handle = g_NextHandle++;
        instance->m_DragonBones = nullptr;
        instance->m_Armature = nullptr;
        instance->m_EventCallback = nullptr;
        instance->m_Loaded = 0;
        // Placeholder until LoadArmature has parsed a skeleton.
        instance->m_FrameRate = 1;
        instance->m_UpdateDepth = 0;
        instance->m_DestroyPending = false;
        instance->m_Factory = new OpenGLFactory();
        instance->m_DragonBones = new dragonBones::DragonBones(instance->m_Factory);
        instance->m_Factory->_dragonBones = instance->m_DragonBones;
        LiveInstances()[instance->m_Handle] = instance;
        return instance;
    }

    // Expects an instance already taken out of the live map and with no update running on it.
    // DeleteInstance and UpdateInstance both see to that before they call.
    static void FreeInstance(ArmatureInstance* instance)
    {
        // The runtime object first: it returns the armature, whose parts
        // point into the factory's data, before the factory frees that data.
        delete instance->m_DragonBones;
        delete instance->m_Factory;
        if (instance->m_EventCallback)
            qeScript::DestroyCallback(instance->m_EventCallback);
        delete instance;
    }

    // Retires the handle at once but frees the memory only when no update is on the stack. With
    // m_UpdateDepth at 0 the instance is gone on return; at 1 or more it is only marked, and
    // UpdateInstance frees it.
    void DeleteInstance(ArmatureInstance* instance)
    {
        // The pending test matters to C++ callers that still hold the pointer. A script cannot get
        // here twice, because its handle no longer resolves after the erase below.
        if (!instance || instance->m_DestroyPending)
            return;
        // Erased before the depth test, so even in a deferred deletion the rest of the callback
        // finds the handle dead.
        LiveInstances().erase(instance->m_Handle);
        if (instance->m_UpdateDepth == 0)
        {
            FreeInstance(instance);
            return;
        }
        // Called from an event callback: the events still queued go nowhere.
        instance->m_DestroyPending = true;
        // The instance stays allocated until the update unwinds, so the runtime may still reach
        // the factory. Both the switch and the function are cleared to keep it from calling back
        // into the script.
        instance->m_Factory->eventsEnabled = false;
        instance->m_Factory->eventFunction = nullptr;
    }

    // The instance may be freed by the time this returns, so callers must not touch the pointer
    // afterwards.
    void UpdateInstance(ArmatureInstance* instance, float dt)
    {
        // A counter rather than a flag, because an event callback may update the same instance
        // again. If the inner of two updates destroys it, the depth goes from 2 to 1 and nothing
        // is freed; the outer one brings it to 0 and frees.
        ++instance->m_UpdateDepth;
        instance->m_DragonBones->advanceTime(dt);
        --instance->m_UpdateDepth;
        if (instance->m_UpdateDepth == 0 && instance->m_DestroyPending)
            FreeInstance(instance);
    }

    // The handle is compared as a number and never dereferenced, so an arbitrary or stale light
    // userdata simply yields null.
    ArmatureInstance* FindInstance(const void* handle)
    {
        auto found = LiveInstances().find((uintptr_t)handle);
        return found != LiveInstances().end() ? found->second : nullptr;
    }

    // The builder is shared by the whole process: a replacement applies to every instance until it
    // is set again.
    void SetBuildArmatureFunction(FBuildArmature function)
    {
        g_BuildArmature = function;
    }

    // Works on private copies, so the caller's buffers are not needed after the return. The inputs
    // must not point into the instance's own vectors, which are cleared before the copying starts.
    void LoadData(ArmatureInstance* instance, const void* skeleton, size_t skeleton_size, const void* atlas, size_t atlas_size,
                  int32_t armature_index)
    {
        // The armature is disposed before the factory is cleared because its parts refer to the
        // factory's data. Setting the pointer to null also matters: LoadArmature refuses to run
        // while an armature is set.
        if (instance->m_Armature)
        {
            qeLogInfo("Cleaning up previous armature and factory data.");
            instance->m_Armature->dispose();
            instance->m_Armature = nullptr;
            instance->m_Factory->clear(true);
        }
        // Stays 0 while the copies are being replaced, so LoadArmature would not parse a
        // half-filled pair.
        instance->m_Loaded = 0;
        instance->m_SkeletonBytes.clear();
        instance->m_AtlasBytes.clear();
        instance->m_TextureBytes.clear();
        // The trailing zero lets the parsers treat the copies as text.
        const uint8_t* skeleton_bytes = (const uint8_t*)skeleton;
        const uint8_t* atlas_bytes = (const uint8_t*)atlas;
        instance->m_SkeletonBytes.assign(skeleton_bytes, skeleton_bytes + skeleton_size);
        // The zero is not counted as input: 10 bytes are stored as 11, and LoadArmature passes
        // size() - 1, which is 10 again.
        instance->m_SkeletonBytes.push_back(0);
        instance->m_AtlasBytes.assign(atlas_bytes, atlas_bytes + atlas_size);
        instance->m_AtlasBytes.push_back(0);
        // Set before the parse and kept when the parse fails. LoadArmature can then be called
        // again, for instance with another index, without a new LoadData.
        instance->m_Loaded = 1;
        LoadArmature(instance, armature_index);
    }

    // Each failure below logs, returns and leaves m_Armature null, which is how callers see that
    // the load did not succeed. The armature is stored only after it has been built.
    void LoadArmature(ArmatureInstance* instance, int32_t armature_index)
    {
        if (!instance->m_Loaded || instance->m_Armature)
            return;
        OpenGLFactory* factory = instance->m_Factory;
        // An earlier attempt may have failed halfway, for example with the atlas registered but
        // the skeleton rejected. LoadData clears the factory only when an armature existed, so
        // leftovers are removed here.
        factory->clear(true);

        dragonBones::TextureAtlasData* atlas =
            factory->parseTextureAtlasData((const char*)instance->m_AtlasBytes.data(), instance->m_AtlasBytes.size() - 1,
                                           instance->m_TextureBytes.data(), "", 1.0f);
        // On failure the skeleton is not looked at.
        if (!atlas)
        {
            qeLogError("Failed to parse texture atlas data.");
            return;
        }
        factory->addTextureAtlasData(atlas, "");

        dragonBones::DragonBonesData* data =
            factory->parseDragonBonesData((const char*)instance->m_SkeletonBytes.data(), instance->m_SkeletonBytes.size() - 1, "", 1.0f);
        if (!data)
        {
            qeLogError("Failed to parse DragonBones data.");
            return;
        }
        // The fraction is cut off, so 29.97 becomes 29. The value is stored before the armature is
        // chosen, but get_frame_rate reports it only when an armature is loaded.
        instance->m_FrameRate = (int32_t)data->frameRate;

        // The tests depend on their order: the sign is checked before the cast to size_t, and the
        // bound before the list is indexed. With two names, 0 and 1 pass, while 2 and the -1 from
        // TruncateIndex fail. An empty name counts as no armature.
        if (armature_index < 0 || (size_t)armature_index >= data->armatureNames.size() || data->armatureNames[armature_index].empty())
        {
            qeLogError("No armatures found in DragonBones data.");
            return;
        }
        const std::string& armature_name = data->armatureNames[armature_index];
        // The hook gets the factory and the same two names as the factory's own builder, and its
        // result goes through the same null test.
        dragonBones::Armature* armature = g_BuildArmature ? g_BuildArmature(factory, armature_name, data->name)
                                                          : factory->buildArmature(armature_name, "", "", data->name);
        if (!armature)
        {
            qeLogError("Failed to build armature '%s'.", armature_name.c_str());
            return;
        }
        instance->m_Armature = armature;
        // The clock is what advanceTime moves, so an armature left out of it would stand still
        // however often the script calls update.
        instance->m_DragonBones->getClock()->add(armature);
        // Drops any animation state, so the armature starts without one playing until the script
        // fades one in.
        if (armature->getAnimation())
            armature->getAnimation()->reset();
        // Armatures authored y-down stand upright in the engine's y-up space.
        dragonBones::DragonBones::yDown = false;
    }

    // ------------------------------------------------------------------ Lua helpers

    static const char* const INVALID_INSTANCE = "Invalid DragonBones instance.";

    // The instance at `index`: null for nil, a Lua error for anything that is not a live instance.
    static ArmatureInstance* ToInstance(lua_State* L, int index)
    {
        // A missing argument counts as nil. Many functions take nil as a quiet no-op, so it must
        // be told apart from a handle that is wrong or already destroyed.
        if (lua_isnoneornil(L, index))
            return nullptr;
        // The type is tested first because lua_touserdata also returns an address for full
        // userdata, which must not be looked up as a handle.
        ArmatureInstance* instance = lua_type(L, index) == LUA_TLIGHTUSERDATA ? FindInstance(lua_touserdata(L, index)) : nullptr;
        // luaL_error does not return, so a null result of this function means nil and nothing
        // else.
        if (!instance)
            luaL_error(L, "%s", INVALID_INSTANCE);
        return instance;
    }

    // The instance at `index`, nil included in the Lua error.
    static ArmatureInstance* CheckInstance(lua_State* L, int index)
    {
        // Wrong handles have already raised in ToInstance; the test below catches only nil.
        ArmatureInstance* instance = ToInstance(L, index);
        if (!instance)
            luaL_error(L, "%s", INVALID_INSTANCE);
        return instance;
    }

    // A Lua number truncated to an int32 (out of range and NaN become -1: no such armature).
    static int32_t TruncateIndex(lua_Number value)
    {
        // The test is written as a negation so that NaN, for which both comparisons are false,
        // takes this branch. The bounds lie one step outside the int32 range because the cast cuts
        // towards zero: 2147483647.5 still fits, 2.9 gives 2 and -0.5 gives 0.
        if (!(value > -2147483649.0 && value < 2147483648.0))
            return -1;
        return (int32_t)value;
    }

    // The 16 floats are read as four consecutive columns: column 0 takes m[0] to m[3], column 3
    // takes m[12] to m[15].
    static void PushMatrix(lua_State* L, const OpenGLSlot* slot)
    {
        float m[16];
        slot->getGlobalMatrix4(m);
        qeVMath::Matrix4 matrix;
        for (int column = 0; column < 4; ++column)
            matrix.m_Col[column] = qeVMath::Vector4(m[4 * column], m[4 * column + 1], m[4 * column + 2], m[4 * column + 3]);
        qeScript::PushMatrix4(L, matrix);
    }

    // ------------------------------------------------------------------ module functions

    static int DragonBones_Create(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 1);
        // The pointer's value is the serial number itself. Lua does not garbage-collect what a
        // light userdata stands for, so dropping the value frees nothing; the script has to call
        // destroy.
        lua_pushlightuserdata(L, (void*)NewInstance()->m_Handle);
        return 1;
    }

    static int DragonBones_Update(lua_State* L)
    {
        // A nil instance is only logged, but the time step is still checked, so a bad second
        // argument raises either way.
        ArmatureInstance* instance = ToInstance(L, 1);
        float dt = (float)luaL_checknumber(L, 2);
        if (instance && instance->m_DragonBones)
            UpdateInstance(instance, dt);
        else
            qeLogInfo("Cannot advance time.");
        return 0;
    }

    // More lenient than the other functions: nil, values of another type and dead handles are
    // ignored without an error. Destroying the same handle twice is therefore harmless.
    static int DragonBones_Destroy(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        if (lua_type(L, 1) == LUA_TLIGHTUSERDATA)
            DeleteInstance(FindInstance(lua_touserdata(L, 1)));
        return 0;
    }

    static int DragonBones_LoadData(lua_State* L)
    {
        // Both buffers and the index are read before the instance, so a bad buffer raises even
        // when the instance is nil.
        qeBuffer::HBuffer skeleton = qeScript::RequireBufferHandle(L, 2);
        qeBuffer::HBuffer atlas = qeScript::RequireBufferHandle(L, 3);
        // The index counts from 0, unlike Lua's own lists. Left out or nil, it picks the first
        // armature; 1 picks the second.
        int32_t armature_index = TruncateIndex(luaL_optnumber(L, 4, 0));
        ArmatureInstance* instance = ToInstance(L, 1);
        QE_LUA_STACK_CHECK(L, 0);
        if (!instance)
        {
            qeLogInfo("No instance, called create.");
            return 0;
        }
        void* skeleton_bytes = 0;
        void* atlas_bytes = 0;
        uint32_t skeleton_size = 0, atlas_size = 0;
        // Both byte ranges are fetched before LoadData is called, so a failure here leaves the
        // loaded armature as it was.
        if (qeBuffer::GetBytes(skeleton, &skeleton_bytes, &skeleton_size) != qeBuffer::RESULT_OK ||
            qeBuffer::GetBytes(atlas, &atlas_bytes, &atlas_size) != qeBuffer::RESULT_OK)
            return 0;   // RequireBufferHandle vouched for both buffers
        LoadData(instance, skeleton_bytes, skeleton_size, atlas_bytes, atlas_size, armature_index);
        return 0;
    }

    static int DragonBones_GetFrameRate(lua_State* L)
    {
        ArmatureInstance* instance = ToInstance(L, 1);
        // Returns no value at all instead of the placeholder or the rate of a load that failed.
        if (!instance || !instance->m_Armature)
            return 0;
        lua_pushinteger(L, instance->m_FrameRate);
        return 1;
    }

    // The instance of a function that needs an armature, or null (logged) when it has none.
    static ArmatureInstance* CheckArmature(lua_State* L)
    {
        // Nil and dead handles raise here, whereas a live instance without an armature gives null.
        // Callers must test for null before they touch m_Armature.
        ArmatureInstance* instance = CheckInstance(L, 1);
        if (!instance->m_Armature)
        {
            qeLogInfo("No armature loaded.");
            return nullptr;
        }
        return instance;
    }

    // Returns nothing without an armature. Otherwise the script gets a table that has
    // batch_buffer_count in any case, and batch_buffer only when a buffer was made.
    static int DragonBones_GetBatchBuffer(lua_State* L)
    {
        ArmatureInstance* instance = CheckArmature(L);
        if (!instance)
            return 0;
        QE_LUA_STACK_CHECK(L, 1);
        uint32_t count = 0;
        qeBuffer::HBuffer buffer = NewBatchBuffer(instance->m_Armature, &count);
        lua_createtable(L, 0, 2);
        if (buffer)
        {
            // The buffer is pushed with the script as its owner, so nothing here destroys it.
            qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(buffer, qeScript::BUFFER_OWNER_SCRIPT));
            lua_setfield(L, -2, "batch_buffer");
        }
        lua_pushinteger(L, count);
        lua_setfield(L, -2, "batch_buffer_count");
        return 1;
    }

    // Builds one entry per drawable slot, keyed by the slot's position in the armature and not by
    // a running count. With three slots and the second one skipped, the keys are 1 and 3, so a
    // script should walk the table with pairs: ipairs would stop after 1.
    static int DragonBones_GetBuffers(lua_State* L)
    {
        ArmatureInstance* instance = CheckArmature(L);
        if (!instance)
            return 0;
        QE_LUA_STACK_CHECK(L, 1);
        const std::vector<dragonBones::Slot*>& slots = instance->m_Armature->getSlots();
        lua_newtable(L);
        for (size_t i = 0; i < slots.size(); ++i)
        {
            // The downcast is unchecked and relies on every slot of the armature being an
            // OpenGLSlot.
            const OpenGLSlot* slot = static_cast<const OpenGLSlot*>(slots[i]);
            const char* name = slot->getName().c_str();
            if (!slot->getVisible())
            {
                qeLogInfo("onDrawFrame: Slot '%s' is not visible.", name);
                continue;
            }
            if (!slot->getDisplay())
            {
                qeLogInfo("onDrawFrame: Slot '%s' has no display object.", name);
                continue;
            }
            // Without both vertices and indices there is no triangle to emit. These skips come
            // before the buffer is made, so a skipped slot allocates nothing.
            if (slot->vertices.empty() || slot->indices.empty())
            {
                qeLogInfo("onDrawFrame: Skipping slot '%s' due to empty buffers or texture ID 0 (vertices: %zu, indices: %zu)", name,
                          slot->vertices.size(), slot->indices.size());
                continue;
            }
            uint32_t count = 0;
            qeBuffer::HBuffer buffer = NewSlotBuffer(instance->m_Armature, slot, &count);
            // The entry table is created only after this test, so a failed buffer leaves a gap in
            // the keys and no half-filled entry.
            if (!buffer)
                continue;
            lua_createtable(L, 0, 4);
            qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(buffer, qeScript::BUFFER_OWNER_SCRIPT));
            lua_setfield(L, -2, "buffer_trilist");
            PushMatrix(L, slot);
            lua_setfield(L, -2, "mtx_mvp");
            lua_pushstring(L, name);
            lua_setfield(L, -2, "name");
            lua_pushinteger(L, count);
            lua_setfield(L, -2, "trilist_count");
            // Pops the finished entry, leaving the result table on top for the next slot.
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    // ------------------------------------------------------------------ animations

    // An option of fade_in_animation's table: nil keeps the default, other non-numbers raise.
    static bool OptionNumber(lua_State* L, int table, const char* key, lua_Number* out)
    {
        // Writes to `out` only when the key is present, and the return value tells the caller
        // whether to use it. Numeric strings such as "2" pass, because lua_isnumber accepts what
        // Lua can convert.
        lua_getfield(L, table, key);
        bool present = !lua_isnil(L, -1);
        if (present)
        {
            if (lua_type(L, -1) != LUA_TNUMBER && !lua_isnumber(L, -1))
                luaL_error(L, "bad option '%s' (number expected, got %s)", key, luaL_typename(L, -1));
            *out = lua_tonumber(L, -1);
        }
        lua_pop(L, 1);
        return present;
    }

    // A Lua number truncated to an int32, clamped to its range (NaN: 0).
    static int32_t TruncateClamped(lua_Number value)
    {
        // NaN has to be sorted out first: it fails both range tests below and would reach the
        // cast, which is undefined for it.
        if (value != value)
            return 0;
        // With the limits handled, the cast sees only values that fit: 1e10 gives 2147483647, and
        // -2.7 gives -2. TruncateIndex differs on purpose of use: there, a number out of range
        // must not select anything.
        if (value <= -2147483648.0)
            return INT32_MIN;
        if (value >= 2147483647.0)
            return INT32_MAX;
        return (int32_t)value;
    }

    // Starts an animation by name, with the options read from an optional table. A nil instance or
    // a missing armature is logged before the name is checked, so in that case a bad name does not
    // raise.
    static int DragonBones_FadeInAnimation(lua_State* L)
    {
        ArmatureInstance* instance = ToInstance(L, 1);
        if (!instance || !instance->m_Armature || !instance->m_Armature->getAnimation())
        {
            qeLogInfo("FadeIn: No instance or armature.");
            return 0;
        }
        const char* name = luaL_checkstring(L, 2);
        dragonBones::Animation* animation = instance->m_Armature->getAnimation();
        // Checked first, so an unknown name ends here with its own message and the options are not
        // read.
        if (!animation->hasAnimation(name))
        {
            qeLogInfo("FadeIn: No such animation %s.", name);
            return 0;
        }
        // These defaults hold for each option left out, and for all four when the third argument
        // is not a table.
        int32_t layer = 0, play_times = 0;
        float fade_in_time = 0.0f, time_scale = 1.0f;
        if (lua_istable(L, 3))
        {
            // One variable serves all four options; a value left from the previous one does no
            // harm, because it is read only after OptionNumber returns true.
            lua_Number value = 0;
            if (OptionNumber(L, 3, "layer", &value))
                layer = TruncateClamped(value);
            if (OptionNumber(L, 3, "play_times", &value))
                play_times = TruncateClamped(value);
            if (OptionNumber(L, 3, "fade_in_time", &value))
                fade_in_time = (float)value;
            if (OptionNumber(L, 3, "time_scale", &value))
                time_scale = (float)value;
        }
        // A count of 0 makes the runtime loop without end, so after the clamp below a script's -1
        // also loops endlessly.
        QE_LUA_STACK_CHECK(L, 0);
        // A negative count would ask the runtime for the data's own.
        if (play_times < 0)
            play_times = 0;
        dragonBones::AnimationState* state = animation->fadeIn(name, fade_in_time, play_times, layer, "", 3);
        // The scale is set on the new state because fadeIn takes no such argument. It therefore
        // affects this playback alone.
        if (state)
            state->timeScale = time_scale;
        else
            qeLogInfo("Animation not found: '%s'", name);
        return 0;
    }

    // A nil instance, a missing armature and an empty list all return no value, so a script must
    // be ready for nil instead of an empty table.
    static int DragonBones_GetAnimationNames(lua_State* L)
    {
        ArmatureInstance* instance = ToInstance(L, 1);
        if (!instance || !instance->m_Armature || !instance->m_Armature->getAnimation())
            return 0;
        const std::vector<std::string>& names = instance->m_Armature->getAnimation()->getAnimationNames();
        if (names.empty())
            return 0;
        QE_LUA_STACK_CHECK(L, 1);
        lua_createtable(L, (int)names.size(), 0);
        for (size_t i = 0; i < names.size(); ++i)
        {
            // Pushed by length, so a name goes to Lua whole; the list starts at 1.
            lua_pushlstring(L, names[i].data(), names[i].size());
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    static int DragonBones_StopAnimation(lua_State* L)
    {
        // The name is checked before the instance, so a missing name raises even when the instance
        // is nil, unlike in fade_in_animation.
        const char* name = luaL_checkstring(L, 2);
        ArmatureInstance* instance = ToInstance(L, 1);
        if (!instance || !instance->m_Armature || !instance->m_Armature->getAnimation())
            return 0;
        qeLogInfo("Stopping animation: '%s'.", name);
        instance->m_Armature->getAnimation()->stop(name);
        return 0;
    }

    // ------------------------------------------------------------------ bones

    // Reads (instance, name, then `count` numbers into `values`), every
    // argument before anything happens so bad ones raise; the instance, or
    // null when it has no armature.
    static ArmatureInstance* ReadNamedArguments(lua_State* L, int count, const char** name, float* values)
    {
        // The name points into the string on the Lua stack and holds only while that argument
        // stays there. `values` needs room for `count` floats and may be null when the count is 0.
        ArmatureInstance* instance = CheckArmature(L);
        *name = luaL_checkstring(L, 2);
        // The numbers begin at argument 3: a count of 2 reads arguments 3 and 4, and a missing one
        // raises.
        for (int i = 0; i < count; ++i)
            values[i] = (float)luaL_checknumber(L, 3 + i);
        return instance;
    }

    // The named bone after reading the arguments, or null.
    static dragonBones::Bone* ReadBoneArguments(lua_State* L, int count, float* values)
    {
        // Null has two causes here: no armature, which has been logged, or a bone name that was
        // not found, which passes silently. The callers treat both as nothing to do.
        const char* name = 0;
        ArmatureInstance* instance = ReadNamedArguments(L, count, &name, values);
        return instance ? instance->m_Armature->getBone(name) : nullptr;
    }

    // The runtime does not notice writes to the offset's fields, so the bone is invalidated to
    // have its transform computed again on a later update. The setters pass mode 1 and reset_bone
    // passes 0.
    static void SetBoneOffset(dragonBones::Bone* bone, int offset_mode)
    {
        bone->offsetMode = offset_mode;
        bone->invalidUpdate();
    }

    static int DragonBones_SetBonePosition(lua_State* L)
    {
        float v[2];
        if (dragonBones::Bone* bone = ReadBoneArguments(L, 2, v))
        {
            // Replaces the previous position and does not add to it: setting x to 10 twice leaves
            // 10. The rotation and scale of the offset are kept.
            bone->offset.x = v[0];
            bone->offset.y = v[1];
            SetBoneOffset(bone, 1);
        }
        return 0;
    }

    static int DragonBones_SetBoneRotation(lua_State* L)
    {
        float v[1];
        if (dragonBones::Bone* bone = ReadBoneArguments(L, 1, v))
        {
            // Handed on without conversion, so the script must use the runtime's own unit for
            // rotation.
            bone->offset.rotation = v[0];
            SetBoneOffset(bone, 1);
        }
        return 0;
    }

    static int DragonBones_SetBoneScale(lua_State* L)
    {
        float v[2];
        if (dragonBones::Bone* bone = ReadBoneArguments(L, 2, v))
        {
            // Stored as given; zero and negative factors are not filtered out.
            bone->offset.scaleX = v[0];
            bone->offset.scaleY = v[1];
            SetBoneOffset(bone, 1);
        }
        return 0;
    }

    // Takes only the instance and the name, so no array of values is needed.
    static int DragonBones_ResetBone(lua_State* L)
    {
        // The values stay: a later offset call brings them back.
        if (dragonBones::Bone* bone = ReadBoneArguments(L, 0, nullptr))
            SetBoneOffset(bone, 0);
        return 0;
    }

    // ------------------------------------------------------------------ slots

    static int DragonBones_GetNoSlots(lua_State* L)
    {
        // Counts hidden and empty slots too, so it can exceed the number of entries in
        // get_buffers; it is the highest key that table can have.
        ArmatureInstance* instance = CheckArmature(L);
        if (!instance)
            return 0;
        lua_pushinteger(L, (lua_Integer)instance->m_Armature->getSlots().size());
        return 1;
    }

    static int DragonBones_SetSlotVisibility(lua_State* L)
    {
        // The name is read before the null test below, so a bad name raises even when no armature
        // is loaded.
        ArmatureInstance* instance = CheckArmature(L);
        const char* name = luaL_checkstring(L, 2);
        // Follows Lua's truth rules: a missing argument or nil hides the slot, while 0 shows it.
        bool visible = lua_toboolean(L, 3) != 0;
        if (!instance)
            return 0;
        dragonBones::Slot* slot = instance->m_Armature->getSlot(name);
        if (!slot)
        {
            qeLogInfo("No such slot %s", name);
            return 0;
        }
        slot->setVisible(visible);
        // Both flags are raised by hand so that the next armature update refreshes the slot even
        // if no animation touches it.
        slot->_displayDirty = true;
        slot->_transformDirty = true;
        return 0;
    }

    static int DragonBones_SetSlotDisplayIndex(lua_State* L)
    {
        ArmatureInstance* instance = CheckArmature(L);
        const char* name = luaL_checkstring(L, 2);
        // A fraction is cut off, so 1.9 selects 1, and negative numbers are passed on as they are.
        int32_t index = TruncateClamped(luaL_checknumber(L, 3));
        dragonBones::Slot* slot = instance ? instance->m_Armature->getSlot(name) : nullptr;
        // A missing slot is ignored without a message, unlike in set_slot_visibility.
        if (slot)
        {
            slot->setDisplayIndex(index);
            // Only states named or grouped "none" may switch it from now on.
            slot->displayController = "none";
        }
        return 0;
    }

    static int DragonBones_SetSlotScale(lua_State* L)
    {
        const char* name = 0;
        float v[2];
        ArmatureInstance* instance = ReadNamedArguments(L, 2, &name, v);
        dragonBones::Slot* slot = instance ? instance->m_Armature->getSlot(name) : nullptr;
        if (slot)
        {
            // The factors replace the earlier ones, so scaling by 2 twice still gives 2. The rest
            // of the slot's offset is left alone.
            slot->offset.scaleX = v[0];
            slot->offset.scaleY = v[1];
            slot->_displayDirty = true;
            slot->_transformDirty = true;
        }
        return 0;
    }

    // Answers with the first match in the order of getSlots, so where slots overlap the later ones
    // are not reported. Without an armature it returns no value; with one and no hit it returns an
    // explicit nil.
    static int DragonBones_GetSlotInPoint(lua_State* L)
    {
        ArmatureInstance* instance = ToInstance(L, 1);
        if (!instance || !instance->m_Armature)
            return 0;
        float x = (float)luaL_checknumber(L, 2);
        float y = (float)luaL_checknumber(L, 3);
        for (const dragonBones::Slot* slot : instance->m_Armature->getSlots())
        {
            // The point is passed on unchanged, so the script has to convert it to the slot test's
            // coordinate space beforehand.
            if (slot->containsPoint(x, y))
            {
                lua_pushlstring(L, slot->getName().data(), slot->getName().size());
                return 1;
            }
        }
        lua_pushnil(L);
        return 1;
    }

    // ------------------------------------------------------------------ flips

    static int SetFlip(lua_State* L, bool vertical)
    {
        // Shared body of set_flip_x and set_flip_y. The flag is an absolute state and not a
        // toggle: true twice stays flipped, and a missing argument turns the flip off.
        ArmatureInstance* instance = ToInstance(L, 1);
        if (!instance || !instance->m_Armature)
            return 0;
        bool flag = lua_toboolean(L, 2) != 0;
        if (vertical)
            instance->m_Armature->setFlipY(flag);
        else
            instance->m_Armature->setFlipX(flag);
        // Has the bones computed again with the new flip, also when no animation is moving them.
        instance->m_Armature->invalidUpdate("", false);
        return 0;
    }

    static int DragonBones_SetFlipX(lua_State* L)
    {
        return SetFlip(L, false);
    }

    static int DragonBones_SetFlipY(lua_State* L)
    {
        return SetFlip(L, true);
    }

    // ------------------------------------------------------------------ events

    // Pushes the event table {type, name, frame[, ints, floats, strings]}.
    static void PushEventTable(lua_State* L, void* user_data)
    {
        // The event is only borrowed for the call. Lua copies the strings and numbers, so a script
        // may keep the table after the runtime is done with the event.
        const dragonBones::EventObject* event = (const dragonBones::EventObject*)user_data;
        lua_createtable(L, 0, 6);
        lua_pushlstring(L, event->type.data(), event->type.size());
        lua_setfield(L, -2, "type");
        lua_pushlstring(L, event->name.data(), event->name.size());
        lua_setfield(L, -2, "name");
        // The field holds the event's time value as the runtime gives it, which may have a
        // fraction.
        lua_pushnumber(L, event->time);
        lua_setfield(L, -2, "frame");
        // Without user data the three lists are absent, not empty, so a script must test for nil
        // before it indexes them.
        if (!event->hasUserData)
            return;
        lua_createtable(L, (int)event->ints.size(), 0);
        for (size_t i = 0; i < event->ints.size(); ++i)
        {
            lua_pushnumber(L, event->ints[i]);
            lua_rawseti(L, -2, (int)i + 1);
        }
        lua_setfield(L, -2, "ints");
        lua_createtable(L, (int)event->floats.size(), 0);
        for (size_t i = 0; i < event->floats.size(); ++i)
        {
            lua_pushnumber(L, event->floats[i]);
            lua_rawseti(L, -2, (int)i + 1);
        }
        lua_setfield(L, -2, "floats");
        lua_createtable(L, (int)event->strings.size(), 0);
        for (size_t i = 0; i < event->strings.size(); ++i)
        {
            lua_pushlstring(L, event->strings[i].data(), event->strings[i].size());
            lua_rawseti(L, -2, (int)i + 1);
        }
        lua_setfield(L, -2, "strings");
    }

    static void DispatchEvent(ArmatureInstance* instance, dragonBones::EventObject* event)
    {
        // Looked up anew for every event, so when a callback installs another one, later events of
        // the same update go to the new one.
        qeScript::ScriptCallback* callback = instance->m_EventCallback;
        if (!callback || !qeScript::IsCallbackValid(callback))
        {
            qeLogInfo("Error cannot create callback.");
            return;
        }
        // Safe against the callback replacing itself or destroying the
        // instance: the record outlives the call, the instance the update.
        qeScript::InvokeCallback(callback, PushEventTable, event);
    }

    // An instance has one callback: adding another replaces it. Nil, dead handles and anything but
    // a function raise before a change is made.
    int addEventListener(lua_State* L)
    {
        ArmatureInstance* instance = CheckInstance(L, 1);
        luaL_checktype(L, 2, LUA_TFUNCTION);
        // Created before the old one is destroyed, so if this fails the existing callback stays in
        // place.
        qeScript::ScriptCallback* callback = qeScript::CreateCallback(L, 2);
        if (!callback)
            return 0;
        if (instance->m_EventCallback)
            qeScript::DestroyCallback(instance->m_EventCallback);
        instance->m_EventCallback = callback;
        // Also undoes an earlier disable_event_callback, so adding a callback turns events on
        // again.
        instance->m_Factory->eventsEnabled = true;
        // Captures the bare instance pointer, which holds because the factory that owns this
        // function is deleted before the instance. The string argument is unused, since the event
        // carries its own type.
        instance->m_Factory->eventFunction = [instance](const std::string&, dragonBones::EventObject* event) {
            DispatchEvent(instance, event);
        };
        return 0;
    }

    static int DragonBones_DisableEventCallback(lua_State* L)
    {
        ArmatureInstance* instance = ToInstance(L, 1);
        if (!instance)
        {
            qeLogInfo("No instance.");
            return 0;
        }
        // The second argument is the new state: true lets events through, while false, nil or
        // nothing stops them. The callback itself is kept, so passing true later resumes it
        // without adding it again.
        instance->m_Factory->eventsEnabled = lua_toboolean(L, 2) != 0;
        return 0;
    }

    // ------------------------------------------------------------------ skins

    static int DragonBones_ReplaceSkin(lua_State* L)
    {
        // Dresses the loaded armature in the default skin of another armature, named by the second
        // argument. The script gets one boolean, which stays false for a nil instance, a missing
        // armature, an unknown name or a source without a default skin.
        ArmatureInstance* instance = ToInstance(L, 1);
        const char* name = luaL_checkstring(L, 2);
        bool replaced = false;
        if (instance && instance->m_Armature)
        {
            // Built only to reach its armature data. It is not added to the clock, so it does not
            // animate, and the loaded armature stays in m_Armature.
            dragonBones::Armature* source = instance->m_Factory->buildArmature(name, "", "", "");
            if (!source)
            {
                qeLogInfo("Cannot build armature: %s", name);
            }
            else
            {
                const dragonBones::ArmatureData* data = source->getArmatureData();
                // The runtime replaces skins only from a default skin.
                if (data && data->defaultSkin)
                    replaced = instance->m_Factory->replaceSkin(instance->m_Armature, data->defaultSkin, false, nullptr);
                else
                    qeLogInfo("Cannot replace skin: %s", name);
                // Disposed after the replacement, since `data` was obtained through it, and on the
                // path without a default skin as well.
                source->dispose();
            }
        }
        lua_pushboolean(L, replaced);
        return 1;
    }

    // The module's functions in their fixed order (the misspelt name is the one scripts use).
    static const luaL_Reg MODULE_FUNCTIONS[] = {
        {"create", DragonBones_Create},
        {"update", DragonBones_Update},
        {"destroy", DragonBones_Destroy},
        {"load_data", DragonBones_LoadData},
        {"get_frame_rate", DragonBones_GetFrameRate},
        {"fade_in_animation", DragonBones_FadeInAnimation},
        {"get_anination_names", DragonBones_GetAnimationNames},
        {"stop_animation", DragonBones_StopAnimation},
        {"set_bone_position", DragonBones_SetBonePosition},
        {"set_bone_rotation", DragonBones_SetBoneRotation},
        {"set_bone_scale", DragonBones_SetBoneScale},
        {"reset_bone", DragonBones_ResetBone},
        {"get_batch_buffer", DragonBones_GetBatchBuffer},
        {"get_buffers", DragonBones_GetBuffers},
        {"get_no_slots", DragonBones_GetNoSlots},
        {"set_slot_visibility", DragonBones_SetSlotVisibility},
        {"set_slot_display_index", DragonBones_SetSlotDisplayIndex},
        {"set_slot_scale", DragonBones_SetSlotScale},
        {"get_slot_in_point", DragonBones_GetSlotInPoint},
        {"set_flip_x", DragonBones_SetFlipX},
        {"set_flip_y", DragonBones_SetFlipY},
        {"add_event_callback", addEventListener},
        {"disable_event_callback", DragonBones_DisableEventCallback},
        {"replace_skin", DragonBones_ReplaceSkin},
        {0, 0},
    };

    // Leaves the module table on the stack, and the caller has to pop it.
    void RegisterDragonBonesModule(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 1);
        luaL_register(L, "dragonbones", MODULE_FUNCTIONS);
    }

    // ------------------------------------------------------------------ extension

    static int32_t AppInitializeDragonBones(qeExtension::AppInitParams*)
    {
        return 0;
    }

    static int32_t AppFinalizeDragonBones(qeExtension::AppInitParams*)
    {
        return 0;
    }

    static int32_t InitializeDragonBones(qeExtension::InitParams* params)
    {
        // Without a Lua state there is nothing to register into, so the extension reports failure.
        if (!params->m_L)
            return -1;
        RegisterDragonBonesModule(params->m_L);
        // Removes the table that RegisterDragonBonesModule left, so the stack ends as it began.
        lua_pop(params->m_L, 1);
        qeLogInfo("Registered DragonBones extension\n");
        return 0;
    }

    static int32_t FinalizeDragonBones(qeExtension::InitParams*)
    {
        return 0;
    }

    static int32_t UpdateDragonBones(qeExtension::InitParams*)
    {
        // Nothing moves per frame here: a script advances each instance itself through update,
        // with a time step of its choice.
        return 0;
    }

    // Static, so the descriptor's address stays valid after RegisterDragonBonesExtension returns.
    static qeExtension::DescriptorStorage g_DragonBonesExtension;

    void RegisterDragonBonesExtension()
    {
        // The size passed is that of the whole storage object, while the pointer is to the
        // descriptor inside it.
        qeExtension::AddExtensionDescriptor(&g_DragonBonesExtension.m_Descriptor, sizeof(g_DragonBonesExtension), "DragonBonesExt",
                                            AppInitializeDragonBones, AppFinalizeDragonBones, InitializeDragonBones,
                                            FinalizeDragonBones, UpdateDragonBones, 0);
    }
}
