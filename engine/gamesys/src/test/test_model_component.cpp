// The model component and the "model" module on a real OpenGL context (Mesa
// under Xvfb), over the model game of src/test/model_game compiled by the
// content tool: collections of the register with real prototypes, the
// script component running scene/driver.script, and models over the
// two-bone rig ("root", and "arm" one unit along X) with the animations
// "spin" (the root turns a quarter turn about Z in one second) and "idle".
//
// Lua runs inside a game object's script: Step() sets the global STEP and
// posts "step" to the object's script, which calls it and records the error
// text in STEP_ERROR; every other message the script gets lands in MESSAGES.
#include "../../../render/src/test/test_render_window.h"

#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_res.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/model.h>
#include <qesdk/gamesys/render_target.h>
#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/message.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "../gamesys/components/comp_model_private.h"
#include "../gamesys/components/comp_private.h"
#include "gameobject/comp_script.h"
#include "gameobject/res_gameobject.h"
#include "test_gamesys_script.h"
#include "test_lua_run.h"
#include "test_resource_types.h"

namespace
{
    using namespace qeGameSystem;
    using namespace qeGameObject;

    class ModelComponentTest : public qeRenderTest::RenderWindowTest
    {
    protected:
        bool UseScriptContext() override { return true; }

        void SetUp() override
        {
            qeRenderTest::RenderWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            qeHashEnableReverseHash(true);
            qeYDF::RegisterAllTypes();
            L = qeScript::GetLuaState(m_Script);
            m_Register = NewRegister();
            ASSERT_NE(nullptr, m_Register);
            InitializeScriptModule(m_Script);
            ScriptModelRegister(L);

            m_Factory = qeGameSystemTest::NewFactoryOverCopy(QE_GAMESYS_MODEL_GAME_DIR, m_Dir.m_Path);
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_TRUE(qeGameSystemTest::AddMaterialResourceTypes(m_Factory, m_Context, m_Render));
            const qeGameSystemTest::ResourceType types[] = {
                {"render_targetc", m_Render, ResRenderTargetPreload, ResRenderTargetCreate, 0, ResRenderTargetDestroy, ResRenderTargetRecreate},
                {"skeletonc", 0, ResSkeletonPreload, ResSkeletonCreate, 0, ResSkeletonDestroy, ResSkeletonRecreate},
                {"meshsetc", 0, ResMeshSetPreload, ResMeshSetCreate, 0, ResMeshSetDestroy, ResMeshSetRecreate},
                {"animationsetc", 0, ResAnimationSetPreload, ResAnimationSetCreate, 0, ResAnimationSetDestroy, ResAnimationSetRecreate},
                {"rigscenec", 0, ResRigScenePreload, ResRigSceneCreate, 0, ResRigSceneDestroy, ResRigSceneRecreate},
                {"modelc", m_Render, ResModelPreload, ResModelCreate, 0, ResModelDestroy, ResModelRecreate},
                {"goc", m_Register, ResPrototypePreload, ResPrototypeCreate, 0, ResPrototypeDestroy, ResPrototypeRecreate},
                {"collectionc", m_Register, ResCollectionPreload, ResCollectionCreate, 0, ResCollectionDestroy, ResCollectionRecreate},
            };
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));
            ASSERT_TRUE(qeGameSystemTest::AddScriptTypes(m_Factory, m_Register, m_Script));

