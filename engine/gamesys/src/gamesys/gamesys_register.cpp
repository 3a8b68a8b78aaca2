// The fixed lists of game-system resource types, component types and Lua
// modules that engine initialisation registers, and the window hooks.
#include <qesdk/gamesys/gamesys_register.h>

#include <string.h>

#include <qesdk/gameobject/component.h>
#include <qesdk/gamesys/buffer.h>
#include <qesdk/gamesys/collision_object.h>
#include <qesdk/gamesys/camera.h>
#include <qesdk/gamesys/collection_factory.h>
#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/gamesys/compute.h>
#include <qesdk/gamesys/display_profiles.h>
#include <qesdk/gamesys/factory.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/mesh.h>
#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/gamesys/render_prototype.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/gamesys/script_buffer.h>
#include <qesdk/gamesys/script_load_buffer.h>
#include <qesdk/gamesys/script_resource.h>
#include <qesdk/gamesys/script_sound.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/gamesys/sprite.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/physics/physics.h>
#include <qesdk/physics/physics_res_standin.h>
#include <qesdk/rig/rig.h>
#include <qesdk/ylib/log.h>

#include "components/comp_sprite_private.h"

// The Lua headers declare C functions, so they need C linkage to match the library's symbols.
extern "C"
{
#include <lua.h>
}

namespace qeGameSystem
{
    // ------------------------------------------------------------------ resource types

    enum TypeContext
    {
        // The values index the contexts array in RegisterResourceTypes, so the order here and the
        // order there must change together.
        CONTEXT_NONE,
        CONTEXT_GRAPHICS,
        CONTEXT_RENDER,
        CONTEXT_INPUT,
        CONTEXT_PHYSICS,
        CONTEXT_MODEL,
    };

    // One resource type: its extension, the context its callbacks are registered with, and the
    // callbacks themselves. A new type needs one more row in RESOURCE_TYPES, and a new enumerator
    // only if no existing context suits it.
    struct ResourceTypeRow
    {
        const char*                     m_Extension;
        TypeContext                     m_Context;
        // Zero in the rows of types that have no preload step, such as "convexshapec" and
        // "camerac".
        qeResource::FResourcePreload    m_Preload;
        qeResource::FResourceCreate     m_Create;
        // Zero in every row but "texturec", the one type here with a post-create step.
        qeResource::FResourcePostCreate m_PostCreate;
        qeResource::FResourceDestroy    m_Destroy;
        qeResource::FResourceRecreate   m_Recreate;
    };

