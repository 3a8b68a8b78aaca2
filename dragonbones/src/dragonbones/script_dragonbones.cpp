// The extension "DragonBonesExt", its instances and the Lua module "dragonbones".
#include "dragonbones/script_dragonbones.h"

#include <set>

#include <qesdk/extension/extension.h>
#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/buffer.h>
#include <qesdk/ylib/log.h>

#include "dragonbones/opengl/opengl_factory.h"
#include "dragonbones/opengl/opengl_slot.h"
#include "dragonbones/runtime/armature.h"
#include "dragonbones/slot_buffers.h"

namespace qeDragonBones
{
    using dragonBones::opengl::OpenGLFactory;
    using dragonBones::opengl::OpenGLSlot;

    // ------------------------------------------------------------------ instances

    // Lua holds raw addresses: every call checks them against this set.
    static std::set<const void*>& LiveInstances()
    {
        static std::set<const void*> instances;
        return instances;
    }

    static FBuildArmature g_BuildArmature = nullptr;

    ArmatureInstance* NewInstance()
    {
        ArmatureInstance* instance = new ArmatureInstance();
        instance->m_DragonBones = nullptr;
        instance->m_Armature = nullptr;
        instance->m_EventCallback = nullptr;
        instance->m_Loaded = 0;
        instance->m_FrameRate = 1;
        instance->m_Factory = new OpenGLFactory();
        instance->m_DragonBones = new dragonBones::DragonBones(instance->m_Factory);
        instance->m_Factory->_dragonBones = instance->m_DragonBones;
        LiveInstances().insert(instance);
        return instance;
    }

    void DeleteInstance(ArmatureInstance* instance)
    {
        if (!IsLiveInstance(instance))
            return;
        LiveInstances().erase(instance);
        // The runtime object first: it returns the armature, whose parts
        // point into the factory's data, before the factory frees that data.
        delete instance->m_DragonBones;
        delete instance->m_Factory;
        if (instance->m_EventCallback)
            qeScript::DestroyCallback(instance->m_EventCallback);
        delete instance;
    }

    bool IsLiveInstance(const void* pointer)
    {
        return pointer && LiveInstances().count(pointer) != 0;
    }

    void SetBuildArmatureFunction(FBuildArmature function)
    {
        g_BuildArmature = function;
    }

    void LoadData(ArmatureInstance* instance, const void* skeleton, size_t skeleton_size, const void* atlas, size_t atlas_size,
                  int32_t armature_index)
    {
        if (instance->m_Armature)
        {
            qeLogInfo("Cleaning up previous armature and factory data.");
            instance->m_Armature->dispose();
            instance->m_Armature = nullptr;
            instance->m_Factory->clear(true);
        }
        instance->m_Loaded = 0;
        instance->m_SkeletonBytes.clear();
        instance->m_AtlasBytes.clear();
        instance->m_TextureBytes.clear();
        // The trailing zero lets the parsers treat the copies as text.
        const uint8_t* skeleton_bytes = (const uint8_t*)skeleton;
        const uint8_t* atlas_bytes = (const uint8_t*)atlas;
        instance->m_SkeletonBytes.assign(skeleton_bytes, skeleton_bytes + skeleton_size);
        instance->m_SkeletonBytes.push_back(0);
        instance->m_AtlasBytes.assign(atlas_bytes, atlas_bytes + atlas_size);
        instance->m_AtlasBytes.push_back(0);
        instance->m_Loaded = 1;
        LoadArmature(instance, armature_index);
    }