            m_ModelContext.m_RenderContext = m_Render;
            m_ModelContext.m_Factory = m_Factory;
            m_ModelContext.m_MaxModelCount = 128;
            m_ModelContext.m_MaxBoneMatrixTextureWidth = 1024;
            m_ModelContext.m_MaxBoneMatrixTextureHeight = 1024;
            ComponentType model_type;
            memset((void*)&model_type, 0, sizeof(model_type));
            SetupModelComponentType(&model_type, &m_ModelContext);
            model_type.m_Name = "modelc";
            model_type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "modelc");
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &model_type));
        }

        void TearDown() override
        {
            if (m_Main)
                qeResource::Release(m_Factory, m_Main);
            for (HCollection collection : m_Collections)
                DeleteCollection(collection);
            if (m_Register)
            {
                PostUpdateRegister(m_Register);
                DeleteRegister(m_Register);
            }
            if (m_Factory)
            {
                EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory)) << "a resource outlived the test";
                qeResource::DeleteFactory(m_Factory);
            }
            qeHashEnableReverseHash(false);
            qeRenderTest::RenderWindowTest::TearDown();
        }

        void LoadMain()
        {
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/scene/main.collectionc", &m_Main));
            m_Collection = GetResourceCollection(m_Main);
            ASSERT_NE(0u, m_Collection);
            ASSERT_TRUE(Init(m_Collection));
        }

        // A collection of its own, of `capacity` instances.
        HCollection NewTestCollection(const char* name, uint32_t capacity)
        {
            HCollection collection = NewCollection(name, m_Factory, m_Register, capacity, 0, 0);
            EXPECT_NE(0u, collection);
            if (collection)
                m_Collections.push_back(collection);
            return collection;
        }

        void Frame(float dt, HCollection collection = 0)
        {
            collection = collection ? collection : m_Collection;
            UpdateContext context;
            context.m_DT = dt;
            Update(collection, &context);
            PostUpdate(collection);
            PostUpdateRegister(m_Register);
        }

        // Runs `code` as the body of a function(self) inside the script of
        // `id`; the Lua error text, or "".
        std::string Step(const char* id, const std::string& code, HCollection collection = 0)
        {
            collection = collection ? collection : m_Collection;
            std::string error = Run("STEP = function(self) " + code + "\nend STEP_DONE = false STEP_ERROR = false");
            if (!error.empty())
                return "bad step: " + error;
            qeMessage::URL url;
            qeMessage::ClearURL(&url);
            url.m_Socket = GetCollectionSocket(collection);
            url.m_Path = qeHashString64(id);
            url.m_Fragment = qeHashString64("script");
            EXPECT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &url, qeHashString64("step"), 0, 0, 0, 0, 0, 0));
            for (int i = 0; i < 3 && Run("assert(STEP_DONE)") != ""; ++i)
                Frame(0.0f, collection);
            if (Run("assert(STEP_DONE)") != "")
                return "the step did not run";
            return Run("assert(not STEP_ERROR, STEP_ERROR)");
        }

        std::string Run(const std::string& code) { return qeGameSystemTest::RunLua(L, code); }

        ModelWorld* WorldOf(HCollection collection)
        {
            int32_t index = FindComponentTypeIndex(collection, qeHashString64("modelc"));
            return index < 0 ? 0 : (ModelWorld*)GetCollectionWorld(collection, (uint32_t)index);
        }

        // One instance of `prototype` at `position` in a new initialised collection.
        HInstance Place(HCollection collection, const char* prototype, float x, float y)
        {
            HInstance instance = CreateInstance(collection, prototype);
            EXPECT_NE(0u, instance) << prototype;
            if (instance)
                SetInstancePosition(instance, qeVMath::Vector3(x, y, 0.0f));
            return instance;
        }

        // The collection's models drawn through the render list over black,
        // one world unit 8 pixels from the bottom left; the frame read back.
        // `between` runs after the render list is made, before it is drawn
        // (where the render script's messages and update run).
        std::vector<uint8_t> Draw(HCollection collection, const std::function<void()>& between = std::function<void()>())
        {
            qeRender::ResetRenderList(m_Render);
            Render(collection);
            if (between)
                between();
            qeGraphics::Clear(m_Context, qeGraphics::BUFFER_TYPE_COLOR0_BIT, 0, 0, 0, 255, 1.0f, 0);
            qeRender::SetViewProjection(m_Render, qeVMath::Matrix4(), qeVMath::MakeOrthographic(0.0f, 4.0f, 0.0f, 4.0f, -1.0f, 1.0f));
            qeRender::Predicate* predicate = qeRender::NewPredicate();
            qeRender::AddPredicateTag(predicate, qeHashString64("model"));
            qeRender::DrawRenderList(m_Render, predicate, 0, 0, 0);
            qeRender::DeletePredicate(predicate);
            std::vector<uint8_t> frame = ReadFrame();
            qeRender::ClearRenderObjects(m_Render);
            return frame;
        }

        // Pixels of a drawn frame that are not black.
        static uint32_t Lit(const std::vector<uint8_t>& frame)
        {
            uint32_t count = 0;
            for (size_t i = 0; i + 3 < frame.size(); i += 4)
                count += (frame[i] | frame[i + 1] | frame[i + 2]) != 0;
            return count;
        }

        // Pixel at world (x, y) of a frame drawn by Draw.
        std::string At(const std::vector<uint8_t>& frame, float x, float y)
        {
            return Pixel(frame, (int32_t)(x * 8.0f), (int32_t)(m_Height - y * 8.0f));
        }

        HInstance Find(const char* id, HCollection collection = 0)
        {
            return FindInstanceById(collection ? collection : m_Collection, qeHashString64(id));
        }

        ModelComponent* Model(HInstance instance)
        {
            uint32_t type_index = 0;
            void* component = 0;
            EXPECT_EQ(RESULT_OK, GetComponent(instance, qeHashString64("model"), &type_index, &component, 0));
            return (ModelComponent*)component;
        }

        float Cursor(HInstance instance)
        {
            float cursor = -1.0f;
            EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyNumber(instance, qeHashString64("model"), qeHashString64("cursor"), &cursor));
            return cursor;
        }

        void Reload(const char* path)
        {
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, path, 0)) << path;
        }

        lua_State*               L = 0;
        qeTest::TempDir          m_Dir{"qe_model_component"};
        qeResource::HFactory     m_Factory = 0;
        HRegister                m_Register = 0;
        ModelContext             m_ModelContext;
        void*                    m_Main = 0;
        HCollection              m_Collection = 0;
        std::vector<HCollection> m_Collections;
    };

    // ------------------------------------------------------------------ world and lifecycle

    // Bone objects: one per bone, named "/instance<n>", bone 0 under the
    // model's object at the component's position, bone 1 under bone 0; the
    // arm's object follows the root's rotation frame by frame. The mesh
    // hanging from the arm follows the arm; the skinned one only the model.
    TEST_F(ModelComponentTest, BoneObjectsAndBoneAttachedMeshesFollowTheAnimation)
    {
        LoadMain();
        HInstance hero = Find("/hero");
        ModelComponent* c = Model(hero);
        ASSERT_NE(nullptr, c);
        ASSERT_EQ(2u, c->m_Bones.Size());
        HInstance root = c->m_Bones[0], arm = c->m_Bones[1];
        EXPECT_EQ(hero, GetParent(root));
        EXPECT_EQ(root, GetParent(arm));
        EXPECT_TRUE(IsBone(root) && IsBone(arm));
        for (HInstance bone : {root, arm})
            EXPECT_EQ(0, strncmp("/instance", qeHashReverseSafe64(GetInstanceId(bone)), 9)) << qeHashReverseSafe64(GetInstanceId(bone));
        EXPECT_EQ(4u, GetInstanceCount(m_Collection));

        ASSERT_EQ("", Step("/hero", "model.play_anim('#model', 'spin', go.PLAYBACK_ONCE_FORWARD)"));
        for (int frame = 0; frame < 3; ++frame)
        {
            Frame(0.25f);
            UpdateCollectionTransforms(m_Collection);
            float angle = (float)M_PI_2 * Cursor(hero);
            SCOPED_TRACE(frame);
            // hero at (0, 1, 0), the component 2 along X, the arm 1 along the turned X.
            qeVMath::Vector3 p = GetInstanceWorldPosition(arm);
            EXPECT_NEAR(2.0f + cosf(angle), p.x, 1e-3f);
            EXPECT_NEAR(1.0f + sinf(angle), p.y, 1e-3f);
            EXPECT_NEAR(2.0f, GetInstanceWorldPosition(root).x, 1e-4f);
            ASSERT_EQ(3u, c->m_Items.Size());
            for (uint32_t i = 0; i < 3; ++i)
            {
                const ModelRenderItem& item = c->m_Items[i];
                qeVMath::Vector3 t(item.m_World.m_Col[3].x, item.m_World.m_Col[3].y, item.m_World.m_Col[3].z);
                if (item.m_ModelId == qeHashString64("hand"))
                {
                    EXPECT_EQ(1u, item.m_BoneIndex);
                    EXPECT_NEAR(p.x, t.x, 1e-3f);
                    EXPECT_NEAR(p.y, t.y, 1e-3f);
                }
                else
                {
                    EXPECT_NEAR(7.0f, t.x, 1e-4f) << "skinned: the model's transform and its own offset only";
                    EXPECT_NEAR(1.0f, t.y, 1e-4f);
                }
            }
        }
        EXPECT_GT(Cursor(hero), 0.5f);

        // The rig has no IK constraints: both IK operations refuse.
        EXPECT_FALSE(CompModelSetIKTargetPosition(c, qeHashString64("reach"), 1.0f, qeVMath::Vector3(1, 2, 3)));
        EXPECT_FALSE(CompModelSetIKTargetInstance(c, qeHashString64("reach"), 1.0f, qeHashString64("/plain")));
    }

    TEST_F(ModelComponentTest, TheModelAfterTheLastSlotIsRefusedWithTheSettingToRaise)
    {
        HCollection collection = NewTestCollection("many", 200);
        qeTest::LogCapture log;
        for (int i = 0; i < 128; ++i)
            ASSERT_NE(0u, CreateInstance(collection, "/scene/noskel.goc")) << i;
        EXPECT_EQ(0u, CreateInstance(collection, "/scene/noskel.goc"));
        EXPECT_TRUE(log.Contains("Model could not be created since the buffer is full (128). Increase the 'model.max_count' value in "
                                 "[game.project](morvel://open?path=/game.project)"));
    }

    // A collection one instance short of the bones: the bone objects made
    // before the failure are deleted with the model, not left behind.
    TEST_F(ModelComponentTest, AFailedBoneCreationLeavesNoBoneObjectsBehind)
    {
        HCollection collection = NewTestCollection("small", 2);
        qeTest::LogCapture log;
        EXPECT_EQ(0u, CreateInstance(collection, "/scene/hero.goc"));
        EXPECT_TRUE(log.Contains("Failed to create game objects for bones in model. Consider increasing collection max instances "
                                 "(collection.max_instances)."));
        Frame(0.0f, collection);
        EXPECT_EQ(0u, GetInstanceCount(collection));
        // Its slots are free again: a model without bones fits twice.
        EXPECT_NE(0u, CreateInstance(collection, "/scene/noskel.goc"));
        EXPECT_NE(0u, CreateInstance(collection, "/scene/noskel.goc"));
    }

    TEST_F(ModelComponentTest, WithoutASkeletonNoBoneObjectsAreMadeAndTheAnimationStillPlays)
    {
        HCollection collection = NewTestCollection("noskel", 8);
        qeTest::LogCapture log;
        HInstance instance = CreateInstance(collection, "/scene/noskel.goc");
        ASSERT_NE(0u, instance);
        EXPECT_TRUE(log.Contains("Model has animations but no skeleton set. Only morph target animations will be used."));
        EXPECT_EQ(0u, Model(instance)->m_Bones.Size());
        EXPECT_EQ(1u, GetInstanceCount(collection));
        ASSERT_TRUE(Init(collection));
        Frame(0.25f, collection);
        Frame(0.25f, collection);
        uint64_t animation = 0;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyHash(instance, qeHashString64("model"), qeHashString64("animation"), &animation));
        EXPECT_EQ(qeHashString64("spin"), animation);
        EXPECT_NEAR(0.5f, Cursor(instance), 0.01f);
    }

    // Every root bone hangs from the model's object, not from a bone object
    // at index -1.
    TEST_F(ModelComponentTest, EveryRootBoneObjectHangsFromTheModelsObject)
    {
        HCollection collection = NewTestCollection("roots", 8);
        HInstance instance = CreateInstance(collection, "/scene/tworoots.goc");
        ASSERT_NE(0u, instance);
        ModelComponent* c = Model(instance);
        ASSERT_EQ(3u, c->m_Bones.Size());
        EXPECT_EQ(instance, GetParent(c->m_Bones[0]));
        EXPECT_EQ(c->m_Bones[0], GetParent(c->m_Bones[1]));
        EXPECT_EQ(instance, GetParent(c->m_Bones[2]));
        EXPECT_EQ(2u, GetChildCount(instance));
    }

    // A completion releases the play_anim record and clears the component's
    // callback; the reloaded animation set restarts the looping default
    // animation, whose keyframe events must find no released record (ASan).
    TEST_F(ModelComponentTest, AnimationSetReloadRestartsTheDefaultAnimationAfterACompletedCallback)
    {
        LoadMain();
        HInstance hero = Find("/hero");
        // The first record is replaced before it completes.
        ASSERT_EQ("", Step("/hero", "model.play_anim('#model', 'spin', go.PLAYBACK_ONCE_FORWARD, {}, function() FIRST = true end)\n"
                                    "model.play_anim('#model', 'spin', go.PLAYBACK_ONCE_FORWARD, nil, function(self, id, message)\n"
                                    "  CALLS = (CALLS or 0) + 1 end)"));
        for (int i = 0; i < 6; ++i)
            Frame(0.25f);
        EXPECT_EQ("", Run("assert(CALLS == 1, tostring(CALLS)) assert(not FIRST)"));
        ModelComponent* c = Model(hero);
        EXPECT_EQ(nullptr, (void*)c->m_AnimationDone);

        std::vector<HInstance> old_bones(c->m_Bones.Begin(), c->m_Bones.End());
        Reload("/models/anim.animationsetc");
        uint64_t animation = 0;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyHash(hero, qeHashString64("model"), qeHashString64("animation"), &animation));
        EXPECT_EQ(qeHashString64("idle"), animation);
        for (int i = 0; i < 6; ++i)
            Frame(0.25f);
        EXPECT_EQ(2u, c->m_Bones.Size());
        for (HInstance bone : old_bones)
            EXPECT_FALSE(IsInstanceAlive(bone));
        EXPECT_EQ(4u, GetInstanceCount(m_Collection));
        EXPECT_EQ("", Run("assert(CALLS == 1)"));
    }

    // A model reload that cannot rebuild (the old bone objects still hold the
    // collection's slots) keeps an empty component: frames, messages and
    // properties go on without crashing.
    TEST_F(ModelComponentTest, AFailedRebuildKeepsAnEmptyComponentThatStillAnswers)
    {
        HCollection collection = NewTestCollection("tight", 3);
        HInstance hero = CreateInstance(collection, "/scene/hero.goc");
        ASSERT_NE(0u, hero);
        ASSERT_TRUE(SetIdentifier(collection, hero, "/hero") == RESULT_OK);
        ASSERT_TRUE(Init(collection));
        Frame(0.25f, collection);
        {
            qeTest::LogCapture log;
            Reload("/models/bones.modelc");
            EXPECT_TRUE(log.Contains("Failed to create game objects for bones in model."));
        }
        ModelComponent* c = Model(hero);
        EXPECT_EQ(0u, c->m_Items.Size());
        EXPECT_EQ(nullptr, (void*)c->m_RigInstance);
        Frame(0.25f, collection);
        EXPECT_EQ(0u, c->m_Flags & MODEL_FLAG_UPDATED);
        EXPECT_EQ(1u, GetInstanceCount(collection));
        EXPECT_EQ("", Step("/hero", "assert(go.get('#model', 'cursor') == 0)\n"
                                    "msg.post('#model', 'disable') msg.post('#model', 'enable')\n"
                                    "model.cancel('#model') model.reset_constant('#model', 'tint')\n"
                                    "assert(next(model.get_mesh_aabb('#model')) == nil)",
                                    collection));
        Frame(0.25f, collection);
        EXPECT_EQ(PROPERTY_RESULT_UNSUPPORTED_VALUE,
                  SetProperty(hero, qeHashString64("model"), qeHashString64("skin"), PropertyOptions(), PropertyVariant::FromHash(1)));
    }

    TEST_F(ModelComponentTest, AModelReloadRebuildsItemsAndBonesWithoutLeaks)
    {
        LoadMain();
        HInstance hero = Find("/hero");
        ASSERT_EQ(PROPERTY_RESULT_OK, SetProperty(hero, qeHashString64("model"), qeHashString64("texture1"), PropertyOptions(),
                                                  PropertyVariant::FromHash(qeHashString64("/models/checker.texturec"))));
        for (int round = 0; round < 2; ++round)
        {
            Reload("/models/bones.modelc");
            Frame(0.25f);
        }
        ModelComponent* c = Model(hero);
        EXPECT_EQ(3u, c->m_Items.Size());
        EXPECT_EQ(2u, c->m_Bones.Size());
        EXPECT_NE(nullptr, (void*)c->m_RigInstance);
        EXPECT_NE(nullptr, (void*)c->m_Textures[1]) << "overrides stay";
        EXPECT_EQ(4u, GetInstanceCount(m_Collection));
    }

    // A material with a custom per-vertex attribute gives every item a
    // vertex buffer slot; a value set on the model lives in the world's pool
    // until a reload rebuilds the items, which gives the entry back.
    TEST_F(ModelComponentTest, AReloadGivesBackTheItemsDynamicAttributeEntries)
    {
        HCollection collection = NewTestCollection("tinted", 4);
        HInstance instance = CreateInstance(collection, "/scene/tinted.goc");
        ASSERT_NE(0u, instance);
        ModelComponent* c = Model(instance);
        ASSERT_EQ(3u, c->m_Items.Size());
        EXPECT_EQ(3u, c->m_VertexBuffers.Size());
        EXPECT_EQ(0u, c->m_Items[0].m_VertexBufferSlot);
        uint32_t type_index = 0;
        void* component = 0;
        ModelWorld* world = 0;
        ASSERT_EQ(RESULT_OK, GetComponent(instance, qeHashString64("model"), &type_index, &component, (void**)&world));
        const uint64_t model = qeHashString64("model");
        ASSERT_EQ(PROPERTY_RESULT_OK, SetProperty(instance, model, qeHashString64("tint"), PropertyOptions(),
                                                  PropertyVariant::FromVector4(qeVMath::Vector4(0.5f, 0.25f, 1.0f, 1.0f))));
        EXPECT_GE(c->m_Items[0].m_DynamicAttributeIndex, 0);
        EXPECT_EQ(1u, world->m_DynamicAttributePool.m_Entries.Size());
        qeVMath::Vector4 tint;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyVector4(instance, model, qeHashString64("tint"), &tint));
        EXPECT_EQ(0.25f, tint.y);

        Reload("/models/tinted.modelc");
        EXPECT_EQ(-1, c->m_Items[0].m_DynamicAttributeIndex);
        EXPECT_EQ(0u, world->m_DynamicAttributePool.m_Entries.Size());
    }

    // Each part of the rig the main collection's models share (no other
    // resource holds them), reloaded with its own bytes while the models
    // animate and draw: the skeleton and the animation set the rig
    // instances read, the mesh set the model resources' meshes and the
    // render items point into, and the rig scene, whose reload took the only
    // reference on all three. The frames and draws after each reload read
    // nothing a reload freed (ASan), and the models draw as before.
    TEST_F(ModelComponentTest, RigPartsReloadedUnderAnimatingModels)
    {
        LoadMain();
        HInstance hero = Find("/hero"), plain = Find("/plain");
        ASSERT_EQ("", Step("/hero", "model.play_anim('#model', 'spin', go.PLAYBACK_LOOP_FORWARD)"));
        Frame(0.25f);
        ASSERT_GT(Lit(Draw(m_Collection)), 0u);
        const char* const paths[] = {"/models/rig.skeletonc", "/models/attached.meshsetc", "/models/anim.animationsetc",
                                     "/models/anim.rigscenec"};
        for (const char* path : paths)
        {
            SCOPED_TRACE(path);
            ASSERT_EQ("", Step("/plain", "model.play_anim('#model', 'spin', go.PLAYBACK_LOOP_FORWARD)"));
            Frame(0.25f);
            Reload(path);
            Frame(0.25f);
            Frame(0.25f);
            EXPECT_GT(Lit(Draw(m_Collection)), 0u);
            for (HInstance instance : {hero, plain})
            {
                ModelComponent* c = Model(instance);
                EXPECT_EQ(3u, c->m_Items.Size());
                EXPECT_NE(nullptr, (void*)c->m_RigInstance);
                EXPECT_EQ(c->m_Resource->m_Meshes.Size(), c->m_Items.Size());
            }
            EXPECT_EQ(2u, Model(hero)->m_Bones.Size());
            EXPECT_EQ(4u, GetInstanceCount(m_Collection));
        }
    }

    // The models rebuilt after the frame's render list was made and before
    // it is drawn (a replacement from the render script), once or twice in
    // the frame: by a mesh set they no longer fit (no meshes left), by the
    // mesh set that brings their meshes back, by their model and rig scene.
    // The rebuilt models are passed by in that frame's draw, which reads
    // nothing they let go of, and the next frame draws what they hold.
    TEST_F(ModelComponentTest, AModelRebuiltWhileItsFrameIsDrawnIsPassedByInThatFrame)
    {
        LoadMain();
        Frame(0.25f);
        const uint32_t whole = Lit(Draw(m_Collection));
        ASSERT_GT(whole, 0u);
        const std::string mesh_set = m_Dir / "models/attached.meshsetc";
        const std::string fitting = qeTest::ReadFile(mesh_set);
        const std::string unfit = qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "rig_ydf.proto", "rig.mesh_set",
                                                          "models { id: 1 local { rotation {} translation {} scale {} } meshes { "
                                                          "aabb_min {} aabb_max {} positions: [0, 0, 0] material_index: 5 } }");
        struct Case
        {
            const char*        m_Path;
            const std::string* m_Bytes;   // written before the reload; null: as it is
            uint32_t           m_Items;   // the hero's items afterwards
        };
        const Case cases[] = {
            {"/models/attached.meshsetc", &unfit, 0},
            {"/models/attached.meshsetc", &fitting, 3},
            {"/models/bones.modelc", 0, 3},
            {"/models/anim.rigscenec", 0, 3},
        };
        for (const Case& row : cases)
        {
            for (int times = 1; times <= 2; ++times)
            {
                SCOPED_TRACE(std::string(row.m_Path) + " x" + std::to_string(times) + " items " + std::to_string(row.m_Items));
                if (row.m_Bytes)
                    qeTest::WriteFile(mesh_set, *row.m_Bytes);
                std::vector<uint8_t> frame = Draw(m_Collection, [&] {
                    for (int i = 0; i < times; ++i)
                        Reload(row.m_Path);
                });
                EXPECT_LT(Lit(frame), whole) << "a rebuilt model is not drawn in the frame it was rebuilt in";
                Frame(0.25f);
                uint32_t after = Lit(Draw(m_Collection));
                EXPECT_EQ(row.m_Items, Model(Find("/hero"))->m_Items.Size());
                if (row.m_Items)
                {
                    EXPECT_GT(after, 0u);
                }
            }
        }
    }

    // A mesh set reloaded with a mesh the models cannot draw (its material
    // index is past their one material): the models keep no meshes and say
    // why, and their components run on without items. The file's old bytes
    // bring everything back.
    TEST_F(ModelComponentTest, AMeshSetTheModelsNoLongerFitLeavesThemWithoutMeshes)
    {
        LoadMain();
        HInstance hero = Find("/hero");
        const std::string path = m_Dir / "models/attached.meshsetc";
        const std::string bytes = qeTest::ReadFile(path);
        qeTest::WriteFile(path, qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "rig_ydf.proto", "rig.mesh_set",
                                                        "models { id: 1 local { rotation {} translation {} scale {} } meshes { "
                                                        "aabb_min {} aabb_max {} positions: [0, 0, 0] material_index: 5 } }"));
        {
            // Named without the recorded texts of hashes, as the release
            // engine runs: by the model's path, never "<unknown>".
            qeHashEnableReverseHash(false);
            qeTest::LogCapture log;
            Reload("/models/attached.meshsetc");
            qeHashEnableReverseHash(true);
            EXPECT_TRUE(log.Contains("does not fit its reloaded mesh set and shows no meshes"));
            EXPECT_TRUE(log.Contains("Model /"));
            EXPECT_FALSE(log.Contains("<unknown"));
        }
        EXPECT_EQ(0u, Model(hero)->m_Resource->m_Meshes.Size());
        EXPECT_EQ(0u, Model(hero)->m_Items.Size());
        Frame(0.25f);
        Draw(m_Collection);

        qeTest::WriteFile(path, bytes);
        Reload("/models/attached.meshsetc");
        Frame(0.25f);
        Draw(m_Collection);
        EXPECT_EQ(3u, Model(hero)->m_Items.Size());
        EXPECT_NE(nullptr, (void*)Model(hero)->m_RigInstance);
    }

    // The size the factory reports for a model follows the meshes it has
    // after its mesh set is reloaded.
    TEST_F(ModelComponentTest, AModelsReportedSizeFollowsItsReloadedMeshSet)
    {
        LoadMain();
        ModelResource* resource = Model(Find("/hero"))->m_Resource;
        auto reported = [&]() {
            uint64_t path_hash = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::GetPath(m_Factory, resource, &path_hash));
            qeResource::ResourceDescriptor* descriptor = qeResource::FindByHash(m_Factory, path_hash);
            return descriptor ? qeResource::DescriptorGetResourceSize(descriptor) : 0u;
        };
        const uint32_t three_meshes = reported();
        ASSERT_EQ(3u, resource->m_Meshes.Size());
        const std::string path = m_Dir / "models/attached.meshsetc";
        const std::string bytes = qeTest::ReadFile(path);
        qeTest::WriteFile(path, qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "rig_ydf.proto", "rig.mesh_set",
                                                        "models { id: 1 local { rotation {} translation {} scale {} } meshes { "
                                                        "aabb_min {} aabb_max {} positions: [0, 0, 0] material_index: 0 } }"));
        Reload("/models/attached.meshsetc");
        Frame(0.25f);
        ASSERT_EQ(1u, resource->m_Meshes.Size());
        EXPECT_LT(reported(), three_meshes);

        qeTest::WriteFile(path, bytes);
        Reload("/models/attached.meshsetc");
        Frame(0.25f);
        ASSERT_EQ(3u, resource->m_Meshes.Size());
        EXPECT_EQ(three_meshes, reported());
    }

    // ------------------------------------------------------------------ messages and properties

    TEST_F(ModelComponentTest, PropertiesAnswerWithTheirResults)
    {
        LoadMain();
        HInstance plain = Find("/plain");
        const uint64_t model = qeHashString64("model");
        qeTest::LogCapture log;
        struct Case
        {
            const char*     m_Property;
            PropertyVariant m_Value;
            PropertyResult  m_Result;
        };
        const Case cases[] = {
            {"skin", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_TYPE_MISMATCH},
            {"skin", PropertyVariant::FromHash(qeHashString64("nobody")), PROPERTY_RESULT_UNSUPPORTED_VALUE},
            {"skin", PropertyVariant::FromHash(qeHashString64("hand")), PROPERTY_RESULT_OK},
            {"cursor", PropertyVariant::FromHash(1), PROPERTY_RESULT_TYPE_MISMATCH},
            {"playback_rate", PropertyVariant::FromBoolean(true), PROPERTY_RESULT_TYPE_MISMATCH},
            {"playback_rate", PropertyVariant::FromNumber(2.0), PROPERTY_RESULT_OK},
            {"material", PropertyVariant::FromHash(qeHashString64("/models/checker.texturec")), PROPERTY_RESULT_UNSUPPORTED_VALUE},
            {"texture2", PropertyVariant::FromHash(qeHashString64("/models/missing.texturec")), PROPERTY_RESULT_RESOURCE_NOT_FOUND},
            {"no_such_property", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_NOT_FOUND},
        };
        for (const Case& tc : cases)
            EXPECT_EQ(tc.m_Result, SetProperty(plain, model, qeHashString64(tc.m_Property), PropertyOptions(), tc.m_Value))
                << tc.m_Property << " type " << (int)tc.m_Value.m_Type;
        EXPECT_TRUE(log.Contains("Could not find skin 'nobody' on the model."));
        uint64_t skin = 0;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyHash(plain, model, qeHashString64("skin"), &skin));
        EXPECT_EQ(qeHashString64("hand"), skin);

        // Textures: no override and no binding of the model's material
        // entry reads the material's own texture at that position.
        uint64_t texture = 0;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyHash(plain, model, qeHashString64("texture3"), &texture));
        EXPECT_EQ(qeHashString64("/models/fourth.texturec"), texture);
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyHash(plain, model, qeHashString64("material"), &texture));
        EXPECT_EQ(qeHashString64("/models/four.materialc"), texture);
    }

    TEST_F(ModelComponentTest, CursorMessagesAndTheSceneNodeFlag)
    {
        LoadMain();
        HInstance plain = Find("/plain");
        ModelComponent* c = Model(plain);
        ASSERT_EQ("", Step("/plain", "model.play_anim('#model', 'spin', go.PLAYBACK_ONCE_FORWARD)"));
        Frame(0.25f);
        Frame(0.25f);
        EXPECT_EQ("", Step("/plain", "local cursor = go.get('#model', 'cursor')\n"
                                     "assert(math.abs(cursor - 0.5) < 0.01, tostring(cursor))"));

        // reset_constant on a component that never had constants does nothing.
        ASSERT_EQ("", Step("/plain", "model.reset_constant('#model', 'tint')"));
        Frame(0.0f);
        EXPECT_EQ(nullptr, (void*)c->m_RenderConstants);

        // "disable" stops drawing and the rig; "enable" restores both.
        ASSERT_EQ("", Step("/plain", "msg.post('#model', 'disable')"));
        Frame(0.25f);
        EXPECT_EQ(0u, c->m_Flags & (MODEL_FLAG_ENABLED | MODEL_FLAG_UPDATED));
        EXPECT_FALSE(qeRig::GetEnabled(c->m_RigInstance));
        float held = Cursor(plain);
        Frame(0.1f);
        EXPECT_EQ(held, Cursor(plain));
        ASSERT_EQ("", Step("/plain", "msg.post('#model', 'enable')"));
        Frame(0.1f);
        EXPECT_NE(0u, c->m_Flags & MODEL_FLAG_UPDATED);
        EXPECT_TRUE(qeRig::GetEnabled(c->m_RigInstance));

        ASSERT_EQ("", Step("/plain", "model.cancel('#model')"));
        Frame(0.0f);
        EXPECT_FALSE(qeRig::IsPlaying(c->m_RigInstance));
    }

    // ------------------------------------------------------------------ the "model" module

    TEST_F(ModelComponentTest, PlayAnimOptionsMessagesAndCallbacks)
    {
        LoadMain();
        HInstance plain = Find("/plain");
        ModelComponent* c = Model(plain);
        // Only "offset": blend 0 (the new player at once) and rate 1.
        ASSERT_EQ("", Step("/plain", "model.play_anim('#model', 'spin', go.PLAYBACK_LOOP_FORWARD, {offset = 0.25})"));
        EXPECT_NEAR(0.25f, Cursor(plain), 1e-4f);
        EXPECT_EQ(1.0f, qeRig::GetPlaybackRate(c->m_RigInstance));

        // Without a callback the calling script gets "model_animation_done", once.
        ASSERT_EQ("", Step("/plain", "MESSAGES = {} model.play_anim('#model', 'spin', go.PLAYBACK_ONCE_FORWARD)"));
        for (int i = 0; i < 6; ++i)
            Frame(0.25f);
        EXPECT_EQ("", Run("assert(#MESSAGES == 1, #MESSAGES)\n"
                          "local m = MESSAGES[1]\n"
                          "assert(m.id == hash('model_animation_done'))\n"
                          "assert(m.message.animation_id == hash('spin') and m.message.playback == 1)"));

        // With a callback: called once with (self, message_id, message), no message.
        ASSERT_EQ("", Step("/plain", "MESSAGES = {} CALLS = {}\n"
                                     "model.play_anim('#model', 'spin', go.PLAYBACK_ONCE_FORWARD, nil, function(self, id, message)\n"
                                     "  table.insert(CALLS, {self = self, id = id, message = message}) end)"));
        for (int i = 0; i < 6; ++i)
            Frame(0.25f);
        EXPECT_EQ("", Run("assert(#CALLS == 1 and #MESSAGES == 0)\n"
                          "local call = CALLS[1]\n"
                          "assert(type(call.self) == 'userdata' or type(call.self) == 'table')\n"
                          "assert(call.id == hash('model_animation_done'))\n"
                          "assert(call.message.animation_id == hash('spin') and call.message.playback == 1)"));

        // An unknown animation is logged and its callback dropped.
        qeTest::LogCapture log;
        ASSERT_EQ("", Step("/plain", "model.play_anim('#model', 'fly', go.PLAYBACK_ONCE_FORWARD, nil, function() FLY = true end)"));
        EXPECT_TRUE(log.Contains("'main:/plain#model' has no animation named 'fly'"));
        EXPECT_EQ(nullptr, (void*)c->m_AnimationDone);
    }

    TEST_F(ModelComponentTest, ModuleErrorsAndResults)
    {
        LoadMain();
        struct Case
        {
            const char* m_Id;
            const char* m_Code;
            const char* m_Error;   // "" for none
        };
        const Case cases[] = {
            {"/plain", "model.set_blend_weights('#model', {})",
             "blend weights table must not be empty (use model.set_blend_weights without weights or pass nil to reset)"},
            {"/plain", "model.set_blend_weights('#model', {1, 'a'})", "blend weights must be numbers (bad value at index 2)"},
            {"/plain", "model.set_blend_weights('#model', {0.5, '0.25'})\n"
                       "local w = model.get_blend_weights('#model') assert(#w == 2 and w[2] == 0.25)\n"
                       "model.set_blend_weights('#model', nil) assert(#model.get_blend_weights('#model') == 0)",
             ""},
            {"/plain", "model.get_go('#model', 'arm')", "no game object found for the bone 'arm'"},
            {"/plain", "model.get_go('#model', 'tail')", "the bone 'tail' could not be found"},
            {"/hero", "assert(model.get_go('#model', 'arm') == BONE_ARM)", ""},
            {"/plain", "model.set_mesh_enabled('#model', 'wing', false)", "Component #model had no mesh with id wing"},
            {"/plain", "model.get_mesh_enabled('#model', 'wing')", "Component #model had no mesh with id wing"},
            {"/plain", "model.set_mesh_enabled('#model', 'hand', false) assert(model.get_mesh_enabled('#model', 'hand') == false)\n"
                       "assert(model.get_mesh_enabled('#model', hash('body')) == true)",
             ""},
            // Two meshes of "hand" give one entry; "body" the other.
            {"/plain", "local boxes = model.get_mesh_aabb('#model') local n = 0 for k, v in pairs(boxes) do n = n + 1 end\n"
                       "assert(n == 2, n) assert(boxes[hash('body')].max.x == 1)",
             ""},
            // The union, each mesh moved by its model's translation ("body" 5 along X).
            {"/plain", "local box = model.get_aabb('#model')\n"
                       "assert(box.min.x == -1 and box.max.x == 6 and box.max.y == 3, tostring(box.min) .. tostring(box.max))",
             ""},
            {"/plain", "model.play_anim('#script', 'spin', 1)", "Component expected to be of type 'modelc' but was 'scriptc'"},
        };
        ModelComponent* hero = Model(Find("/hero"));
        Run("BONE_ARM = hash('" + std::string(qeHashReverseSafe64(GetInstanceId(hero->m_Bones[1]))) + "')");
        for (const Case& tc : cases)
        {
            std::string error = Step(tc.m_Id, tc.m_Code);
            if (tc.m_Error[0] == 0)
                EXPECT_EQ("", error) << tc.m_Code;
            else
                EXPECT_NE(std::string::npos, error.find(tc.m_Error)) << tc.m_Code << " -> " << error;
        }
    }
}