    // In registration order.
    static const ResourceTypeRow RESOURCE_TYPES[] = {
        {"convexshapec", CONTEXT_PHYSICS, 0, ResConvexShapeCreate, 0, ResConvexShapeDestroy, ResConvexShapeRecreate},                   //  1
        {"collisionobjectc", CONTEXT_PHYSICS, 0, ResCollisionObjectCreate, 0, ResCollisionObjectDestroy, ResCollisionObjectRecreate},   //  2
        {"collectionproxyc", CONTEXT_NONE, 0, ResCollectionProxyCreate, 0, ResCollectionProxyDestroy, ResCollectionProxyRecreate},      //  3
        {"texturec", CONTEXT_GRAPHICS, ResTexturePreload, ResTextureCreate, ResTexturePostCreate, ResTextureDestroy, ResTextureRecreate}, // 4
        {"spc", CONTEXT_GRAPHICS, ResShaderProgramPreload, ResShaderProgramCreate, 0, ResShaderProgramDestroy, ResShaderProgramRecreate}, // 5
        {"bufferc", CONTEXT_GRAPHICS, ResBufferPreload, ResBufferCreate, 0, ResBufferDestroy, ResBufferRecreate},                       //  6
        {"meshc", CONTEXT_GRAPHICS, ResMeshPreload, ResMeshCreate, 0, ResMeshDestroy, ResMeshRecreate},                                 //  7
        {"modelc", CONTEXT_MODEL, ResRigStandInPreload, ResRigStandInCreate, 0, ResRigStandInDestroy, ResRigStandInRecreate},           //  8
        {"materialc", CONTEXT_RENDER, ResMaterialPreload, ResMaterialCreate, 0, ResMaterialDestroy, ResMaterialRecreate},               //  9
        {"computec", CONTEXT_RENDER, ResComputeProgramPreload, ResComputeProgramCreate, 0, ResComputeProgramDestroy,
         ResComputeProgramRecreate},                                                                                                    // 10
        {"glyph_bankc", CONTEXT_NONE, ResGlyphBankPreload, ResGlyphBankCreate, 0, ResGlyphBankDestroy, ResGlyphBankRecreate},           // 11
        {"soundc", CONTEXT_NONE, ResSoundPreload, ResSoundCreate, 0, ResSoundDestroy, ResSoundRecreate},                                // 12
        {"camerac", CONTEXT_NONE, 0, ResCameraCreate, 0, ResCameraDestroy, ResCameraRecreate},                                          // 13
        {"input_bindingc", CONTEXT_INPUT, 0, qeInput::ResInputBindingCreate, 0, qeInput::ResInputBindingDestroy,
         qeInput::ResInputBindingRecreate},                                                                                             // 14
        {"gamepadsc", CONTEXT_NONE, 0, qeInput::ResGamepadMapCreate, 0, qeInput::ResGamepadMapDestroy, qeInput::ResGamepadMapRecreate}, // 15
        {"factoryc", CONTEXT_NONE, ResFactoryPreload, ResFactoryCreate, 0, ResFactoryDestroy, ResFactoryRecreate},                      // 16
        {"collectionfactoryc", CONTEXT_NONE, ResCollectionFactoryPreload, ResCollectionFactoryCreate, 0, ResCollectionFactoryDestroy,
         ResCollectionFactoryRecreate},                                                                                                 // 17
        {"labelc", CONTEXT_NONE, ResLabelPreload, ResLabelCreate, 0, ResLabelDestroy, ResLabelRecreate},                                // 18
        {"render_scriptc", CONTEXT_RENDER, 0, ResRenderScriptCreate, 0, ResRenderScriptDestroy, ResRenderScriptRecreate},               // 19
        {"render_targetc", CONTEXT_RENDER, ResRenderTargetPreload, ResRenderTargetCreate, 0, ResRenderTargetDestroy,
         ResRenderTargetRecreate},                                                                                                      // 20
        {"renderc", CONTEXT_RENDER, 0, ResRenderPrototypeCreate, 0, ResRenderPrototypeDestroy, ResRenderPrototypeRecreate},             // 21
        {"spritec", CONTEXT_NONE, SpriteResourcePreload, SpriteResourceCreate, 0, SpriteResourceDestroy, SpriteResourceRecreate},       // 22
        {"texturesetc", CONTEXT_PHYSICS, ResTextureSetPreload, ResTextureSetCreate, 0, ResTextureSetDestroy, ResTextureSetRecreate},    // 23
        {"meshsetc", CONTEXT_NONE, ResMeshSetPreload, ResMeshSetCreate, 0, ResMeshSetDestroy, ResMeshSetRecreate},                      // 24
        {"skeletonc", CONTEXT_NONE, ResSkeletonPreload, ResSkeletonCreate, 0, ResSkeletonDestroy, ResSkeletonRecreate},                 // 25
        {"rigscenec", CONTEXT_NONE, ResRigScenePreload, ResRigSceneCreate, 0, ResRigSceneDestroy, ResRigSceneRecreate},                 // 26
        {"display_profilesc", CONTEXT_RENDER, 0, ResDisplayProfilesCreate, 0, ResDisplayProfilesDestroy, ResDisplayProfilesRecreate},   // 27
    };

    // Registers the rows in table order and stops at the first failure. Types added before the
    // failing one stay registered, so the caller should treat an error as a failed start-up and
    // not call this again on the same factory.
    qeResource::Result RegisterResourceTypes(qeResource::HFactory factory, qeRender::HRenderContext render_context,
                                             qeInput::HContext input_context, PhysicsContext* physics_context,
                                             ModelContext* model_context)
    {
        // Indexed by TypeContext. For example, "texturec" has CONTEXT_GRAPHICS, which is 1, and so
        // gets the graphics context, while "materialc" has CONTEXT_RENDER, which is 2, and gets
        // the render context. The graphics context is taken from the render context, so it is null
        // when that one is null.
        void* contexts[] = {0, render_context ? (void*)qeRender::GetGraphicsContext(render_context) : 0, render_context, input_context,
                            physics_context, model_context};
        for (const ResourceTypeRow& row : RESOURCE_TYPES)
        {
            qeResource::Result result = qeResource::AddType(factory, row.m_Extension, contexts[row.m_Context], row.m_Preload, row.m_Create,
                                                            row.m_PostCreate, row.m_Destroy, row.m_Recreate);
            if (result != qeResource::RESULT_OK)
            {
                // The extension is logged because the returned result alone does not tell which
                // row failed.
                qeLogFatal("Unable to register resource type: %s (%s)", row.m_Extension, qeResource::ResultToString(result));
                return result;
            }
        }
        return qeResource::RESULT_OK;
    }

    // ------------------------------------------------------------------ component types