    void LoadArmature(ArmatureInstance* instance, int32_t armature_index)
    {
        if (!instance->m_Loaded || instance->m_Armature)
            return;
        OpenGLFactory* factory = instance->m_Factory;
        factory->clear(true);

        dragonBones::TextureAtlasData* atlas =
            factory->parseTextureAtlasData((const char*)instance->m_AtlasBytes.data(), instance->m_AtlasBytes.size() - 1,
                                           instance->m_TextureBytes.data(), "", 1.0f);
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
        instance->m_FrameRate = (int32_t)data->frameRate;

        if (armature_index < 0 || (size_t)armature_index >= data->armatureNames.size() || data->armatureNames[armature_index].empty())
        {
            qeLogError("No armatures found in DragonBones data.");
            return;
        }
        const std::string& armature_name = data->armatureNames[armature_index];
        dragonBones::Armature* armature = g_BuildArmature ? g_BuildArmature(factory, armature_name, data->name)
                                                          : factory->buildArmature(armature_name, "", "", data->name);
        if (!armature)
        {
            qeLogError("Failed to build armature '%s'.", armature_name.c_str());
            return;
        }
        instance->m_Armature = armature;
        instance->m_DragonBones->getClock()->add(armature);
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
        if (lua_isnoneornil(L, index))
            return nullptr;
        void* pointer = lua_type(L, index) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, index) : nullptr;
        if (!IsLiveInstance(pointer))
            luaL_error(L, "%s", INVALID_INSTANCE);
        return (ArmatureInstance*)pointer;
    }

    // The instance at `index`, nil included in the Lua error.
    static ArmatureInstance* CheckInstance(lua_State* L, int index)
    {
        ArmatureInstance* instance = ToInstance(L, index);
        if (!instance)
            luaL_error(L, "%s", INVALID_INSTANCE);
        return instance;
    }

    // A Lua number truncated to an int32 (out of range and NaN become -1: no such armature).
    static int32_t TruncateIndex(lua_Number value)
    {
        if (!(value > -2147483649.0 && value < 2147483648.0))
            return -1;
        return (int32_t)value;
    }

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
        lua_pushlightuserdata(L, NewInstance());
        return 1;
    }

    static int DragonBones_Update(lua_State* L)
    {
        ArmatureInstance* instance = ToInstance(L, 1);
        float dt = (float)luaL_checknumber(L, 2);
        if (instance && instance->m_DragonBones)
            instance->m_DragonBones->advanceTime(dt);
        else
            qeLogInfo("Cannot advance time.");
        return 0;
    }

    static int DragonBones_Destroy(lua_State* L)
    {
        QE_LUA_STACK_CHECK(L, 0);
        if (lua_type(L, 1) == LUA_TLIGHTUSERDATA)
            DeleteInstance((ArmatureInstance*)lua_touserdata(L, 1));
        return 0;
    }

    static int DragonBones_LoadData(lua_State* L)
    {
        qeBuffer::HBuffer skeleton = qeScript::RequireBufferHandle(L, 2);
        qeBuffer::HBuffer atlas = qeScript::RequireBufferHandle(L, 3);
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
        if (qeBuffer::GetBytes(skeleton, &skeleton_bytes, &skeleton_size) != qeBuffer::RESULT_OK ||
            qeBuffer::GetBytes(atlas, &atlas_bytes, &atlas_size) != qeBuffer::RESULT_OK)
            return 0;   // RequireBufferHandle vouched for both buffers
        LoadData(instance, skeleton_bytes, skeleton_size, atlas_bytes, atlas_size, armature_index);
        return 0;
    }

    static int DragonBones_GetFrameRate(lua_State* L)
    {
        ArmatureInstance* instance = ToInstance(L, 1);
        if (!instance || !instance->m_Armature)
            return 0;
        lua_pushinteger(L, instance->m_FrameRate);
        return 1;
    }

    // The instance of a function that needs an armature, or null (logged) when it has none.
    static ArmatureInstance* CheckArmature(lua_State* L)
    {
        ArmatureInstance* instance = CheckInstance(L, 1);
        if (!instance->m_Armature)
        {
            qeLogInfo("No armature loaded.");
            return nullptr;
        }
        return instance;
    }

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
            qeScript::PushLuaBuffer(L, qeScript::LuaHBuffer(buffer, qeScript::BUFFER_OWNER_SCRIPT));
            lua_setfield(L, -2, "batch_buffer");
        }
        lua_pushinteger(L, count);
        lua_setfield(L, -2, "batch_buffer_count");
        return 1;
    }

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
            if (slot->vertices.empty() || slot->indices.empty())
            {
                qeLogInfo("onDrawFrame: Skipping slot '%s' due to empty buffers or texture ID 0 (vertices: %zu, indices: %zu)", name,
                          slot->vertices.size(), slot->indices.size());
                continue;
            }
            uint32_t count = 0;
            qeBuffer::HBuffer buffer = NewSlotBuffer(instance->m_Armature, slot, &count);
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
            lua_rawseti(L, -2, (int)i + 1);
        }
        return 1;
    }

    // The module's functions in their fixed order; the animation, bone,
    // slot, flip, event and skin functions join at their places.
    static const luaL_Reg MODULE_FUNCTIONS[] = {
        {"create", DragonBones_Create},
        {"update", DragonBones_Update},
        {"destroy", DragonBones_Destroy},
        {"load_data", DragonBones_LoadData},
        {"get_frame_rate", DragonBones_GetFrameRate},
        // fade_in_animation, get_anination_names, stop_animation, set_bone_position,
        // set_bone_rotation, set_bone_scale, reset_bone
        {"get_batch_buffer", DragonBones_GetBatchBuffer},
        {"get_buffers", DragonBones_GetBuffers},
        // get_no_slots, set_slot_visibility, set_slot_display_index, set_slot_scale,
        // get_slot_in_point, set_flip_x, set_flip_y, add_event_callback,
        // disable_event_callback, replace_skin
        {0, 0},
    };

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
        if (!params->m_L)
            return -1;
        RegisterDragonBonesModule(params->m_L);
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
        return 0;
    }

    static qeExtension::DescriptorStorage g_DragonBonesExtension;

    void RegisterDragonBonesExtension()
    {
        qeExtension::AddExtensionDescriptor(&g_DragonBonesExtension.m_Descriptor, sizeof(g_DragonBonesExtension), "DragonBonesExt",
                                            AppInitializeDragonBones, AppFinalizeDragonBones, InitializeDragonBones,
                                            FinalizeDragonBones, UpdateDragonBones, 0);
    }
}