namespace
{
    // ------------------------------------------------------------------ drawing

    const char* const RED = "255,0,0,255";
    const char* const BLACK = "0,0,0,255";

    // The quad in world space covers two by one units from where it
    // stands, the index-less triangle beside it; lifting the arm with a
    // keyframe bends the right edge up. Both meshes share one draw whose
    // vertices were made one per index and one per vertex: the shared
    // buffer is sized for exactly that (under ASan a smaller one overflows).
    TEST_F(ModelComponentTest, AWorldSpaceModelCoversItsPixelsAndFollowsTheBones)
    {
        HCollection collection = NewTestCollection("draw", 8);
        qeTest::LogCapture log;
        HInstance quad = Place(collection, "/scene/quad.goc", 0.5f, 0.5f);
        ASSERT_NE(0u, quad);
        ASSERT_TRUE(Init(collection));
        Frame(0.0f, collection);
        std::vector<uint8_t> frame = Draw(collection);
        ModelWorld* world = WorldOf(collection);
        ASSERT_NE(nullptr, world);
        EXPECT_EQ(1u, world->m_WorldBatches);
        EXPECT_EQ(6u + 3u, world->m_FrameElements);
        EXPECT_EQ(RED, At(frame, 1.0f, 1.0f));
        EXPECT_EQ(RED, At(frame, 2.2f, 1.2f));
        EXPECT_EQ(RED, At(frame, 3.2f, 0.7f)) << "the triangle without indices";
        EXPECT_EQ(BLACK, At(frame, 0.2f, 0.2f));
        EXPECT_EQ(BLACK, At(frame, 1.5f, 2.0f));

        ASSERT_TRUE(CompModelPlayAnimation(world, Model(quad), qeHashString64("lift"), 1, 0.0f, 0.0f, 1.0f, 0, 0) == qeRig::RESULT_OK);
        Frame(0.5f, collection);
        frame = Draw(collection);
        EXPECT_EQ(RED, At(frame, 2.3f, 2.2f)) << "the right edge went up by a unit";
        EXPECT_EQ(RED, At(frame, 0.7f, 0.7f)) << "the left edge stayed";
        EXPECT_FALSE(log.Contains("ERROR"));
    }