    enum ComponentContext
    {
        // The values index the contexts array in RegisterComponentTypes. An enumerator inserted in
        // the middle shifts the ones after it, so the array needs its new entry at the same
        // position.
        COMPONENT_COLLECTION_PROXY,
        COMPONENT_PHYSICS,
        COMPONENT_RENDER,
        COMPONENT_MODEL,
        COMPONENT_FACTORY,
        COMPONENT_COLLECTION_FACTORY,
        COMPONENT_SPRITE,
        COMPONENT_LABEL,
        // Must stay last, as it gives the contexts array its size.
        COMPONENT_CONTEXT_COUNT,
    };

    // Common signature that lets one table hold setup functions whose context parameters have
    // different types.
    typedef void (*FSetupComponentType)(qeGameObject::ComponentType* type, void* context);

    // The callbacks of each type, stored by its own setup function.
    template <typename T, void (*SETUP)(qeGameObject::ComponentType*, T*)>
    static void Setup(qeGameObject::ComponentType* type, void* context)
    {
        // The cast undoes the conversion to void pointer made in the contexts array. The compiler
        // cannot check it, so T must be the type of the context that the row's ComponentContext
        // selects.
        SETUP(type, (T*)context);
    }

    // Written out by hand because the camera setup takes a render context handle, whereas the
    // Setup template passes a T pointer.
    static void SetupCamera(qeGameObject::ComponentType* type, void* context)
    {
        SetupCameraComponentType(type, (qeRender::HRenderContext)context);
    }

    // One component type. RegisterComponentTypes combines the row with what the setup function
    // fills in, and the row's values are written last.
    struct ComponentTypeRow
    {
        // Serves both as the component type's name and as the extension used to look up its
        // resource type, so it must match an entry in RESOURCE_TYPES.
        const char*         m_Name;
        ComponentContext    m_Context;
        // Receives a zeroed type and the context chosen by m_Context.
        FSetupComponentType m_Setup;
        bool                m_WorldTransforms;   // dirty world transforms recomputed before the type's update passes
        // The rows are listed by rising value, from 100 to 1400, with gaps that leave room for a
        // type to be placed between two others without renumbering.
        int16_t             m_UpdateOrder;
    };

    // The context and the template argument of a row have to agree. "spritec", for instance, pairs
    // COMPONENT_SPRITE with Setup for SpriteContext, and a mismatch would compile and then hand
    // the setup function the wrong object.
    static const ComponentTypeRow COMPONENT_TYPES[] = {
        {"collectionproxyc", COMPONENT_COLLECTION_PROXY, Setup<CollectionProxyContext, SetupCollectionProxyComponentType>, false, 100}, // 1
        {"collisionobjectc", COMPONENT_PHYSICS, Setup<PhysicsContext, SetupCollisionObjectComponentType>, true, 400},                 // 2
        {"camerac", COMPONENT_RENDER, SetupCamera, true, 500},                                                                       // 3
        {"modelc", COMPONENT_MODEL, Setup<ModelContext, SetupModelComponentType>, false, 700},                                       // 4
        {"factoryc", COMPONENT_FACTORY, Setup<FactoryContext, SetupFactoryComponentType>, false, 900},                               // 5
        {"collectionfactoryc", COMPONENT_COLLECTION_FACTORY, Setup<CollectionFactoryContext, SetupCollectionFactoryComponentType>,
         false, 950},                                                                                                               // 6
        {"spritec", COMPONENT_SPRITE, Setup<SpriteContext, SetupSpriteComponentType>, true, 1100},                                   // 7
        {"labelc", COMPONENT_LABEL, Setup<LabelContext, SetupLabelComponentType>, true, 1400},                                       // 8
    };

