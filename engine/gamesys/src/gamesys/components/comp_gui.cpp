// The GUI component: the type, its worlds (one per collection) and its
// components, each owning one GUI scene made from a "guic" resource. The
// scene runs its script through the component's callbacks; once a frame the
// render callback asks every active scene to render and turns the draws it
// produced into render-list entries. Every call that can run the scene's
// script is bracketed by EnterInstanceScript and LeaveInstanceScript (the
// script may replace its own object's prototype or collection).
#include <qesdk/gamesys/gui.h>

#include <stdlib.h>
#include <string.h>

#include <new>

#include <gui_ydf.h>

#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/gui/gui_script.h>
#include <qesdk/graphics/graphics_vertices.h>
#include <qesdk/particle/particle.h>
#include <qesdk/render/font_renderer.h>
#include <qesdk/render/material.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/ylib.h>

#include "comp_gui_private.h"
#include "comp_particlefx_private.h"
#include "comp_private.h"

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Serves both as the default of "gui.max_instance_count" and as its upper limit.
    // CompGuiNewContext refuses a larger setting, and its error text spells the number out, so a
    // change here has to be made there as well.
    static const int32_t  MAX_GUI_WORLDS = 128;
    // CompGuiCreate clamps a scene's node count to this: a resource asking for 9000 nodes would
    // get 8192, one asking for 512 keeps 512.
    static const uint32_t MAX_SCENE_NODES = 8192;
    // Compared with the message id in CompGuiOnMessage. Both are hashed once, when the program's
    // statics are set up, so a message costs two integer comparisons and no string work.
    static const uint64_t MESSAGE_ENABLE = qeHashString64("enable");
    static const uint64_t MESSAGE_DISABLE = qeHashString64("disable");

    // ------------------------------------------------------------------ walks

    static void FreeComponent(GuiComponent* component);

    // The scene, what the component holds and the record.
    static void DestroyComponentNow(GuiWorld* world, GuiComponent* component)
    {
        // The order matters: the scene goes first because its tables still point at the material,
        // fonts and textures released after it, and the record goes last because the lines before
        // read it. The caller takes the component out of the world's list; this function leaves
        // the list alone.
        qeResource::HFactory factory = world->m_Context->m_Factory;
        qeGui::DeleteScene(component->m_Scene);
        if (component->m_Material)
            qeResource::Release(factory, component->m_Material);
        // One reference per entry. Setting the same resource under two keys puts it in the list
        // twice, and it is then released twice, which matches the two references taken.
        for (void* resource : component->m_Resources)
            qeResource::Release(factory, resource);
        FreeComponent(component);
    }

    // After the last walk: the entries of the components destroyed meanwhile
    // go (the others keep their order), then those components.
    static void EndGuiWorldWalks(GuiWorld* world)
    {
        // Compacts in place with a read index and a write index. For [A, null, C, null, E] the
        // write index ends at 3 and the list becomes [A, C, E]. Writing never overtakes reading,
        // so no entry is lost.
        qeArray<GuiComponent*>& components = world->m_Components;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < components.Size(); ++i)
        {
            if (components[i])
                components[kept++] = components[i];
        }
        components.SetSize(kept);
        // The left components are destroyed only now, once the list no longer has holes and no
        // walk can still hold a pointer to one of them.
        qeArray<GuiComponent*>& left = world->m_LeftComponents;
        for (uint32_t i = 0; i < left.Size(); ++i)
            DestroyComponentNow(world, left[i]);
        left.SetSize(0);
    }

    // A walk over the world's components, whose callbacks may run scripts:
    // it reads each entry again after every callback and skips null ones.
    struct GuiWorldWalk
    {
        // The world whose walk counter this object holds up. It must outlive the walk, since the
        // destructor reads it.
        GuiWorld* m_World;
        // A counter and not a flag, because walks nest: a script run from the update may cause a
        // resource reload, which starts a second walk. The count then goes 1, 2, 1, 0, and only
        // the step to 0 compacts the list, so the outer loop's index stays valid.
        explicit GuiWorldWalk(GuiWorld* world) : m_World(world) { ++world->m_Walks; }
        // Being a destructor, this also runs on early returns, such as the one CompGuiRender takes
        // without a render context. When no component left during the walk there are no holes, and
        // the list is not touched.
        ~GuiWorldWalk()
        {
            // Each null entry is a left component's.
            if (--m_World->m_Walks == 0 && !m_World->m_LeftComponents.Empty())
                EndGuiWorldWalks(m_World);
        }
        // A copy would count down a second time for a single count up, and the list could then be
        // compacted under a running loop.
        GuiWorldWalk(const GuiWorldWalk&) = delete;
        GuiWorldWalk& operator=(const GuiWorldWalk&) = delete;
    };

    // ------------------------------------------------------------------ worlds

    static void CompGuiOnResourceReloaded(const qeResource::ResourceReloadedParams* params)
    {
        // Called for a reloaded resource of whatever type, with the world given at registration as
        // user data. A component is concerned when the resource's address equals its scene's
        // script or display profiles; particle effects are offered to each scene without such a
        // test.
        GuiWorld* world = (GuiWorld*)params->m_UserData;
        void* reloaded = params->m_Resource ? qeResource::DescriptorGetResource(params->m_Resource) : 0;
        if (!reloaded)
            return;
        // Scripts run from here may add or remove components.
        GuiWorldWalk walk(world);
        // The size is read again on each round because a script may add components, which are
        // pushed at the end. Entries do not move while the walk is open: a destroyed component
        // leaves a null in its place.
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
        {
            GuiComponent* component = world->m_Components[i];
            if (!component)
                continue;
            // A rebuilt particle effect: its nodes' instances take the new
            // emitters before anything draws what they fetched from the old.
            qeGui::ReloadParticlefxInstances(component->m_Scene, reloaded);
            // on_reload only between the scene's init and final: a scene
            // still waiting for its init runs the new script's init then.
            bool script = qeGui::GetSceneScript(component->m_Scene) == (qeGui::HScript)reloaded && component->m_ScriptLive;
            // Changed display profiles may make another layout the fitting one, so the scene
            // chooses again. That path needs no live script, unlike the reload of the script.
            bool profiles = qeGui::GetDisplayProfiles(component->m_Scene) == reloaded;
            if (!script && !profiles)
                continue;
            HRunningScript running = EnterInstanceScript(component->m_Instance);
            if (script)
                qeGui::ReloadScene(component->m_Scene);
            else
                CompGuiChooseLayoutAgain(component->m_Scene);
            LeaveInstanceScript(running);
        }
    }

    // unused
    static void MakeGraphicsResources(GuiWorld* world)
    {
        // Without a render or graphics context the world is still usable, it just gets no graphics
        // objects. CompGuiDeleteWorld and CompGuiRender therefore test the handles before they use
        // them.
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        if (!render_context)
            return;
        qeGraphics::HContext graphics = qeRender::GetGraphicsContext(render_context);
        if (!graphics)
            return;
        // These streams describe GuiVertex, whose size CompGuiNewWorld stores as the vertex size:
        // 3 + 2 + 4 + 1 = 10 floats, or 40 bytes with 4-byte floats. A field added to or moved in
        // GuiVertex needs the same change here, or the shader reads the wrong values.
        qeGraphics::HVertexStreamDeclaration streams = qeGraphics::NewVertexStreamDeclaration();
        qeGraphics::AddVertexStreamByHash(streams, qeHashString64("position"), 3, qeGraphics::TYPE_FLOAT, false);
        qeGraphics::AddVertexStreamByHash(streams, qeHashString64("texcoord0"), 2, qeGraphics::TYPE_FLOAT, false);
        qeGraphics::AddVertexStreamByHash(streams, qeHashString64("color"), 4, qeGraphics::TYPE_FLOAT, true);
        qeGraphics::AddVertexStreamByHash(streams, qeHashString64("page_index"), 1, qeGraphics::TYPE_FLOAT, false);
        world->m_VertexDeclaration = qeGraphics::NewVertexDeclaration(graphics, streams);
        // The stream list is needed only while the vertex declaration is built from it, so it goes
        // straight away; the world keeps just the declaration.
        qeGraphics::DeleteVertexStreamDeclaration(streams);
        // Made empty. CompGuiRender gives it its size and content each time a scene has produced
        // draws.
        world->m_VertexBuffer = qeGraphics::NewVertexBuffer(graphics, 0, 0, qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);

        qeGraphics::TextureCreationParams creation;
        creation.m_Width = 2;
        creation.m_Height = 2;
        world->m_WhiteTexture = qeGraphics::NewTexture(graphics, creation);
        // Two by two texels with four bytes each make the 16 bytes. All texels are alike, so
        // whatever texture coordinate is sampled gives opaque white, and multiplying a colour by
        // it leaves the colour as it was.
        static const uint8_t WHITE[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        qeGraphics::TextureParams params;
        params.m_Data = WHITE;
        params.m_DataSize = sizeof(WHITE);
        params.m_Format = qeGraphics::TEXTURE_FORMAT_RGBA;
        params.m_Width = 2;
        params.m_Height = 2;
        params.m_MinFilter = qeGraphics::TEXTURE_FILTER_NEAREST;
        params.m_MagFilter = qeGraphics::TEXTURE_FILTER_NEAREST;
        params.m_UWrap = qeGraphics::TEXTURE_WRAP_REPEAT;
        params.m_VWrap = qeGraphics::TEXTURE_WRAP_REPEAT;
        qeGraphics::SetTexture(graphics, world->m_WhiteTexture, params);
    }

    static Result CompGuiNewWorld(const CreateWorldParams* params)
    {
        // Builds all that the components of one collection share: the graphics objects, the
        // particle context, the script world and the lists. CompGuiDeleteWorld takes the same
        // things down again.
        GuiComponentContext* context = (GuiComponentContext*)params->m_Context;
        GuiWorld* world = new GuiWorld();
        world->m_Context = context;
        // A full list is not a failure: the world is made and works, but it is not entered in the
        // context's list and gets no index assigned here. That is why CompGuiDeleteWorld searches
        // for the world and accepts not finding it.
        if (context->m_Worlds.Full())
        {
            qeLogWarning("The gui world could not be created since the buffer is full (%d). Increase the "
                         "'gui.max_instance_count' value in game.project",
                         (int)context->m_Worlds.Size());
        }
        else
        {
            world->m_WorldIndex = context->m_Worlds.Size();
            context->m_Worlds.Push(world);
        }
        uint32_t limit = params->m_MaxComponentInstances;
        // The smaller of the collection's limit and "gui.max_count" wins: a limit of 1024 with the
        // setting at 64 gives room for 64 components, a limit of 10 gives room for 10.
        uint32_t capacity = limit < context->m_MaxGuiComponents ? limit : context->m_MaxGuiComponents;
        world->m_Components.SetCapacity(capacity);
        // The same capacity is enough for the components destroyed during walks: each of them
        // still occupies a null entry in m_Components until the walks end, so there can never be
        // more of them than that list has places.
        world->m_LeftComponents.SetCapacity(capacity);
        world->m_VertexSize = sizeof(GuiVertex);
        world->m_ClientVertexBuffer.SetCapacity(512);
        MakeGraphicsResources(world);
        world->m_GuiRenderObjects.SetCapacity(128);
        world->m_RenderConstants.SetCapacity(128);
        // Sized to its full capacity from the start and cleared, because null marks a place
        // without a constant set. CompGuiDeleteWorld relies on this to tell which entries it has
        // to delete.
        world->m_RenderConstants.SetSize(128);
        memset(world->m_RenderConstants.Begin(), 0, 128 * sizeof(RenderConstantSet*));
        world->m_MaxParticleFXCount = context->m_MaxParticleFXCount;
        world->m_MaxParticleCount = context->m_MaxParticleCount;
        world->m_MaxParticleBufferCount = context->m_MaxParticleBufferCount;
        world->m_MaxAnimationCount = context->m_MaxAnimationCount;
        // One particle context for the whole world. Each scene is given this context in
        // CompGuiCreate, so the scenes of a collection draw on the same limits for effects and
        // particles.
        world->m_ParticleContext = qeParticle::CreateContext(world->m_MaxParticleFXCount, world->m_MaxParticleCount);
        world->m_ScriptWorld = context->m_ScriptContext ? qeScript::NewScriptWorld(context->m_ScriptContext) : 0;
        // The world itself is the user data, so the registration has to be taken back before the
        // world is deleted; CompGuiDeleteWorld does so first.
        if (context->m_Factory)
            qeResource::RegisterResourceReloadedCallback(context->m_Factory, CompGuiOnResourceReloaded, world);
        *params->m_World = world;
        return RESULT_OK;
    }

    // After its scene went: nothing points into its content any more.
    static void FreeComponent(GuiComponent* component)
    {
        // Ends what NewComponent began, and also serves CompGuiCreate when the setup of a scene
        // fails. It does not release m_Material or m_Resources; DestroyComponentNow does that
        // beforehand.
        ClearTextObjects(component);
        ReleaseGuiTextLayouts(component, true);
        if (component->m_Content)
            LetGoGuiSceneContent(component->m_World->m_Context->m_Factory, component->m_Content);
        // The record was placed in calloc memory, so its destructor is called by hand and the
        // memory goes back through free. A plain delete would not match the way it was allocated.
        component->~GuiComponent();
        free(component);
    }

    static Result CompGuiDeleteWorld(const DeleteWorldParams* params)
    {
        GuiComponentContext* context = (GuiComponentContext*)params->m_Context;
        GuiWorld* world = (GuiWorld*)params->m_World;
        // First of all, so that a reload can no longer reach a world that is being taken apart.
        // The arguments are the same as those of the registration.
        if (context->m_Factory)
            qeResource::UnregisterResourceReloadedCallback(context->m_Factory, CompGuiOnResourceReloaded, world);
        for (uint32_t i = 0; i < context->m_Worlds.Size(); ++i)
        {
            if (context->m_Worlds[i] == world)
            {
                // The last world takes the freed place, so the order of the list may change. The
                // loop ends here because a world is entered once.
                context->m_Worlds.EraseSwap(i);
                break;
            }
        }
        // Destroys components still waiting for a walk to end and removes null entries. The loop
        // below depends on this, as it passes each entry on without testing for null.
        EndGuiWorldWalks(world);
        if (world->m_Components.Size() > 0)
        {
            qeLogWarning("%d gui component(s) were not destroyed at gui context destruction.", (int)world->m_Components.Size());
            // Their scenes go too: left in the GUI context they would keep
            // this component as user data and be called on the next resize.
            for (GuiComponent* component : world->m_Components)
                DestroyComponentNow(world, component);
            world->m_Components.SetSize(0);
        }
        // After the scenes, which were given this context and hold particle instances in it. The
        // script world further down waits for the same reason: the scenes were created with it.
        if (world->m_ParticleContext)
            qeParticle::DestroyContext(world->m_ParticleContext);
        for (RenderConstantSet* set : world->m_RenderConstants)
        {
            if (set)
                DeleteRenderConstantSet(set);
        }
        if (world->m_VertexDeclaration)
            qeGraphics::DeleteVertexDeclaration(world->m_VertexDeclaration);
        if (world->m_VertexBuffer)
            qeGraphics::DeleteVertexBuffer(world->m_VertexBuffer);
        DeleteParticleQuadIndices(&world->m_ParticleQuadIndices);
        // A white texture exists only if MakeGraphicsResources found both a render and a graphics
        // context, so the render context need not be tested again here.
        if (world->m_WhiteTexture)
            qeGraphics::DeleteTexture(qeRender::GetGraphicsContext(context->m_RenderContext), world->m_WhiteTexture);
        if (world->m_ScriptWorld)
            qeScript::DeleteScriptWorld(world->m_ScriptWorld);
        delete world;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ components

    static GuiComponent* NewComponent()
    {
        // Null when memory runs out, which CompGuiCreate turns into an error result. FreeComponent
        // is the counterpart and has to change along with this.
        void* memory = calloc(1, sizeof(GuiComponent));
        return memory ? new (memory) GuiComponent() : 0;
    }

    static Result CompGuiCreate(const CreateComponentParams* params)
    {
        GuiWorld* world = (GuiWorld*)params->m_World;
        // Null entries left by destroyed components count as well. With a capacity of 4 and four
        // components, destroying one during a walk does not make room at once: a creation in the
        // same walk is still refused, since the entry goes only when the walks end.
        if (world->m_Components.Full())
        {
            LogBufferFullError("Gui", "gui.max_count", world->m_Components.Capacity());
            return RESULT_OUT_OF_RESOURCES;
        }
        GuiSceneResource* resource = (GuiSceneResource*)params->m_Resource;
        GuiComponent* component = NewComponent();
        if (!component)
            return RESULT_UNKNOWN_ERROR;
        // These fields are filled before the scene is made, because the component is handed to the
        // scene as its user data and to SetupGuiScene, which work with it from then on.
        component->m_World = world;
        component->m_Resource = resource;
        component->m_Instance = params->m_Instance;
        component->m_ComponentIndex = params->m_ComponentIndex;
        // Enabled from the start, yet not active: IsActive also wants the engine to have added the
        // component to the update.
        component->m_Enabled = 1;

        const GuiSceneContent* content = resource->m_Content;
        const qeGuiYDF::SceneDesc* desc = content->m_SceneDesc;
        qeGui::NewSceneParams scene_params;
        qeGui::InitNewSceneParams(&scene_params);
        // The resource refuses larger scenes when it loads.
        scene_params.m_MaxNodes = desc->m_MaxNodes <= MAX_SCENE_NODES ? desc->m_MaxNodes : MAX_SCENE_NODES;
        scene_params.m_MaxAnimations = world->m_MaxAnimationCount;
        scene_params.m_MaxDynamicTextures = desc->m_MaxDynamicTextures;
        // At least one texture place, even for a scene whose resource lists none: 0 becomes 1, 5
        // stays 5.
        scene_params.m_MaxTextures = content->m_GuiTextures.Size() > 0 ? content->m_GuiTextures.Size() : 1;
        scene_params.m_MaxMaterials = 16;
        scene_params.m_MaxFonts = 64;
        // Each scene may use up to the world's whole number of effects, but the particle context
        // they share was made for that number in total. One scene's effects therefore reduce what
        // is left for the others.
        scene_params.m_MaxParticlefx = world->m_MaxParticleFXCount;
        scene_params.m_ParticlefxContext = world->m_ParticleContext;
        scene_params.m_ScriptWorld = world->m_ScriptWorld;
        scene_params.m_UserData = component;
        InstallGuiSceneCallbacks(component, &scene_params);
        component->m_Scene = qeGui::NewScene(content->m_GuiContext, &scene_params);
        // Until this has succeeded the component is in no list and its pointer has not been handed
        // to the engine, so a failure needs to undo only the scene and the record. The scene goes
        // first, since FreeComponent lets go of the content the scene points into.
        if (!component->m_Scene || !SetupGuiScene(world, component, component->m_Scene, resource))
        {
            if (component->m_Scene)
                qeGui::DeleteScene(component->m_Scene);
            FreeComponent(component);
            return RESULT_UNKNOWN_ERROR;
        }
        *params->m_UserData = (uintptr_t)component;
        // The check at the top guarantees the place for this entry, so the list does not have to
        // grow.
        world->m_Components.Push(component);
        return RESULT_OK;
    }

    static Result CompGuiDestroy(const DestroyComponentParams* params)
    {
        GuiWorld* world = (GuiWorld*)params->m_World;
        GuiComponent* component = (GuiComponent*)*params->m_UserData;
        // Destroys at once when no walk is running and otherwise postpones it, as a script may
        // delete its own object while the scene that runs it is still on the call stack.
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
        {
            if (world->m_Components[i] != component)
                continue;
            if (world->m_Walks > 0)
            {
                // Out of the walks at once; whole until they end.
                component->m_Enabled = 0;
                component->m_AddedToUpdate = 0;
                world->m_Components[i] = 0;
                // EndGuiWorldWalks destroys it later. Until then the null entry keeps the walks
                // away from it, while code that already holds the pointer still finds a complete
                // component.
                world->m_LeftComponents.Push(component);
                break;
            }
            DestroyComponentNow(world, component);
            // The last entry moves into the gap: destroying B in [A, B, C, D] gives [A, D, C].
            // Moving an entry like this during a walk could make the loop miss D, which is why the
            // branch above leaves a null instead.
            world->m_Components.EraseSwap(i);
            break;
        }
        return RESULT_OK;
    }

    // Runs the scene script's init; from here its final is due.
    static qeGui::Result RunSceneInit(GuiComponent* component)
    {
        // The flags change before the script runs, so a message dispatched to the component during
        // init already counts as one to a live script. They also stay set when init fails, and the
        // scene still gets its final.
        component->m_ScriptLive = 1;
        component->m_ScriptFinalized = 0;
        return qeGui::InitScene(component->m_Scene);
    }

    // Runs the scene script's final where its init ran and its final did
    // not, and tears the scene down in any case (nodes marked for deletion,
    // particle instances, dynamic textures).
    static qeGui::Result RunSceneFinal(GuiComponent* component)
    {
        if (!component->m_ScriptLive)
        {
            qeGui::TearDownScene(component->m_Scene);
            return qeGui::RESULT_OK;
        }
        // Cleared before the call, so a message that arrives while final is running is dropped,
        // and a second call takes the teardown path above and does not run final twice.
        component->m_ScriptLive = 0;
        component->m_ScriptFinalized = 1;
        return qeGui::FinalScene(component->m_Scene);
    }

    static Result CompGuiInit(const InitComponentParams* params)
    {
        GuiComponent* component = (GuiComponent*)*params->m_UserData;
        // Tells CompGuiOnReload that the object is between its init and final. It is set ahead of
        // the script and does not depend on whether init succeeds.
        component->m_ObjectLive = 1;
        HRunningScript running = EnterInstanceScript(component->m_Instance);
        qeGui::Result result = RunSceneInit(component);
        LeaveInstanceScript(running);
        if (result != qeGui::RESULT_OK)
        {
            qeLogError("Error when initializing gui component: %s.", qeGui::ResultToString(result));
            return RESULT_UNKNOWN_ERROR;
        }
        // Reached only after a successful init. CompGuiAddToUpdate refuses a component without
        // this flag, so a scene whose init failed is neither updated nor rendered.
        component->m_Initialized = 1;
        return RESULT_OK;
    }

    static Result CompGuiFinal(const FinalComponentParams* params)
    {
        GuiComponent* component = (GuiComponent*)*params->m_UserData;
        // The text objects go before the script's final runs. The object also stops counting as
        // live before that, so a reload from here on sets the scene up without running init.
        ClearTextObjects(component);
        component->m_ObjectLive = 0;
        HRunningScript running = EnterInstanceScript(component->m_Instance);
        qeGui::Result result = RunSceneFinal(component);
        LeaveInstanceScript(running);
        if (result != qeGui::RESULT_OK)
        {
            qeLogError("Error when finalizing gui component: %s.", qeGui::ResultToString(result));
            return RESULT_UNKNOWN_ERROR;
        }
        return RESULT_OK;
    }

    static Result CompGuiAddToUpdate(const AddToUpdateParams* params)
    {
        GuiComponent* component = (GuiComponent*)*params->m_UserData;
        // Keeps components whose init failed, or has not run, out of the update and the rendering,
        // both of which test m_AddedToUpdate through IsActive.
        if (!component->m_Initialized)
            return RESULT_UNKNOWN_ERROR;
        component->m_AddedToUpdate = 1;
        return RESULT_OK;
    }

    static void* CompGuiGetComponent(const GetComponentParams* params)
    {
        return (void*)params->m_UserData;
    }

    static bool IsActive(const GuiComponent* component)
    {
        // Says nothing about the script's life. The update tests that separately; the rendering
        // does not, so a scene whose final has run is still drawn as long as both flags are set.
        return component->m_Enabled && component->m_AddedToUpdate;
    }

    static Result CompGuiUpdate(const UpdateComponentsParams* params, UpdateComponentsResult* result)
    {
        GuiWorld* world = (GuiWorld*)params->m_World;
        // Without an update context the time step is zero: scripts and particles are still
        // updated, but no time passes for them.
        float dt = params->m_UpdateContext ? params->m_UpdateContext->m_DT : 0.0f;
        qeScript::UpdateScriptWorld(world->m_ScriptWorld, dt);
        world->m_DT = dt;
        // Particle state callbacks and the scenes' update run scripts.
        GuiWorldWalk walk(world);
        // Particles advance before the scenes. An effect that a script starts in the loop below is
        // therefore first advanced by the next frame's update.
        if (world->m_ParticleContext)
        {
            // The update fetches only for the emitters that are awake.
            GuiFollowTextureSets(world);
            qeParticle::Update(world->m_ParticleContext, dt, ParticleFxFetchEmitterData);
        }
        // Components created by a script in this loop are reached too, as the size is read each
        // time, but IsActive skips them until the engine has added them to the update.
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
        {
            GuiComponent* component = world->m_Components[i];
            // A scene whose final ran gets no update (its object is going);
            // one joins the update only after its init.
            if (!component || !IsActive(component) || component->m_ScriptFinalized)
                continue;
            if (!component->m_ScriptLive)
            {
                LogCallbackOutsideLife(component->m_Instance, "update", SCRIPT_LIFE_NEW);
                continue;
            }
            HRunningScript running = EnterInstanceScript(component->m_Instance);
            qeGui::UpdateScene(component->m_Scene, dt);
            LeaveInstanceScript(running);
        }
        if (result)
            result->m_TransformsUpdated = false;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ rendering

    static void CompGuiRenderDispatch(const qeRender::DispatchParams& params)
    {
        // Called by the render list once it is drawn, after CompGuiRender has returned. The other
        // operations need no work, because the objects were completed before they were submitted.
        if (params.m_Operation != qeRender::RENDER_LIST_OPERATION_BATCH)
            return;
        for (uint32_t* i = params.m_Begin; i != params.m_End; ++i)
        {
            // The range holds indices into m_Buf, and each entry's user data is the address of a
            // GuiRenderObject in the world's array. That array must therefore stay where it is
            // from the submission until the list has been drawn.
            GuiRenderObject* object = (GuiRenderObject*)(uintptr_t)params.m_Buf[*i].m_UserData;
            qeRender::AddToRender(params.m_Context, &object->m_RenderObject);
        }
    }

    static qeRender::HMaterial SceneMaterial(const GuiComponent* component)
    {
        // A material set on this component through the "material" property goes before the one in
        // the scene's content. Null when there is neither.
        const MaterialResource* material = (const MaterialResource*)(component->m_Material ? component->m_Material
                                                                                           : component->m_Content->m_Material);
        return material ? material->m_Material : 0;
    }

    static Result CompGuiRender(const RenderComponentsParams* params)
    {
        GuiWorld* world = (GuiWorld*)params->m_World;
        qeRender::HRenderContext render_context = world->m_Context->m_RenderContext;
        // Custom node types draw through callbacks of their own.
        GuiWorldWalk walk(world);
        // Counts nodes and particle effects over the active components, to make room for the
        // frame's render objects before the first scene is rendered.
        uint32_t n = 0;
        for (GuiComponent* component : world->m_Components)
        {
            if (component && IsActive(component))
                n += qeGui::GetNodeCount(component->m_Scene) + qeGui::GetParticlefxCount(component->m_Scene);
        }
        // For n = 100 this is 12 + 200 = 212, the division rounding down. The first capacity of
        // 128 lasts up to n = 60, which needs 7 + 120 = 127; n = 61 needs 129 and makes the arrays
        // grow.
        uint32_t required = n / 8 + 2 * n;
        // Growing moves the objects, and the entries submitted below hold their addresses. So it
        // happens here, before this frame's first entry exists, and not while the scenes are
        // rendering.
        if (world->m_GuiRenderObjects.Capacity() < required)
        {
            uint32_t old = world->m_RenderConstants.Size();
            world->m_GuiRenderObjects.SetCapacity(required);
            world->m_RenderConstants.SetCapacity(required);
            world->m_RenderConstants.SetSize(required);
            // Only the new tail is cleared: going from 128 to 212 clears 84 pointers. The first
            // 128 may point to constant sets that are still owned and will be used again or
            // deleted with the world.
            memset(world->m_RenderConstants.Begin() + old, 0, (required - old) * sizeof(RenderConstantSet*));
        }
        // Emptied before the test of the render context, so without one the world is left with no
        // draws from an earlier frame. The capacity is kept.
        world->m_GuiRenderObjects.SetSize(0);
        world->m_ClientVertexBuffer.SetSize(0);
        world->m_DrawCount = 0;
        if (!render_context)
            return RESULT_OK;
        // Before the scenes batch their particle nodes by what the emitters fetched.
        GuiFollowTextureSets(world);

        for (uint32_t c = 0; c < world->m_Components.Size(); ++c)
        {
            GuiComponent* component = world->m_Components[c];
            if (!component || !IsActive(component))
                continue;
            GuiRenderContext gui_context = {render_context, (void*)SceneMaterial(component), world, true, component};
            // The scenes append to one shared array. Where this one starts is noted so that the
            // objects it adds, from first to first + added - 1, can be turned into entries
            // afterwards.
            uint32_t first = world->m_GuiRenderObjects.Size();
            qeGui::RenderSceneParams scene_params = {CompGuiRenderNodes};
            ++component->m_TextFrame;
            qeGui::RenderScene(component->m_Scene, scene_params, &gui_context);
            ReleaseGuiTextLayouts(component, false);
            // Comes before the test for added objects, so that a scene that produced nothing but
            // text has its text flushed as well.
            qeRender::FlushTexts(render_context, qeRender::RENDER_ORDER_AFTER_WORLD);
            uint32_t added = world->m_GuiRenderObjects.Size() - first;
            if (added == 0)
                continue;
            if (world->m_VertexBuffer)
            {
                // The client buffer is emptied once per frame in this function, so each upload
                // also holds the vertices of the scenes before. With 60 vertices from the first
                // scene and 40 from the second, the uploads are 60 and then 100, and the first
                // scene's vertices keep their places.
                qeGraphics::SetVertexBufferData(world->m_VertexBuffer, world->m_ClientVertexBuffer.Size() * sizeof(GuiVertex),
                                                world->m_ClientVertexBuffer.Begin(), qeGraphics::BUFFER_USAGE_DYNAMIC_DRAW);
            }
            qeRender::RenderListEntry* entries = qeRender::AllocRenderListEntries(render_context, added);
            uint8_t dispatch = qeRender::RegisterRenderDispatchNoVisibility(render_context, CompGuiRenderDispatch, world);
            for (uint32_t i = 0; i < added; ++i)
            {
                GuiRenderObject* object = &world->m_GuiRenderObjects[first + i];
                qeRender::RenderListEntry& entry = entries[i];
                // CompGuiRenderDispatch turns this number back into the object's address.
                entry.m_UserData = (uintptr_t)object;
                entry.m_Order = GuiEntryOrder(component->m_Scene, world, object->m_SortOrder);
                // The index within the world's array, different for each entry of the frame, so no
                // two entries of this world have the same batch key. With first = 5, the third
                // object added gets 7.
                entry.m_BatchKey = first + i;
                entry.m_MajorOrder = qeRender::RENDER_ORDER_AFTER_WORLD;
                entry.m_TagListKey = object->m_RenderObject.m_Material
                                         ? qeRender::GetMaterialTagListKey(object->m_RenderObject.m_Material) : 0;
                entry.m_Dispatch = dispatch;
            }
            qeRender::SubmitRenderListEntries(render_context, entries, entries + added);
        }
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ messages, input and reloads

    static Result CompGuiOnMessage(const ComponentMessageParams* params)
    {
        GuiComponent* component = (GuiComponent*)*params->m_UserData;
        const qeMessage::Message* message = params->m_Message;
        // Enable and disable are handled here and then passed on like other messages, so the
        // script sees them as well. A disabled component still receives its messages; what stops
        // is the update, the rendering and the input.
        if (message->m_Id == MESSAGE_ENABLE)
            component->m_Enabled = 1;
        else if (message->m_Id == MESSAGE_DISABLE)
        {
            component->m_Enabled = 0;
            // CompGuiOnInput ignores a disabled component, so its text objects would get no more
            // input; they are cleared instead of being left behind.
            ClearTextObjects(component);
        }
        if (!component->m_ScriptLive)
        {
            // A scene whose final ran gets no callback until its next init,
            // as a game-object script: the message is dropped (its response
            // callback released), and enable and disable above still act.
            // Before its init the engine holds posts back (they wait for
            // the object's init): one that comes anyway is refused.
            if (qeGui::DropMessage(component->m_Scene, message))
            {
                if (component->m_ScriptFinalized)
                    qeGameObject::LogMessageAfterFinal(message);
                else
                    LogCallbackOutsideLife(component->m_Instance, "on_message", SCRIPT_LIFE_NEW);
            }
            return RESULT_OK;
        }
        HRunningScript running = EnterInstanceScript(component->m_Instance);
        qeGui::Result result = qeGui::DispatchMessage(component->m_Scene, message);
        LeaveInstanceScript(running);
        // An error in the script is logged, but the engine is told that all went well, since the
        // message was delivered.
        if (result != qeGui::RESULT_OK)
            LogMessageError(message, "Error when dispatching message to gui scene: %s.", qeGui::ResultToString(result));
        return RESULT_OK;
    }

    // The scene's form of an input action; `out` starts zeroed.
    static void ConvertInputAction(const ScriptInputAction* in, qeGui::InputAction* out)
    {
        // Copies the plain fields, unpacks the flag bits into separate booleans and then fills the
        // packet, text or touch part that the flags and the count call for. Parts that do not
        // apply are not written, which is why the caller has to clear the structure first.
        out->m_ActionId = in->m_ActionId;
        out->m_Value = in->m_Value;
        out->m_X = in->m_X;
        out->m_Y = in->m_Y;
        out->m_DX = in->m_DX;
        out->m_DY = in->m_DY;
        out->m_ScreenX = in->m_ScreenX;
        out->m_ScreenY = in->m_ScreenY;
        out->m_ScreenDX = in->m_ScreenDX;
        out->m_ScreenDY = in->m_ScreenDY;
        out->m_GamepadIndex = in->m_Gamepad;
        out->m_UserId = in->m_UserId;
        out->m_AccX = in->m_AccX;
        out->m_AccY = in->m_AccY;
        out->m_AccZ = in->m_AccZ;
        uint16_t flags = in->m_Flags;
        out->m_IsGamepad = (flags & INPUT_ACTION_GAMEPAD) != 0;
        out->m_GamepadUnknown = (flags & INPUT_ACTION_GAMEPAD_UNKNOWN) != 0;
        out->m_GamepadDisconnected = (flags & (1 << 2)) != 0;
        out->m_HasGamepadName = (flags & INPUT_ACTION_GAMEPAD_NAME) != 0;
        out->m_HasGamepadPacket = (flags & INPUT_ACTION_GAMEPAD_PACKET) != 0;
        out->m_HasText = (flags & INPUT_ACTION_TEXT) != 0;
        out->m_Pressed = (flags & INPUT_ACTION_PRESSED) != 0;
        out->m_Released = (flags & INPUT_ACTION_RELEASED) != 0;
        out->m_Repeated = (flags & INPUT_ACTION_REPEATED) != 0;
        out->m_PositionSet = (flags & INPUT_ACTION_POINTER) != 0;
        out->m_AccelerationSet = (flags & INPUT_ACTION_ACCELERATION) != 0;
        // What the count means depends on the flags: with the text flag a count of 3 is three
        // bytes of text, and with neither text nor a gamepad name it is three touches.
        int32_t count = in->m_Count;
        if (out->m_HasGamepadPacket)
        {
            // The smaller of the two sizes, so that the copy neither reads beyond the shared area
            // of the source nor writes beyond the packet of the scene's action.
            size_t size = sizeof(out->m_GamepadPacket) < INPUT_ACTION_SHARED_SIZE ? sizeof(out->m_GamepadPacket) : INPUT_ACTION_SHARED_SIZE;
            memcpy(&out->m_GamepadPacket, in->m_GamepadPacket, size);
        }
        if (out->m_HasGamepadName || (count > 0 && out->m_HasText))
        {
            // A gamepad name comes here whatever its count, so a negative count has to become 0
            // before it is used as a size; converted directly, -1 would turn into a huge number.
            // The upper limit then protects m_Text.
            uint32_t bytes = count > 0 ? (uint32_t)count : 0;
            if (bytes > qeGui::MAX_INPUT_TEXT_SIZE)
                bytes = qeGui::MAX_INPUT_TEXT_SIZE;
            memcpy(out->m_Text, in->m_Text, bytes);
            out->m_TextCount = bytes;
        }
        else if (count > 0)
        {
            // Touches beyond the limit are left out and the stored count is lowered to match, so
            // readers of m_Touch stay within what was copied.
            uint32_t touches = (uint32_t)count < qeGui::MAX_INPUT_TOUCH_COUNT ? (uint32_t)count : qeGui::MAX_INPUT_TOUCH_COUNT;
            out->m_TouchCount = (int32_t)touches;
            // Copied as raw bytes, which needs both touch types to have the same layout. A field
            // added to one of them has to be added to the other.
            memcpy(out->m_Touch, in->m_Touch, touches * sizeof(out->m_Touch[0]));
        }
    }

    static InputResult CompGuiOnInput(const ComponentInputParams* params)
    {
        GuiComponent* component = (GuiComponent*)*params->m_UserData;
        // Checked before the script's life, so a scene whose final has run is passed over quietly,
        // without the log line written below for one that has not had its init.
        if (!component->m_Enabled || component->m_ScriptFinalized)
            return INPUT_RESULT_IGNORED;
        // Input passes an object by before its init.
        if (!component->m_ScriptLive)
        {
            LogCallbackOutsideLife(component->m_Instance, "on_input", SCRIPT_LIFE_NEW);
            return INPUT_RESULT_IGNORED;
        }
        // The component's text objects get the action before the script and regardless of whether
        // the script consumes it afterwards.
        ProcessTextObjectInput(component, params->m_InputAction);
        qeGui::InputAction action;
        memset((void*)&action, 0, sizeof(action));
        ConvertInputAction(params->m_InputAction, &action);
        bool consumed = false;
        HRunningScript running = EnterInstanceScript(component->m_Instance);
        qeGui::Result result = qeGui::DispatchInput(component->m_Scene, &action, 1, &consumed);
        LeaveInstanceScript(running);
        if (result != qeGui::RESULT_OK)
            return INPUT_RESULT_UNKNOWN_ERROR;
        // The script decides whether the action is consumed. A failed dispatch was reported above
        // as an error, so the consumed flag counts only after a successful one.
        return consumed ? INPUT_RESULT_CONSUMED : INPUT_RESULT_IGNORED;
    }

    static void CompGuiOnReload(const ComponentOnReloadParams* params)
    {
        GuiComponent* component = (GuiComponent*)*params->m_UserData;
        // Without a new resource the scene is set up again from the one the component already has.
        if (params->m_Resource)
            component->m_Resource = (GuiSceneResource*)params->m_Resource;
        qeGui::HScene scene = component->m_Scene;
        ClearTextObjects(component);
        HRunningScript running = EnterInstanceScript(component->m_Instance);
        // The old script's final only where its init ran; the new script's
        // init only while the object is between its init and final: a scene
        // still waiting for its init gets it from CompGuiInit, and a going
        // one (its final ran) runs nothing more.
        qeGui::Result result = RunSceneFinal(component);
        if (result != qeGui::RESULT_OK)
            qeLogError("Error when finalizing gui component: %s.", qeGui::ResultToString(result));
        // Every table that points into the content let go below: a name
        // the new content lacks must not keep the old object.
        qeGui::ClearTextures(scene);
        qeGui::ClearFonts(scene);
        qeGui::ClearMaterials(scene);
        qeGui::ClearParticlefxs(scene);
        qeGui::ClearNodes(scene);
        qeGui::ClearLayouts(scene);
        // Fills the existing scene again and makes no new one. The scene's handle and its user
        // data stay the same, so the world's list and the engine's pointer to the component need
        // no change.
        if (SetupGuiScene(component->m_World, component, scene, component->m_Resource))
        {
            // Tests the object and not m_ScriptLive, which RunSceneFinal has just cleared and
            // which would therefore keep the new script from ever starting.
            if (component->m_ObjectLive)
            {
                result = RunSceneInit(component);
                if (result != qeGui::RESULT_OK)
                    qeLogError("Error when initializing gui component: %s.", qeGui::ResultToString(result));
            }
        }
        else
        {
            // No init follows. If the old script was live it now counts as finalized, so the
            // component gets no updates or input, and its messages are dropped, until a later
            // reload succeeds.
            qeLogError("Could not reload scene '%s' because of errors in the resource.",
                       component->m_Content->m_ScriptPath ? component->m_Content->m_ScriptPath : "");
        }
        LeaveInstanceScript(running);
    }

    // ------------------------------------------------------------------ properties

    static const uint64_t PROP_GUI_MATERIAL = qeHashString64("material");
    // This property and the two after it stand for tables, so reading or setting them needs a key
    // that names the entry; "material" above is a single value and takes none.
    static const uint64_t PROP_GUI_MATERIALS = qeHashString64("materials");
    static const uint64_t PROP_GUI_FONTS = qeHashString64("fonts");
    static const uint64_t PROP_GUI_TEXTURES = qeHashString64("textures");

    // The key of option 0; false without one.
    static bool GetKey(const PropertyOptions* options, uint64_t* out_key)
    {
        // Only the first option is looked at. On failure out_key is not written, and both callers
        // answer with PROPERTY_RESULT_INVALID_KEY.
        if (!options || options->m_OptionsCount == 0 || !(options->m_Options[0].m_Flags & PROPERTY_OPTION_FLAG_KEY))
            return false;
        *out_key = options->m_Options[0].m_Value;
        return true;
    }

    // The resource of a keyed scene table, by index into the resource's lists.
    static void* FindKeyedResource(GuiComponent* component, uint64_t id, uint64_t key)
    {
        // Looks in the scene's own tables, so it also finds what CompGuiSetProperty put there. An
        // id that is neither materials nor fonts is taken for textures, so the caller has to rule
        // out other ids first.
        qeGui::HScene scene = component->m_Scene;
        if (id == PROP_GUI_MATERIALS)
            return qeGui::GetMaterial(scene, key);
        if (id == PROP_GUI_FONTS)
            return GuiFontResource(qeGui::GetFont(scene, key));
        return qeGui::GetTexture(scene, key);
    }

    static PropertyResult CompGuiGetProperty(const GetPropertyParams* params, PropertyValue* out_value)
    {
        GuiComponent* component = (GuiComponent*)*params->m_UserData;
        qeResource::HFactory factory = component->m_World->m_Context->m_Factory;
        uint64_t id = params->m_PropertyId;
        if (id == PROP_GUI_MATERIAL)
        {
            // The same precedence as in SceneMaterial, so the property names the material the
            // scene is drawn with.
            void* material = component->m_Material ? component->m_Material : component->m_Content->m_Material;
            return GetResourcePathProperty(factory, material, *out_value);
        }
        if (id == PROP_GUI_MATERIALS || id == PROP_GUI_FONTS || id == PROP_GUI_TEXTURES)
        {
            uint64_t key = 0;
            if (!GetKey(params->m_Options, &key))
                return PROPERTY_RESULT_INVALID_KEY;
            return GetResourcePathProperty(factory, FindKeyedResource(component, id, key), *out_value);
        }
        // Ids that are not about resources are left to handlers registered by property id; an id
        // without a handler is reported as not found.
        GuiGetPropertyHandler handler = FindGuiGetPropertyHandler(id);
        return handler ? handler(component->m_Scene, *params, *out_value) : PROPERTY_RESULT_NOT_FOUND;
    }

    static void KeepResource(GuiComponent* component, void* resource)
    {
        // Grows by one place when full, so the push has room. An entry is held until the component
        // is destroyed, even if its key is given another resource in the meantime.
        if (component->m_Resources.Full())
            component->m_Resources.OffsetCapacity(1);
        component->m_Resources.Push(resource);
    }

    static PropertyResult CompGuiSetProperty(const SetPropertyParams* params)
    {
        GuiComponent* component = (GuiComponent*)*params->m_UserData;
        qeResource::HFactory factory = component->m_World->m_Context->m_Factory;
        qeGui::HScene scene = component->m_Scene;
        uint64_t id = params->m_PropertyId;
        // The reference is kept in m_Material itself and not in m_Resources; DestroyComponentNow
        // releases it separately.
        if (id == PROP_GUI_MATERIAL)
            return SetResourceFromProperty(factory, params->m_Value, EXT_HASH_MATERIALC, &component->m_Material);
        if (id != PROP_GUI_MATERIALS && id != PROP_GUI_FONTS && id != PROP_GUI_TEXTURES)
        {
            GuiSetPropertyHandler handler = FindGuiSetPropertyHandler(id);
            return handler ? handler(scene, *params) : PROPERTY_RESULT_NOT_FOUND;
        }
        uint64_t key = 0;
        if (!GetKey(params->m_Options, &key))
            return PROPERTY_RESULT_INVALID_KEY;
        uint64_t extension = id == PROP_GUI_FONTS ? EXT_HASH_FONTC : id == PROP_GUI_TEXTURES ? EXT_HASH_TEXTURESETC : EXT_HASH_MATERIALC;
        // Starts as null, so there is no earlier resource in it to replace. After success it
        // carries one reference that this function has to hand on or release.
        void* resource = 0;
        PropertyResult result = SetResourceFromProperty(factory, params->m_Value, extension, &resource);
        if (result != PROPERTY_RESULT_OK)
            return result;
        qeGui::Result added = qeGui::RESULT_OK;
        if (id == PROP_GUI_FONTS)
        {
            added = AddGuiFont(factory, scene, key, (FontResource*)resource);
            if (added != qeGui::RESULT_OK)
                qeLogError("Unable to set font `%s` property in component `%s`", qeHashReverseSafe64(key),
                           component->m_Content->m_ScriptPath ? component->m_Content->m_ScriptPath : "");
        }
        else if (id == PROP_GUI_TEXTURES)
        {
            const TextureSetResource* texture_set = (const TextureSetResource*)resource;
            // The size stays 0 by 0 when the texture set has no texture, and the entry is added to
            // the scene all the same.
            uint32_t width = 0, height = 0;
            if (texture_set->m_Texture)
            {
                width = texture_set->m_Texture->m_OriginalWidth;
                height = texture_set->m_Texture->m_OriginalHeight;
            }
            added = qeGui::AddTexture(scene, key, resource, qeGui::NODE_TEXTURE_TYPE_TEXTURE_SET, width, height);
            if (added != qeGui::RESULT_OK)
                qeLogError("Unable to add texture '%s' to scene (%d)", qeHashReverseSafe64(key), (int)added);
        }
        else
        {
            added = qeGui::AddMaterial(scene, key, resource);
            if (added != qeGui::RESULT_OK)
                qeLogError("Unable to add material '%s' to scene (%d)", qeHashReverseSafe64(key), (int)added);
            else
                qeGui::ResolveNodeMaterials(scene);
        }
        if (added != qeGui::RESULT_OK)
        {
            // The scene did not take the resource, so the reference obtained above is given back
            // here; otherwise nothing would hold it and it would never be released.
            qeResource::Release(factory, resource);
            return PROPERTY_RESULT_BUFFER_OVERFLOW;
        }
        // From here the component owns the reference. The scene's table stores just the pointer,
        // so the resource has to stay held for as long as the scene may use it.
        KeepResource(component, resource);
        return PROPERTY_RESULT_OK;
    }

    // ------------------------------------------------------------------ the type

    static int32_t ReadSetting(qeConfigFile::HConfig config, const char* key, int32_t default_value)
    {
        // Without a configuration each setting has its default, so the component type can also be
        // created without a project file.
        return config ? qeConfigFile::GetInt(config, key, default_value) : default_value;
    }

    static uint32_t NonNegative(int32_t value)
    {
        // Settings are signed but used as capacities. Converted directly, -1 would become
        // 4294967295; here it becomes 0, as does each negative value.
        return value > 0 ? (uint32_t)value : 0;
    }

    static void FillNodeTypeParams(const GuiComponentContext* context, GuiNodeTypeCreateParams* params)
    {
        // Shared by CompGuiNewContext and CompGuiDeleteContext, so that the custom node types are
        // destroyed with the same values they were created with.
        params->m_Config = context->m_Config;
        params->m_Factory = context->m_Factory;
        params->m_RenderContext = context->m_RenderContext;
        params->m_GuiContext = context->m_GuiContext;
        params->m_ScriptContext = context->m_ScriptContext;
        params->m_ContextTable = context->m_ContextTable;
    }

    static void* NamedContext(const ComponentTypeCreateContext* create_context, const char* name)
    {
        // A table without capacity is not searched at all. Null means that nothing was registered
        // under the name; the caller has to cast to the type that was registered, as the table
        // holds plain pointers.
        void* const* found = create_context->m_Contexts.Capacity() ? create_context->m_Contexts.Get(qeHashString64(name)) : 0;
        return found ? *found : 0;
    }

    // The hash of the engine's own compiled text material, read from the
    // built-in archive alone and not loaded: once the built-ins are
    // unmounted, fonts and labels naming its path get what the game holds
    // there. 0 when the factory has no built-in archive.
    static uint64_t BuiltinTextDataHash(qeResource::HFactory factory)
    {
        void* data = 0;
        uint32_t size = 0;
        if (qeResource::GetBuiltinRaw(factory, BUILTIN_TEXT_MATERIAL_PATH, &data, &size) != qeResource::RESULT_OK)
            return 0;
        uint64_t hash = qeHashBufferNoReverse64(data, size);
        // GetBuiltinRaw hands the buffer over to the caller. Only the hash is kept, so the buffer
        // is freed at once.
        free(data);
        return hash;
    }

    Result CompGuiNewContext(const ComponentTypeCreateContext* create_context, ComponentType* type)
    {
        PrepareGuiPropertyHandlers();
        qeConfigFile::HConfig config = create_context->m_Config;
        int32_t max_count = ReadSetting(config, "gui.max_count", 64);
        int32_t max_particlefx = ReadSetting(config, "gui.max_particlefx_count", 64);
        int32_t max_particles = ReadSetting(config, "gui.max_particle_count", 1024);
        int32_t max_animations = ReadSetting(config, "gui.max_animation_count", 1024);
        int32_t max_particle_buffers = ReadSetting(config, "gui.max_particle_buffer_count", 1024);
        int32_t max_instances = ReadSetting(config, "gui.max_instance_count", MAX_GUI_WORLDS);
        // Checked before the context is allocated, so the early return has nothing to free. 128 is
        // accepted and 129 is refused. A negative value passes, becomes a capacity of 0 below, and
        // each new world then logs the warning about a full list.
        if (max_instances > MAX_GUI_WORLDS)
        {
            qeLogError("`gui.max_instance_count` has a maximum value of 128, but it is set to %d. Decrease the value in "
                       "`game.project`",
                       max_instances);
            return RESULT_UNKNOWN_ERROR;
        }

        GuiComponentContext* context = new GuiComponentContext();
        context->m_Factory = create_context->m_Factory;
        context->m_Config = config;
        context->m_ContextTable = create_context->GetContextTable();
        context->m_RenderContext = GetTypeRenderContext(create_context);
        // Either of these two may be null when it was not registered. The steps below that need
        // one test for it, and the type is registered regardless.
        context->m_GuiContext = (qeGui::HContext)NamedContext(create_context, "guic");
        context->m_ScriptContext = (qeScript::HContext)NamedContext(create_context, "gui_scriptc");
        context->m_MaxGuiComponents = NonNegative(max_count);
        context->m_MaxParticleFXCount = NonNegative(max_particlefx);
        context->m_MaxParticleCount = NonNegative(max_particles);
        context->m_MaxAnimationCount = NonNegative(max_animations);
        context->m_MaxParticleBufferCount = NonNegative(max_particle_buffers);
        // Reserved once. CompGuiNewWorld never grows the list but tests whether it is full, so
        // this number is the real limit.
        context->m_Worlds.SetCapacity(NonNegative(max_instances));
        // Text nodes in a font over the built-in text material draw with its
        // GUI variant: in the GUI's pass, in the order of the scene's nodes.
        if (context->m_RenderContext && context->m_Factory)
        {
            context->m_MaterialType = qeResource::FindTypeByExtension(context->m_Factory, "materialc");
            if (context->m_MaterialType)
                context->m_BuiltinTextDataHash = BuiltinTextDataHash(context->m_Factory);
        }

        if (context->m_GuiContext)
            InstallGuiContextCallbacks(context->m_GuiContext);
        if (context->m_ScriptContext)
        {
            qeGui::InitializeScript(context->m_ScriptContext);
            PublishGuiGameObjectFunction(context->m_ScriptContext);
        }

        type->SetContext(context);
        type->SetUpdateOrder(300);
        // CompGuiCreate stores the component's address in this user data, and the callbacks for
        // init, final, messages, input, reload and properties read it back from there. Without it
        // they could not find their component.
        type->SetStoresComponentUserData(true);
        type->SetRequiresWorldTransforms(false);
        type->SetNewWorldFunction(CompGuiNewWorld);
        type->SetDeleteWorldFunction(CompGuiDeleteWorld);
        type->SetCreateFunction(CompGuiCreate);
        type->SetDestroyFunction(CompGuiDestroy);
        type->SetInitFunction(CompGuiInit);
        type->SetFinalFunction(CompGuiFinal);
        type->SetAddToUpdateFunction(CompGuiAddToUpdate);
        type->SetUpdateFunction(CompGuiUpdate);
        type->SetRenderFunction(CompGuiRender);
        type->SetSceneNodeChildrenFunction(CompGuiIterChildren);
        type->SetSceneNodePropertiesFunction(CompGuiIterProperties);
        type->SetOnMessageFunction(CompGuiOnMessage);
        type->SetOnInputFunction(CompGuiOnInput);
        type->SetOnReloadFunction(CompGuiOnReload);
        type->SetGetPropertyFunction(CompGuiGetProperty);
        type->SetSetPropertyFunction(CompGuiSetProperty);
        type->SetGetComponentFunction(CompGuiGetComponent);

        GuiNodeTypeCreateParams node_params;
        FillNodeTypeParams(context, &node_params);
        // Comes last because the node types receive the finished context. A failure is only
        // logged: scenes without custom node types work without them, so the component type stays
        // available.
        int32_t result = CreateGuiNodeTypes(&node_params, context);
        if (result != 0)
            qeLogError("Failed to initialize gui component custom node types: %d", result);
        return RESULT_OK;
    }

    Result CompGuiDeleteContext(const ComponentTypeCreateContext*, ComponentType* type)
    {
        GuiComponentContext* context = (GuiComponentContext*)type->m_Context;
        // Null when CompGuiNewContext failed before it set the context, or when the context has
        // already been deleted. There is nothing to undo in either case.
        if (!context)
            return RESULT_OK;
        GuiNodeTypeCreateParams node_params;
        FillNodeTypeParams(context, &node_params);
        // The reverse of the creation: the node types go while the contexts and the factory they
        // are given can still be reached through this one.
        DestroyGuiNodeTypes(&node_params, context);
        ClearGuiPropertyHandlers();
        if (context->m_GuiContext)
            ResetGuiContextCallbacks(context->m_GuiContext);
        // The context holds its own reference to this material, and releasing it needs the factory
        // stored in the context, so it has to happen before the delete.
        if (context->m_GuiTextMaterial)
            qeResource::Release(context->m_Factory, context->m_GuiTextMaterial);
        delete context;
        // Makes a second call end at the test above instead of deleting the context twice.
        type->m_Context = 0;
        return RESULT_OK;
    }

    // Static because AddComponentTypeDescriptor links this very object into a list; it has to
    // exist for as long as the list is used.
    static ComponentTypeDescriptor g_GuiComponentTypeDescriptor;

    void RegisterGuiComponentType()
    {
        // Linking the descriptor twice would make the list a loop.
        static bool registered = false;
        if (registered)
            return;
        registered = true;
        AddComponentTypeDescriptor(&g_GuiComponentTypeDescriptor, "guic", CompGuiNewContext, CompGuiDeleteContext);
    }
}