    // The same mix with a material that adds its own per-vertex attribute:
    // the attribute writer fills the same shared buffer.
    TEST_F(ModelComponentTest, AWorldSpaceBatchWithCustomAttributesStaysInsideItsBuffer)
    {
        HCollection collection = NewTestCollection("tinted", 8);
        ASSERT_NE(0u, Place(collection, "/scene/quad_tinted.goc", 0.5f, 0.5f));
        ASSERT_TRUE(Init(collection));
        Frame(0.0f, collection);
        Draw(collection);
        ModelWorld* world = WorldOf(collection);
        EXPECT_EQ(1u, world->m_WorldBatches);
        EXPECT_EQ(9u, world->m_FrameElements);
    }
}

namespace
{
    // Which batch draws a quad: by the material's vertex space, its
    // per-instance declaration and the space of its position attribute.
    TEST_F(ModelComponentTest, ALocalSpaceMaterialWithWorldPositionsAndNoInstancesDrawsInWorldSpace)
    {
        HCollection collection = NewTestCollection("localpos", 8);
        ASSERT_NE(0u, Place(collection, "/scene/quad_localpos.goc", 0.5f, 0.5f));
        ASSERT_TRUE(Init(collection));
        Frame(0.0f, collection);
        std::vector<uint8_t> frame = Draw(collection);
        ModelWorld* world = WorldOf(collection);
        EXPECT_EQ(1u, world->m_WorldBatches);
        EXPECT_EQ(0u, world->m_InstancedBatches + world->m_UninstancedBatches);
        EXPECT_EQ(RED, At(frame, 1.0f, 1.0f));
    }