    // Needs RegisterResourceTypes to have run on the same factory, because each component type is
    // tied to the resource type with the same extension. It stops at the first failure and leaves
    // the component types before it registered.
    int32_t RegisterComponentTypes(qeResource::HFactory factory, qeGameObject::HRegister regist, qeRender::HRenderContext render_context,
                                   PhysicsContext* physics_context, SpriteContext* sprite_context,
                                   CollectionProxyContext* collection_proxy_context, FactoryContext* factory_context,
                                   CollectionFactoryContext* collection_factory_context, ModelContext* model_context,
                                   LabelContext* label_context)
    {
        // Same order as ComponentContext. "labelc" uses COMPONENT_LABEL, which is 7, and so picks
        // the last of the eight entries.
        void* contexts[COMPONENT_CONTEXT_COUNT] = {collection_proxy_context, physics_context, render_context, model_context,
                                                   factory_context, collection_factory_context, sprite_context, label_context};
        for (const ComponentTypeRow& row : COMPONENT_TYPES)
        {
            qeResource::HResourceType resource_type = 0;
            // Looked up before anything is set up, so a missing resource type ends the run without
            // calling that row's setup function.
            qeResource::Result lookup = qeResource::GetTypeFromExtension(factory, row.m_Name, &resource_type);
            if (lookup != qeResource::RESULT_OK)
            {
                qeLogWarning("Unable to get resource type for '%s' (%d)", row.m_Name, (int)lookup);
                // Failures come back in two forms: this code for a missing resource type, or a
                // game object result cast to an integer further down. Callers can rely on 0 for
                // success.
                return RESULT_COMPONENT_RESOURCE_TYPE_MISSING;
            }
            qeGameObject::ComponentType type;
            // Clears every field, so a callback that the setup function does not assign stays
            // null. The cast to void pointer tells the compiler that overwriting a class object
            // this way is intended.
            memset((void*)&type, 0, sizeof(type));
            // Runs before the assignments below, so the resource type, name, transform flag and
            // update order from the table replace anything the setup function put there.
            row.m_Setup(&type, contexts[row.m_Context]);
            type.m_ResourceType = resource_type;
            type.m_Name = row.m_Name;
            // Set for all the types alike, which is why the table has no column for it.
            type.SetStoresComponentUserData(true);
            type.SetRequiresWorldTransforms(row.m_WorldTransforms);
            type.m_UpdateOrder = row.m_UpdateOrder;
            qeGameObject::Result result = qeGameObject::RegisterComponentType(regist, &type);
            if (result != qeGameObject::RESULT_OK)
                return (int32_t)result;
        }
        return 0;
    }

    // ------------------------------------------------------------------ script modules

    bool InitializeScriptModules(const ScriptModuleContext& context)
    {
        // Registers the modules in a fixed order. Some take only the Lua state, while others take
        // the whole context because they need more than the state. The function has no failure
        // path and returns true.
        lua_State* L = context.m_LuaState;
        // The stack height is noted here so that the assertion at the end can compare against it.
        int top = L ? lua_gettop(L) : 0;
        // "buffer" first: later modules hand buffers to scripts through it.
        ScriptBufferRegister(context);
        ScriptLabelRegister(L);
        ScriptPhysicsRegister(context);
        ScriptFactoryRegister(L);
        ScriptCollectionFactoryRegister(L);
        ScriptSpriteRegister(L);
        ScriptSoundRegister(context);
        ScriptResourceRegister(context);
        ScriptWindowRegister(context);
        ScriptCollectionProxyRegister(L);
        ScriptSysGameSysRegister(context);
        // Each register function must leave the Lua stack as it found it. If one pushed a table
        // and forgot to pop it, a height of 0 at the start would be 1 here and the assertion would
        // fire. With a null state there is no stack to compare.
        QE_ASSERT(!L || top == lua_gettop(L));
        (void)top;
        return true;
    }

    void UpdateScriptModules(const ScriptModuleContext& context)
    {
        // Just the system and resource modules have per-update work here. A module that comes to
        // need some must be added to this function as well as registered above.
        ScriptSysGameSysUpdate();
        ScriptResourceUpdate(context);
    }

    void FinalizeScriptModules(const ScriptModuleContext& context)
    {
        // Covers the four modules with something to tear down, in the same relative order as they
        // were registered. The context passed in should be the one given to
        // InitializeScriptModules, since the modules were set up from it.
        ScriptPhysicsFinalize(context);
        ScriptResourceFinalize(context);
        ScriptWindowFinalize(context);
        ScriptSysGameSysFinalize();
    }

    // ------------------------------------------------------------------ window hooks

    void OnWindowFocusChanged(bool focused)
    {
        // Focus is the one window event here that goes to two modules: the window module first and
        // then the sound module.
        ScriptWindowOnFocusChanged(focused);
        ScriptSoundOnWindowFocus(focused);
    }

    void OnWindowIconifyChanged(bool iconified)
    {
        // Goes to the window module alone. The sound module is told of focus changes but not of
        // this one.
        ScriptWindowOnIconifyChanged(iconified);
    }

    void OnWindowResized(uint32_t width, uint32_t height)
    {
        // Passes on a size the window already has. A request for a new size takes the separate
        // path through SetWindowSize.
        ScriptWindowOnResized(width, height);
    }

    void SetWindowSize(uint32_t width, uint32_t height)
    {
        // Forwards the requested size unchanged. No range check is made here, so zero or very
        // large values reach the window module as given.
        ScriptWindowSetSize(width, height);
    }
}