    // A disabled mesh gets no render list entry: with both meshes of the
    // quad's model hidden nothing is drawn.
    TEST_F(ModelComponentTest, ItemsOfDisabledMeshesAreNotDrawn)
    {
        HCollection collection = NewTestCollection("hidden", 8);
        HInstance quad = Place(collection, "/scene/quad.goc", 0.5f, 0.5f);
        ASSERT_NE(0u, quad);
        ASSERT_TRUE(Init(collection));
        ASSERT_TRUE(CompModelSetMeshEnabled(Model(quad), qeHashString64("quad"), false));
        Frame(0.0f, collection);
        std::vector<uint8_t> frame = Draw(collection);
        ModelWorld* world = WorldOf(collection);
        EXPECT_EQ(0u, world->m_WorldBatches);
        EXPECT_EQ(0u, world->m_RenderObjects.Size());
        EXPECT_EQ(BLACK, At(frame, 1.0f, 1.0f));
    }

    // With a device limit of four vertices every item opens a new shared
    // buffer (the first item already: 0 + 4 reaches the limit) until the
    // last one, 15, takes the rest. Items 1..14 sit alone in buffers 1..14:
    // the seven odd ones are index-less triangles, and a batch without any
    // indices draws nothing. Buffer 15 holds ten items, five of each kind.
    TEST_F(ModelComponentTest, TheWorldBufferIndexStopsAtTheLastBuffer)
    {
        HCollection collection = NewTestCollection("many_quads", 32);
        for (int i = 0; i < 12; ++i)
            ASSERT_NE(0u, Place(collection, "/scene/quad.goc", 0.5f, 0.5f + 0.1f * i));
        ASSERT_TRUE(Init(collection));
        ModelWorld* world = WorldOf(collection);
        world->m_MaxVerticesPerBuffer = 4;
        Frame(0.0f, collection);
        std::vector<uint8_t> frame = Draw(collection);
        EXPECT_EQ(15u, world->m_MaxBatchIndex);
        EXPECT_EQ(7u * 6u + 5u * (6u + 3u), world->m_FrameElements);
        EXPECT_EQ(RED, At(frame, 1.0f, 1.0f));
        for (uint32_t b = 0; b < VERTEX_BUFFER_MAX_BATCHES; ++b)
            EXPECT_EQ(b % 2 == 1 || b == 15 ? 1u : 0u, world->m_WorldUploads[b]) << "one upload per buffer written: " << b;
    }

    // A world-space batch whose meshes have no indices at all, or no
    // vertices at all, draws nothing: the sums are taken from the meshes'
    // buffers, which the test empties for one frame and then restores.
    TEST_F(ModelComponentTest, AWorldSpaceBatchWithoutIndicesOrWithoutVerticesDrawsNothing)
    {
        HCollection collection = NewTestCollection("empty_batches", 8);
        HInstance quad = Place(collection, "/scene/quad.goc", 0.5f, 0.5f);
        ASSERT_NE(0u, quad);
        ASSERT_TRUE(Init(collection));
        ModelComponent* c = Model(quad);
        ASSERT_EQ(2u, c->m_Items.Size());
        ModelWorld* world = WorldOf(collection);
        struct Case
        {
            const char* m_Name;
            uint32_t MeshRenderBuffers::*m_Count;
        };
        const Case cases[] = {
            {"no indices", &MeshRenderBuffers::m_IndexCount},
            {"no vertices", &MeshRenderBuffers::m_VertexCount},
        };
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.m_Name);
            uint32_t kept[2];
            for (uint32_t i = 0; i < 2; ++i)
            {
                kept[i] = c->m_Items[i].m_Buffers->*test.m_Count;
                c->m_Items[i].m_Buffers->*test.m_Count = 0;
            }
            Frame(0.0f, collection);
            std::vector<uint8_t> frame = Draw(collection);
            for (uint32_t i = 0; i < 2; ++i)
                c->m_Items[i].m_Buffers->*test.m_Count = kept[i];
            EXPECT_EQ(0u, world->m_WorldBatches);
            EXPECT_EQ(0u, world->m_RenderObjects.Size());
            EXPECT_EQ(BLACK, At(frame, 1.0f, 1.0f));
        }
        Frame(0.0f, collection);
        EXPECT_EQ(RED, At(Draw(collection), 1.0f, 1.0f)) << "restored, the quad draws again";
    }

    // The render hash covers the component's texture overrides of every
    // slot, not only the first two.
    TEST_F(ModelComponentTest, ATextureOverrideInSlotTwoSeparatesTheRenderHashes)
    {
        HCollection collection = NewTestCollection("hashes", 8);
        HInstance a = Place(collection, "/scene/quad.goc", 0.5f, 0.5f);
        HInstance b = Place(collection, "/scene/quad.goc", 0.5f, 2.5f);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(Init(collection));
        Frame(0.0f, collection);
        EXPECT_EQ(Model(a)->m_Items[0].m_RenderHash, Model(b)->m_Items[0].m_RenderHash);
        Draw(collection);
        EXPECT_EQ(1u, WorldOf(collection)->m_WorldBatches) << "equal hashes share one draw";
        // The flat material has no sampler to take it as a property; the
        // component holds (and releases) the reference like one.
        void* texture = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/models/checker.texturec", &texture));
        Model(b)->m_Textures[2] = (TextureResource*)texture;
        Model(b)->m_Flags |= MODEL_FLAG_RENDER_HASH_DIRTY;
        Frame(0.0f, collection);
        EXPECT_NE(Model(a)->m_Items[0].m_RenderHash, Model(b)->m_Items[0].m_RenderHash);
        Draw(collection);
        EXPECT_EQ(2u, WorldOf(collection)->m_WorldBatches);
    }
}

namespace
{
    int DifferingPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
    {
        int n = 0;
        for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
            n += memcmp(&a[i], &b[i], 4) != 0;
        return n;
    }

    // The bent quad gives the same pixels drawn in world space (vertices
    // skinned by the rig), local space with instances and local space one
    // draw per model (both skinned by the shader from the bone matrix
    // texture), at rest and with the arm lifted; up to an edge's pixels
    // may round differently.
    TEST_F(ModelComponentTest, WorldAndLocalSpaceMaterialsCoverTheSamePixels)
    {
        struct Case
        {
            const char* m_Prototype;
            uint32_t    m_World, m_Instanced, m_Uninstanced;   // batches of one frame of two models
            uint32_t    m_Draws;
        };
        const Case cases[] = {
            {"/scene/quad.goc", 1, 0, 0, 1},
            {"/scene/quad_skin.goc", 0, 2, 0, 2},            // one draw per mesh for both models
            {"/scene/quad_skin_uniform.goc", 0, 0, 1, 4},      // one batch, a draw per item
            {"/scene/quad_skin_tint.goc", 0, 2, 0, 2},        // instances written through the material's own attributes
        };
        std::vector<uint8_t> reference[2];
        qeTest::LogCapture log;
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.m_Prototype);
            HCollection collection = NewTestCollection(test.m_Prototype, 8);
            HInstance lifted = Place(collection, test.m_Prototype, 0.5f, 0.5f);
            ASSERT_NE(0u, Place(collection, test.m_Prototype, 0.5f, 2.5f));
            ASSERT_TRUE(Init(collection));
            ModelWorld* world = WorldOf(collection);
            Frame(0.0f, collection);
            std::vector<uint8_t> rest = Draw(collection);
            EXPECT_EQ(test.m_World, world->m_WorldBatches);
            EXPECT_EQ(test.m_Instanced, world->m_InstancedBatches);
            EXPECT_EQ(test.m_Uninstanced, world->m_UninstancedBatches);
            EXPECT_EQ(test.m_Draws, world->m_RenderObjects.Size());
            if (test.m_Instanced)
            {
                for (const qeRender::DrawObject& draw : world->m_RenderObjects)
                    EXPECT_EQ(2u, draw.m_InstanceCount) << "both models in one draw call";
            }
            EXPECT_EQ(RED, At(rest, 1.0f, 1.0f));
            EXPECT_EQ(RED, At(rest, 1.0f, 3.0f));
            ASSERT_EQ(qeRig::RESULT_OK,
                      CompModelPlayAnimation(world, Model(lifted), qeHashString64("lift"), 1, 0.0f, 0.0f, 1.0f, 0, 0));
            Frame(0.5f, collection);
            std::vector<uint8_t> bent = Draw(collection);
            EXPECT_EQ(RED, At(bent, 2.3f, 2.2f)) << "the right edge went up by a unit";
            if (reference[0].empty())
            {
                reference[0] = rest;
                reference[1] = bent;
                continue;
            }
            EXPECT_LE(DifferingPixels(reference[0], rest), 8);
            EXPECT_LE(DifferingPixels(reference[1], bent), 8);
        }
        EXPECT_FALSE(log.Contains("ERROR"));
    }
}

namespace
{
    int CountLines(const std::vector<std::string>& lines, const std::string& text)
    {
        int n = 0;
        for (const std::string& line : lines)
            n += line.find(text) != std::string::npos;
        return n;
    }

    // Lines logged since the last Take.
    int CountLines(qeTest::LogCapture& log, const std::string& text)
    {
        return CountLines(log.Take(), text);
    }

    // 200 two-bone models: 1200 pixels of bone data fill a 1024 x 2
    // texture, bone k in pixels 3k..3k+2 (three columns, each with one
    // translation component).
    TEST_F(ModelComponentTest, TheBoneMatrixTextureHoldsThreePixelsPerBone)
    {
        m_ModelContext.m_MaxModelCount = 256;
        HCollection collection = NewTestCollection("bones", 256);
        std::vector<HInstance> quads;
        for (int i = 0; i < 200; ++i)
            quads.push_back(Place(collection, "/scene/quad_skin.goc", 0.5f, 0.5f));
        ASSERT_TRUE(Init(collection));
        ModelWorld* world = WorldOf(collection);
        ASSERT_EQ(qeRig::RESULT_OK, CompModelPlayAnimation(world, Model(quads[7]), qeHashString64("lift"), 1, 0.0f, 0.0f, 1.0f, 0, 0));
        Frame(0.5f, collection);
        EXPECT_EQ(1024u, world->m_PixelWidth);
        EXPECT_EQ(2u, world->m_PixelHeight);
        const qeVMath::Matrix4* matrices = 0;
        uint32_t n = 0;
        qeRig::GetBindPoseCacheMatrices(world->m_RigContext, &matrices, &n);
        ASSERT_EQ(400u, n);
        bool lifted_seen = false;
        for (uint32_t k = 0; k < n; ++k)
        {
            const float* p = world->m_BoneMatrixPixels + 12 * k;
            const qeVMath::Matrix4& m = matrices[k];
            for (int col = 0; col < 3; ++col)
            {
                ASSERT_EQ(m.m_Col[col][0], p[4 * col + 0]) << k;
                ASSERT_EQ(m.m_Col[col][1], p[4 * col + 1]) << k;
                ASSERT_EQ(m.m_Col[col][2], p[4 * col + 2]) << k;
                ASSERT_EQ(m.m_Col[3][col], p[4 * col + 3]) << k;
            }
            lifted_seen = lifted_seen || p[7] == 1.0f;   // the lifted arm's y translation
        }
        EXPECT_TRUE(lifted_seen);
    }

    // A texture of 8 x 1 pixels holds two bones of the four that two
    // models have: one log line for the whole run, the rest dropped.
    TEST_F(ModelComponentTest, BonesThatDoNotFitTheTextureAreDroppedWithOneLogLine)
    {
        m_ModelContext.m_MaxBoneMatrixTextureWidth = 8;
        m_ModelContext.m_MaxBoneMatrixTextureHeight = 1;
        ModelResetLogOnce();
        HCollection collection = NewTestCollection("small_texture", 8);
        ASSERT_NE(0u, Place(collection, "/scene/quad_skin.goc", 0.5f, 0.5f));
        ASSERT_NE(0u, Place(collection, "/scene/quad_skin.goc", 0.5f, 2.5f));
        ASSERT_TRUE(Init(collection));
        qeTest::LogCapture log;
        for (int i = 0; i < 3; ++i)
        {
            Frame(0.1f, collection);
            Draw(collection);
        }
        ModelWorld* world = WorldOf(collection);
        EXPECT_EQ(8u, world->m_PixelWidth);
        EXPECT_EQ(1u, world->m_PixelHeight);
        EXPECT_EQ(1, CountLines(log, "Bone matrix texture cache is too small to fit 12 pixels of bone data. Increase "
                                     "model.max_bone_matrix_texture_width and/or max_bone_matrix_texture_height."));
    }

    // Drawn one per model, a skinned model without constants of its own
    // gets "animation_data" in a pooled set; the component stays without.
    TEST_F(ModelComponentTest, AnUninstancedSkinnedDrawPutsItsAnimationDataInAPooledSet)
    {
        HCollection collection = NewTestCollection("pooled", 8);
        HInstance quad = Place(collection, "/scene/quad_skin_uniform.goc", 0.5f, 0.5f);
        ASSERT_NE(0u, quad);
        ASSERT_TRUE(Init(collection));
        Frame(0.0f, collection);
        Draw(collection);
        ModelWorld* world = WorldOf(collection);
        EXPECT_EQ(nullptr, Model(quad)->m_RenderConstants);
        ASSERT_EQ(2u, world->m_ConstantSetsHandedOut) << "one per drawn item";
        qeRender::HConstant constant = 0;
        EXPECT_TRUE(FindRenderConstant(world->m_ConstantSets[0], qeHashString64("animation_data"), &constant));
    }
}

namespace
{
    // A per-item vertex buffer last used at tick 250 lives through the
    // updates that see ticks 24 and 25 (29 and 30 ticks later, across the
    // wrap after 254) and is freed by the one that sees 26.
    TEST_F(ModelComponentTest, APerItemVertexBufferIsFreedAfterThirtyTicksAcrossTheWrap)
    {
        HCollection collection = NewTestCollection("ageing", 8);
        HInstance quad = Place(collection, "/scene/quad_tinted.goc", 0.5f, 0.5f);
        ASSERT_NE(0u, quad);
        ASSERT_TRUE(Init(collection));
        ModelComponent* c = Model(quad);
        ASSERT_FALSE(c->m_VertexBuffers.Empty()) << "the tint gives the items a slot each";
        ModelVertexBufferEntry& entry = c->m_VertexBuffers[0];
        entry.m_InUse = 1;
        entry.m_LastUsedTick = 250;
        ModelWorld* world = WorldOf(collection);
        world->m_FrameTick = 24;
        for (uint8_t tick : {24, 25})
        {
            SCOPED_TRACE(tick);
            ASSERT_EQ(tick, world->m_FrameTick);
            Frame(0.0f, collection);
            EXPECT_EQ(1u, entry.m_InUse);
        }
        Frame(0.0f, collection);
        EXPECT_EQ(0u, entry.m_InUse);
    }
}

namespace
{
    // Ten morph targets against a uniform of two vec4: the draw gets the
    // first eight weights of the override, and the shortfall is logged once for the run.
    TEST_F(ModelComponentTest, MorphWeightsBeyondTheUniformArrayAreDroppedWithOneLogLine)
    {
        ModelResetLogOnce();
        HCollection collection = NewTestCollection("morph", 8);
        HInstance morph = Place(collection, "/scene/morph.goc", 0.5f, 0.5f);
        ASSERT_NE(0u, morph);
        ASSERT_TRUE(Init(collection));
        const float weights[10] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f};
        CompModelSetBlendWeights(Model(morph), weights, 10);
        qeTest::LogCapture log;
        ModelWorld* world = WorldOf(collection);
        for (int i = 0; i < 3; ++i)
        {
            Frame(0.0f, collection);
            qeRender::ResetRenderList(m_Render);
            Render(collection);
            qeRender::DrawRenderList(m_Render, 0, 0, 0, 0);
            ASSERT_EQ(1u, world->m_RenderObjects.Size());
            const qeRender::DrawObject& draw = world->m_RenderObjects[0];
            ASSERT_NE(nullptr, draw.m_ConstantBuffer);
            qeVMath::Vector4* values = 0;
            uint32_t count = 0;
            qeRender::ConstantType type;
            ASSERT_TRUE(qeRender::GetNamedConstant(draw.m_ConstantBuffer, qeHashString64("morph_targets_weights"), &values, &count, &type));
            ASSERT_EQ(2u, count);
            for (int k = 0; k < 8; ++k)
                EXPECT_FLOAT_EQ(0.1f * (k + 1), values[k / 4][k % 4]) << k;
            qeRender::ClearRenderObjects(m_Render);
        }
        EXPECT_EQ(1, CountLines(log, "Model mesh has 10 morph targets; material uniform `morph_targets_weights` has 2 vec4 slot(s) (8 weights). "
                                     "Increase the array size in the vertex shader. Extra weights are ignored."));
    }
}

namespace
{
    // Ten morph targets against a per-instance vec4: each instance carries
    // the first four of its own weights in the one shared draw, and the
    // shortfall is logged once for the run.
    TEST_F(ModelComponentTest, MorphWeightsBeyondTheInstanceAttributeAreDroppedWithOneLogLine)
    {
        ModelResetLogOnce();
        HCollection collection = NewTestCollection("morph_instanced", 8);
        HInstance a = Place(collection, "/scene/morph_ten_instanced.goc", 0.5f, 0.5f);
        HInstance b = Place(collection, "/scene/morph_ten_instanced.goc", 0.5f, 2.5f);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(Init(collection));
        const float weights[10] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f};
        CompModelSetBlendWeights(Model(a), weights, 10);
        CompModelSetBlendWeights(Model(b), weights + 1, 9);
        qeTest::LogCapture log;
        ModelWorld* world = WorldOf(collection);
        for (int i = 0; i < 3; ++i)
        {
            Frame(0.0f, collection);
            Draw(collection);
            ASSERT_EQ(1u, world->m_RenderObjects.Size());
            EXPECT_EQ(2u, world->m_RenderObjects[0].m_InstanceCount);
        }
        // Instance data: world matrix (16 floats), the weights (4), the tint (4).
        ASSERT_EQ(2u * 24u * sizeof(float), world->m_InstanceScratch.Size());
        for (uint32_t instance = 0; instance < 2; ++instance)
        {
            const float* written = (const float*)world->m_InstanceScratch.Begin() + 24 * instance + 16;
            for (uint32_t k = 0; k < 4; ++k)
                EXPECT_FLOAT_EQ(weights[instance + k], written[k]) << "instance " << instance << ", weight " << k;
        }
        EXPECT_EQ(1, CountLines(log, "Model mesh has 10 morph targets; material instance attribute `morph_targets_weights` has room for 4 "
                                     "weight(s). Increase the attribute vector type. Extra weights are ignored."));
    }
}

namespace
{
    // An instanced material without "pose_matrix_cache": the skinned quad
    // draws (in the bind pose) with no texture bound and nothing logged.
    TEST_F(ModelComponentTest, AMaterialWithoutTheBoneSamplerBindsNothingAndLogsNothing)
    {
        ModelResetLogOnce();
        HCollection collection = NewTestCollection("no_cache", 8);
        ASSERT_NE(0u, Place(collection, "/scene/quad_instanced.goc", 0.5f, 0.5f));
        ASSERT_TRUE(Init(collection));
        qeTest::LogCapture log;
        Frame(0.0f, collection);
        qeRender::ResetRenderList(m_Render);
        Render(collection);
        qeRender::DrawRenderList(m_Render, 0, 0, 0, 0);
        ModelWorld* world = WorldOf(collection);
        EXPECT_EQ(2u, world->m_InstancedBatches);
        ASSERT_EQ(2u, world->m_RenderObjects.Size());
        for (const qeRender::DrawObject& draw : world->m_RenderObjects)
            for (uint32_t slot = 0; slot < qeRender::MAX_TEXTURE_COUNT; ++slot)
                EXPECT_EQ(0u, (uintptr_t)draw.m_Textures[slot]) << slot;
        qeRender::ClearRenderObjects(m_Render);
        EXPECT_EQ(RED, At(Draw(collection), 1.0f, 1.0f));
        EXPECT_EQ(0, CountLines(log, "bone matrix"));
    }
}

namespace
{
    // A local-space material with its own per-vertex attribute: each item
    // gets a vertex buffer of that attribute beside the mesh's, built once
    // and reused while it is drawn.
    TEST_F(ModelComponentTest, ACustomVertexAttributeOfALocalMaterialReachesTheShader)
    {
        HCollection collection = NewTestCollection("tint_local", 8);
        HInstance quad = Place(collection, "/scene/quad_tint_local.goc", 0.5f, 0.5f);
        ASSERT_NE(0u, quad);
        ASSERT_TRUE(Init(collection));
        Frame(0.0f, collection);
        std::vector<uint8_t> frame = Draw(collection);
        EXPECT_EQ("0,255,0,255", At(frame, 1.0f, 1.0f));
        ModelComponent* c = Model(quad);
        ASSERT_EQ(2u, c->m_VertexBuffers.Size());
        qeGraphics::HVertexBuffer first = c->m_VertexBuffers[0].m_VertexBuffer;
        EXPECT_NE(0u, (uintptr_t)first);
        EXPECT_EQ(1u, c->m_VertexBuffers[0].m_InUse);
        Frame(0.0f, collection);
        frame = Draw(collection);
        EXPECT_EQ("0,255,0,255", At(frame, 1.0f, 1.0f));
        EXPECT_EQ(first, c->m_VertexBuffers[0].m_VertexBuffer) << "built once";
        EXPECT_EQ(2u, c->m_VertexBuffers.Size());
    }
}

namespace
{
    // The model's override of the material's "tint" reaches the shader
    // whether it is given as raw bytes or as numbers.
    TEST_F(ModelComponentTest, AModelAttributeOverrideReachesTheShaderInEveryForm)
    {
        struct Case
        {
            const char* m_Prototype;
            const char* m_Color;
        };
        const Case cases[] = {
            {"/scene/quad_tint_binary.goc", RED},
            {"/scene/quad_tint_double.goc", "0,0,255,255"},
            {"/scene/quad_tint_long.goc", "255,0,255,255"},
        };
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.m_Prototype);
            HCollection collection = NewTestCollection(test.m_Prototype, 8);
            ASSERT_NE(0u, Place(collection, test.m_Prototype, 0.5f, 0.5f));
            ASSERT_TRUE(Init(collection));
            Frame(0.0f, collection);
            EXPECT_EQ(test.m_Color, At(Draw(collection), 1.0f, 1.0f));
        }
    }
}

namespace
{
    // Sixteen texture overrides leave no slot for the bone matrix texture
    // or the morph targets: each message once for the run, drawing goes on.
    TEST_F(ModelComponentTest, WithAllSixteenSlotsTakenEachNoFreeSlotMessageIsLoggedOnce)
    {
        ModelResetLogOnce();
        HCollection collection = NewTestCollection("full_slots", 8);
        HInstance skinned = Place(collection, "/scene/quad_skin.goc", 0.5f, 0.5f);
        HInstance morph = Place(collection, "/scene/morph.goc", 0.5f, 2.5f);
        ASSERT_TRUE(skinned && morph);
        ASSERT_TRUE(Init(collection));
        for (HInstance instance : {skinned, morph})
            for (uint32_t slot = 0; slot < MODEL_TEXTURE_SLOT_COUNT; ++slot)
            {
                void* texture = 0;
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/models/checker.texturec", &texture));
                Model(instance)->m_Textures[slot] = (TextureResource*)texture;
            }
        qeTest::LogCapture log;
        for (int i = 0; i < 3; ++i)
        {
            Frame(0.0f, collection);
            Draw(collection);
            EXPECT_EQ(2u + 1u, WorldOf(collection)->m_RenderObjects.Size()) << "two quad meshes and the triangle still draw";
        }
        std::vector<std::string> lines = log.Take();
        const std::string expected[] = {
            "Unable to bind bone matrix cache texture for component '" + std::string(qeHashReverseSafe64(GetInstanceId(skinned))) +
                "', no free texture slot available.",
            "Unable to bind morph_targets texture for component '" + std::string(qeHashReverseSafe64(GetInstanceId(morph))) +
                "', no free texture slot available.",
        };
        for (const std::string& text : expected)
            EXPECT_EQ(1, CountLines(lines, text)) << text;
    }
}

namespace
{
    // A triangle whose one morph target moves its top vertex two units
    // along X: model A keeps the base weight 0, model B above it gets the
    // weight 1. B's triangle leans right (a point left of the old slope is
    // empty, one right of it covered); A's stays. Weights from a uniform
    // give a draw per model; weights per instance share one draw, which
    // also writes the material's own per-instance "tint" (green).
    TEST_F(ModelComponentTest, AMorphWeightOfOneMovesItsVertex)
    {
        struct Case
        {
            const char* m_Prototype;
            const char* m_Color;
            uint32_t    m_Draws;
            uint32_t    m_Instances;   // of the first draw; 0 when not instanced
        };
        const Case cases[] = {
            {"/scene/morph_move.goc", RED, 2, 0},
            {"/scene/morph_instanced.goc", "0,255,0,255", 1, 2},
        };
        qeTest::LogCapture log;
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.m_Prototype);
            HCollection collection = NewTestCollection(test.m_Prototype, 8);
            ASSERT_NE(0u, Place(collection, test.m_Prototype, 0.0f, 0.0f));
            HInstance moved = Place(collection, test.m_Prototype, 0.0f, 2.0f);
            ASSERT_NE(0u, moved);
            ASSERT_TRUE(Init(collection));
            const float one = 1.0f;
            CompModelSetBlendWeights(Model(moved), &one, 1);
            Frame(0.0f, collection);
            std::vector<uint8_t> frame = Draw(collection);
            ModelWorld* world = WorldOf(collection);
            ASSERT_EQ(test.m_Draws, world->m_RenderObjects.Size());
            EXPECT_EQ(test.m_Instances, world->m_RenderObjects[0].m_InstanceCount);
            EXPECT_EQ(test.m_Color, At(frame, 1.0f, 0.3f)) << "A, inside either way";
            EXPECT_EQ(test.m_Color, At(frame, 0.2f, 1.2f)) << "A, under the top vertex that stayed";
            EXPECT_EQ(BLACK, At(frame, 1.5f, 1.0f)) << "A, right of its slope";
            EXPECT_EQ(test.m_Color, At(frame, 1.0f, 2.3f)) << "B, inside either way";
            EXPECT_EQ(BLACK, At(frame, 0.2f, 3.2f)) << "B, where the top vertex was";
            EXPECT_EQ(test.m_Color, At(frame, 1.5f, 3.0f)) << "B, toward where it went";
        }
        EXPECT_FALSE(log.Contains("ERROR"));
    }
}

namespace
{
    // A per-instance attribute set on one model through its property
    // reaches that instance only, and the two models still share one draw.
    TEST_F(ModelComponentTest, APerInstanceAttributeSetOnOneModelColoursOnlyItsInstance)
    {
        HCollection collection = NewTestCollection("tints", 8);
        ASSERT_NE(0u, Place(collection, "/scene/morph_instanced.goc", 0.0f, 0.0f));
        HInstance blue = Place(collection, "/scene/morph_instanced.goc", 0.0f, 2.0f);
        ASSERT_NE(0u, blue);
        ASSERT_TRUE(Init(collection));
        ASSERT_EQ(PROPERTY_RESULT_OK, SetProperty(blue, qeHashString64("model"), qeHashString64("tint"), PropertyOptions(),
                                                  PropertyVariant::FromVector4(qeVMath::Vector4(0.0f, 0.0f, 1.0f, 1.0f))));
        Frame(0.0f, collection);
        std::vector<uint8_t> frame = Draw(collection);
        ModelWorld* world = WorldOf(collection);
        ASSERT_EQ(1u, world->m_RenderObjects.Size());
        EXPECT_EQ(2u, world->m_RenderObjects[0].m_InstanceCount);
        EXPECT_EQ("0,255,0,255", At(frame, 1.0f, 0.3f));
        EXPECT_EQ("0,0,255,255", At(frame, 1.0f, 2.3f));
    }
}
