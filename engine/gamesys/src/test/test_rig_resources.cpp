// Rig data resources through the resource factory, over a folder compiled by
// the content tool (rig_game): skeletons, mesh sets, animation sets and rig
// scenes load, reload with exact reference counts and refuse bad data.
#include <gtest/gtest.h>

#include <string>

#include <rig_ydf.h>

#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "test_resource_types.h"

using namespace qeGameSystem;

namespace
{
    // The adjacent literals join into one string that Bone puts inside its entry. Scale is written
    // out as 1 on all three transforms, while rotation and translation are left to the message's
    // own defaults.
    const char* const IDENTITY = "local { rotation {} translation {} scale { x: 1 y: 1 z: 1 } } "
                                 "world { rotation {} translation {} scale { x: 1 y: 1 z: 1 } } "
                                 "inverse_bind_pose { rotation {} translation {} scale { x: 1 y: 1 z: 1 } }";

    // Gives one `bones` entry in protobuf text form. Entries joined by the caller become a
    // repeated field, so a bone's index is its place in the joined text, and `parent` refers to
    // that index; 0xFFFFFFFF marks a root. The id is the hash of the name, the same key the tests
    // use to look a bone up.
    std::string Bone(const char* name, uint32_t parent)
    {
        return std::string("bones { parent: ") + std::to_string(parent) + " id: " + std::to_string(qeHashString64(name)) + " name: \"" +
               name + "\" " + IDENTITY + " }\n";
    }

    // Turns protobuf text into the binary form the resource loaders decode. `type` is the message
    // name with its package, as in "rig.skeleton". The result may hold zero bytes, so pass it on
    // with its size and not as a C string.
    std::string RigFile(const char* type, const std::string& text)
    {
        return qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "rig_ydf.proto", type, text);
    }

    // One model "body" with one mesh whose fields are `mesh_fields`.
    std::string MeshSetText(const std::string& mesh_fields)
    {
        // The text is one whole `models` entry, so two results can be joined to give a mesh set
        // two models, as the preload test does. With no fields passed in, the mesh has bounds but
        // no vertex streams.
        return "models { id: " + std::to_string(qeHashString64("body")) +
               " local { rotation {} translation {} scale {} } meshes { aabb_min {} aabb_max {} " + mesh_fields + " } }";
    }

    // Files of the type "countc" count their creations.
    int g_Created = 0;

    // Hands out the address of the counter as the resource: it is not null and needs no
    // allocation, which is why CountedDestroy has nothing to free.
    qeResource::Result CountedCreate(const qeResource::CreateParams* params)
    {
        ++g_Created;
        params->m_Resource->m_Resource = &g_Created;
        return qeResource::RESULT_OK;
    }

    qeResource::Result CountedDestroy(const qeResource::DestroyParams*)
    {
        return qeResource::RESULT_OK;
    }

    // Googletest builds a new fixture for each test, so each has its own copy of the compiled game
    // and its own factory. Tests may therefore overwrite files and reload them without disturbing
    // the compiled folder or one another.
    class RigResourceTest : public ::testing::Test
    {
    protected:
        // As a member it outlives TearDown, so the folder is still there while the factory is
        // being deleted.
        qeTest::TempDir      m_Dir{"qe_rig_resources"};
        qeResource::HFactory m_Factory = 0;

        void SetUp() override
        {
            // Reload support stays at its default, on; the tests that call ReloadResource depend
            // on it.
            m_Factory = qeGameSystemTest::NewFactoryOverCopy(QE_GAMESYS_RIG_GAME_DIR, m_Dir.m_Path);
            ASSERT_NE(nullptr, m_Factory);
            // A rig scene loads its skeleton, animation set and mesh set by path through the same
            // factory, so the scene type is of use only with the other three registered. None of
            // the four has a post-create step.
            const qeGameSystemTest::ResourceType types[] = {
                {"skeletonc", 0, ResSkeletonPreload, ResSkeletonCreate, 0, ResSkeletonDestroy, ResSkeletonRecreate},
                {"meshsetc", 0, ResMeshSetPreload, ResMeshSetCreate, 0, ResMeshSetDestroy, ResMeshSetRecreate},
                {"animationsetc", 0, ResAnimationSetPreload, ResAnimationSetCreate, 0, ResAnimationSetDestroy, ResAnimationSetRecreate},
                {"rigscenec", 0, ResRigScenePreload, ResRigSceneCreate, 0, ResRigSceneDestroy, ResRigSceneRecreate},
            };
            ASSERT_TRUE(qeGameSystemTest::AddResourceTypes(m_Factory, types));
        }

        void TearDown() override
        {
            // Googletest runs TearDown even after a fatal failure in SetUp, so the factory may
            // still be null here.
            if (m_Factory)
                qeResource::DeleteFactory(m_Factory);
        }

        // `path` is relative to the copied folder and has no leading slash: "data/hero.meshsetc"
        // here is "/data/hero.meshsetc" to the factory. Writing changes just the file; a resource
        // already loaded keeps its data until it is reloaded.
        void Write(const char* path, const std::string& bytes) { qeTest::WriteFile(m_Dir / path, bytes); }

        // Clears `*out` first, so that a test can check for null after a refused load. The cast
        // hides the type from the compiler: T must be the struct that belongs to the extension in
        // `path`. A successful call takes one reference, which the test has to release.
        template <typename T>
        qeResource::Result Get(const char* path, T** out)
        {
            *out = 0;
            return qeResource::Get(m_Factory, path, (void**)out);
        }

        // References held on `path`, 0 when it is not loaded.
        uint32_t References(const char* path)
        {
            // Looking up the descriptor takes no reference of its own, so this can be called
            // repeatedly between other checks without changing the counts they expect.
            qeResource::ResourceDescriptor* descriptor = 0;
            if (qeResource::GetDescriptor(m_Factory, path, &descriptor) != qeResource::RESULT_OK)
                return 0;
            return descriptor->m_ReferenceCount;
        }
    };

    TEST_F(RigResourceTest, BoneIndexMapIsSizedByTheBoneCountAndKeepsTheLaterIndexOfAnId)
    {
        struct Case
        {
            const char* m_Path;
            uint32_t    m_Capacity;
            uint32_t    m_Buckets;
            const char* m_Bone;
            uint32_t    m_Index;
        };
        // In the twin skeleton two bones share the id of "twin": the capacity of 2 counts both,
        // though they make one key, and the lookup gives 1, the index of the later bone. The
        // single bone shows the lower end, where the table still has one bucket.
        const Case cases[] = {
            {"/data/hero.skeletonc", 3, 2, "hand", 2},
            {"/data/twin.skeletonc", 2, 1, "twin", 1},
            {"/data/single.skeletonc", 1, 1, "root", 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Path);
            SkeletonResource* skeleton = 0;
            ASSERT_EQ(qeResource::RESULT_OK, Get(c.m_Path, &skeleton));
            EXPECT_EQ(c.m_Capacity, skeleton->m_BoneIndices.Capacity());
            EXPECT_EQ(c.m_Buckets, skeleton->m_BoneIndices.m_HashTableSize);
            // The lookup returns a pointer to the stored index, null for an unknown id, hence the
            // fatal check before it is read.
            const uint32_t* index = skeleton->m_BoneIndices.Get(qeHashString64(c.m_Bone));
            ASSERT_NE(nullptr, index);
            EXPECT_EQ(c.m_Index, *index);
            qeResource::Release(m_Factory, skeleton);
        }
    }

    TEST_F(RigResourceTest, RigSceneHoldsItsPartsAndTheBindPose)
    {
        RigSceneResource* scene = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/hero.rigscenec", &scene));
        ASSERT_NE(nullptr, scene->m_SkeletonRes);
        ASSERT_NE(nullptr, scene->m_AnimationSetRes);
        ASSERT_NE(nullptr, scene->m_MeshSetRes);
        EXPECT_EQ(nullptr, scene->m_TextureSet);
        ASSERT_EQ(3u, scene->m_BindPose.Size());
        // The bones form a chain: a root without a parent, then bone 1 under 0 and bone 2 under 1.
        // With no rotation, the inverse bind translations 0, -1 and -2 undo bind positions at x =
        // 0, 1 and 2. The lengths are separate data, not the gaps between bones: each gap is 1,
        // yet the second length is 2.
        const uint32_t parents[] = {0xFFFFFFFFu, 0, 1};
        const float lengths[] = {1, 2, 0};
        const float translations[] = {0, -1, -2};   // the inverse bind pose as a matrix
        for (uint32_t i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(parents[i], scene->m_BindPose[i].m_ParentIndex);
            EXPECT_EQ(lengths[i], scene->m_BindPose[i].m_Length);
            EXPECT_EQ(translations[i], qeVMath::GetElem(scene->m_BindPose[i].m_InverseBindMatrix, 0, 3));
            EXPECT_EQ(1.0f, qeVMath::GetElem(scene->m_BindPose[i].m_InverseBindMatrix, 0, 0));
        }
        EXPECT_EQ(1u, scene->m_AnimationSetRes->m_AnimationSet->m_Animations.m_Count);
        EXPECT_EQ(1u, References("/data/hero.skeletonc"));

        RigSceneResource* mesh_only = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/mesh_only.rigscenec", &mesh_only));
        EXPECT_EQ(nullptr, mesh_only->m_SkeletonRes);
        EXPECT_EQ(nullptr, mesh_only->m_AnimationSetRes);
        // Both scenes name the same mesh set path, and the factory hands out one shared object for
        // it with a reference per scene, hence the 2 below. A scene without a skeleton is valid
        // and has an empty bind pose.
        EXPECT_EQ(mesh_only->m_MeshSetRes, scene->m_MeshSetRes);
        EXPECT_EQ(0u, mesh_only->m_BindPose.Size());
        EXPECT_EQ(2u, References("/data/hero.meshsetc"));

        // The test never took the parts itself, so their counts can reach 0 only if destroying a
        // scene releases what that scene holds.
        qeResource::Release(m_Factory, mesh_only);
        qeResource::Release(m_Factory, scene);
        EXPECT_EQ(0u, References("/data/hero.meshsetc"));
        EXPECT_EQ(0u, References("/data/hero.skeletonc"));
        EXPECT_EQ(0u, References("/data/hero.animationsetc"));
    }

    // A part that cannot be loaded fails the scene with the factory's result
    // and gives back every part obtained before it. So does a part of
    // another type (damaged bytes may move a path into another field): it
    // is refused before it is loaded, never read as the part expected.
    TEST_F(RigResourceTest, MissingPartFailsTheSceneAndLeavesNoReference)
    {
        struct Case
        {
            const char*        m_Text;
            qeResource::Result m_Result;
            const char*        m_Log;
        };
        // The first two cases name files that do not exist, once as the skeleton and once as the
        // mesh set after two good parts. The other three name files that exist and load well on
        // their own, so their refusal comes from the extension alone; together they cover the
        // skeleton, animation set and mesh set fields.
        const Case cases[] = {
            {"skeleton: \"/data/none.skeletonc\" mesh_set: \"/data/hero.meshsetc\"", qeResource::RESULT_RESOURCE_NOT_FOUND, ""},
            {"skeleton: \"/data/hero.skeletonc\" animation_set: \"/data/hero.animationsetc\" mesh_set: \"/data/none.meshsetc\"",
             qeResource::RESULT_RESOURCE_NOT_FOUND, ""},
            {"skeleton: \"/data/hero.meshsetc\" mesh_set: \"/data/hero.meshsetc\"", qeResource::RESULT_INVALID_FILE_EXTENSION,
             "Resource /data/hero.meshsetc is not of type skeletonc."},
            {"skeleton: \"/data/hero.skeletonc\" animation_set: \"/data/hero.skeletonc\" mesh_set: \"/data/hero.meshsetc\"",
             qeResource::RESULT_INVALID_FILE_EXTENSION, "Resource /data/hero.skeletonc is not of type animationsetc."},
            {"skeleton: \"/data/hero.skeletonc\" mesh_set: \"/data/hero.animationsetc\"", qeResource::RESULT_INVALID_FILE_EXTENSION,
             "Resource /data/hero.animationsetc is not of type meshsetc."},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Text);
            // The same path is rewritten on each turn. This works because a refused scene is not
            // kept by the factory, so the next Get reads the new bytes.
            Write("data/broken.rigscenec", RigFile("rig.rig_scene", c.m_Text));
            RigSceneResource* scene = 0;
            qeTest::LogCapture log;
            EXPECT_EQ(c.m_Result, Get("/data/broken.rigscenec", &scene));
            EXPECT_TRUE(log.Contains(c.m_Log)) << c.m_Log;
            EXPECT_EQ(nullptr, scene);
            // These counts are checked inside the loop, so a reference leaked by one case is
            // reported under that case's trace and not at the end.
            EXPECT_EQ(0u, References("/data/hero.skeletonc"));
            EXPECT_EQ(0u, References("/data/hero.animationsetc"));
            EXPECT_EQ(0u, References("/data/hero.meshsetc"));
        }
    }

    TEST_F(RigResourceTest, ReloadedSceneKeepsOneReferenceOnEachPart)
    {
        SkeletonResource* held = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/hero.skeletonc", &held));
        RigSceneResource* scene = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/hero.rigscenec", &scene));
        // Two rounds, so that a reference gained or lost by each reload would add up. The skeleton
        // has 2, one from `held` and one from the scene; a reload that took the new part without
        // giving back the old one would show 3 after the first round.
        for (int i = 0; i < 2; ++i)
        {
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/data/hero.rigscenec", 0));
            EXPECT_EQ(2u, References("/data/hero.skeletonc"));
            EXPECT_EQ(1u, References("/data/hero.animationsetc"));
            EXPECT_EQ(1u, References("/data/hero.meshsetc"));
            // `scene` is read again without a new Get: a reload refills the same RigSceneResource,
            // so pointers to it stay valid while the contents change.
            EXPECT_EQ(3u, scene->m_BindPose.Size());
        }
        qeResource::Release(m_Factory, scene);
        EXPECT_EQ(1u, References("/data/hero.skeletonc"));
        EXPECT_EQ(0u, References("/data/hero.animationsetc"));
        EXPECT_EQ(0u, References("/data/hero.meshsetc"));
        qeResource::Release(m_Factory, held);
    }

    // The new parts are taken while the scene still holds the old ones, so a
    // skeleton nobody else holds stays loaded through the reload (the models
    // that borrow from it are rebuilt before it could go): its own reload
    // from the file reaches it, and the scene keeps one reference.
    TEST_F(RigResourceTest, ReloadOfSceneWhoseSkeletonNobodyElseHoldsKeepsItLoaded)
    {
        RigSceneResource* scene = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/single.rigscenec", &scene));
        // Kept to compare after the reload: the scene object stays at the same address, so the
        // changed stamp is what tells that its contents were replaced.
        uint32_t stamp = scene->m_Stamp;
        qeTest::LogCapture log;
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/data/single.rigscenec", 0));
        // The reload was asked for the scene's path, yet the message names the skeleton: reloading
        // a scene reloads its parts too.
        EXPECT_TRUE(log.Contains("/data/single.skeletonc was successfully reloaded."));
        EXPECT_FALSE(log.Contains("never loaded before"));
        ASSERT_NE(nullptr, scene->m_SkeletonRes);
        EXPECT_EQ(1u, References("/data/single.skeletonc"));
        EXPECT_EQ(1u, scene->m_BindPose.Size());
        EXPECT_NE(stamp, scene->m_Stamp);
        qeResource::Release(m_Factory, scene);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // A scene a script replaces with one naming a part nobody has loaded
    // yet takes that part from its file (there is nothing to reload), and
    // the part it named before goes with the old contents; back and forth.
    TEST_F(RigResourceTest, ReplacedSceneLoadsAPartNotLoadedYet)
    {
        RigSceneResource* scene = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/single.rigscenec", &scene));
        // The scene starts out on the single skeleton, so each entry names one that is not loaded
        // at that moment. The first turn drops single and loads twin, the second has to load
        // single afresh, and the third does the same for twin.
        const char* skeletons[] = {"/data/twin.skeletonc", "/data/single.skeletonc", "/data/twin.skeletonc"};
        for (const char* skeleton : skeletons)
        {
            SCOPED_TRACE(skeleton);
            std::string bytes = RigFile("rig.rig_scene", std::string("skeleton: \"") + skeleton + "\" mesh_set: \"/data/hero.meshsetc\"");
            qeTest::LogCapture log;
            // SetResource finds the resource by the hash of its path and takes the new contents
            // from memory; the scene's file in the folder is not changed.
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::SetResource(m_Factory, qeHashString64("/data/single.rigscenec"), bytes.data(),
                                                                     (uint32_t)bytes.size()));
            EXPECT_FALSE(log.Contains("ERROR:"));
            qeResource::ResourceDescriptor* descriptor = 0;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::GetDescriptor(m_Factory, skeleton, &descriptor));
            EXPECT_EQ(descriptor->m_Resource, scene->m_SkeletonRes);
            EXPECT_EQ(1u, descriptor->m_ReferenceCount);
            EXPECT_EQ(1u, References("/data/hero.meshsetc"));
            // A fourth resource here would be the skeleton of the turn before, still held by
            // someone.
            EXPECT_EQ(3u, qeResource::GetResourceCount(m_Factory)) << "the scene, its skeleton and its mesh set";
        }
        qeResource::Release(m_Factory, scene);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // A reload whose new scene names a part that does not load fails and
    // leaves the live scene whole: its parts, references and message stay.
    TEST_F(RigResourceTest, ReloadNamingAMissingPartKeepsTheOldScene)
    {
        RigSceneResource* scene = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/hero.rigscenec", &scene));
        MeshSetResource* mesh_set = scene->m_MeshSetRes;
        // The new text also leaves out the animation set. If the failed reload had put even part
        // of the new scene in place, the animation set checked below would be null.
        Write("data/hero.rigscenec", RigFile("rig.rig_scene", "skeleton: \"/data/hero.skeletonc\" mesh_set: \"/data/none.meshsetc\""));
        EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, qeResource::ReloadResource(m_Factory, "/data/hero.rigscenec", 0));
        EXPECT_EQ(mesh_set, scene->m_MeshSetRes);
        ASSERT_NE(nullptr, scene->m_AnimationSetRes);
        EXPECT_STREQ("/data/hero.meshsetc", scene->m_RigScene->m_MeshSet);
        for (const char* path : {"/data/hero.skeletonc", "/data/hero.animationsetc", "/data/hero.meshsetc"})
            EXPECT_EQ(1u, References(path)) << path;
        EXPECT_EQ(3u, scene->m_BindPose.Size());
        qeResource::Release(m_Factory, scene);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // Pose evaluation walks bones in storage order, so a bone before its
    // parent is refused on create and on recreate (which keeps the old one).
    TEST_F(RigResourceTest, SkeletonWithBoneBeforeItsParentIsRefused)
    {
        // A parent's index must be below the bone's own. Here "early" is bone 1 and names bone 2
        // as its parent, which would be posed after it. The second text tests the limit: "own" is
        // bone 1 with parent 1, and equal is not below.
        const std::string bad = Bone("root", 0xFFFFFFFFu) + Bone("early", 2) + Bone("late", 0);
        const std::string self = Bone("root", 0xFFFFFFFFu) + Bone("own", 1);
        for (const std::string* text : {&bad, &self})
        {
            Write("data/bad.skeletonc", RigFile("rig.skeleton", *text));
            qeTest::LogCapture log;
            SkeletonResource* skeleton = 0;
            EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Get("/data/bad.skeletonc", &skeleton));
            EXPECT_TRUE(log.Contains(text == &bad ? "bone 1 ('early')" : "bone 1 ('own')"));
        }

        SkeletonResource* skeleton = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/hero.skeletonc", &skeleton));
        // The refused file also has three bones, so the count alone could not tell old from new.
        // The name does: bone 2 is "hand" in the old skeleton and "late" in the refused one.
        Write("data/hero.skeletonc", RigFile("rig.skeleton", bad));
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::ReloadResource(m_Factory, "/data/hero.skeletonc", 0));
        EXPECT_EQ(3u, skeleton->m_Skeleton->m_Bones.m_Count);
        EXPECT_STREQ("hand", skeleton->m_Skeleton->m_Bones[2].m_Name);
        qeResource::Release(m_Factory, skeleton);
    }

    // The vertex writers read every stream by the vertex count (positions / 3).
    TEST_F(RigResourceTest, MeshSetWithStreamsShorterThanItsVerticesIsRefused)
    {
        // Nine floats make three vertices, the count the streams in the cases below are measured
        // against.
        const std::string positions = "positions: [0, 0, 0, 1, 0, 0, 0, 1, 0] ";
        struct Case
        {
            std::string m_Fields;
            bool        m_Loads;
        };
        // For three vertices the normals need 9 values and get 8, texcoord0 needs 6 and gets 5,
        // and the weights need 12 and get 8. Weights and bone indices must come together: twelve
        // bone indices without weights are refused as well. The two index cases, one in the
        // default format and one in 32-bit, contain index 3, while three vertices allow 0 to 2.
        // The last case has no positions, so there are no vertices to fall short of.
        const Case cases[] = {
            {positions + "normals: [0, 0, 1, 0, 0, 1, 0, 0]", false},
            {positions + "tangents: [0, 0, 0, 1, 0, 0, 0, 1]", false},
            {positions + "colors: [1, 1, 1, 1]", false},
            {positions + "texcoord0: [0, 0, 1, 0, 0]", false},
            {positions + "texcoord1: [0]", false},
            {positions + "weights: [1, 0, 0, 0, 1, 0, 0, 0]", false},
            {positions + "weights: [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0] bone_indices: [0, 0, 0, 0]", false},
            {positions + "bone_indices: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]", false},
            {positions + "indices: \"\\x00\\x00\\x03\\x00\"", false},
            {positions + "indices: \"\\x02\\x00\\x00\\x00\\x03\\x00\\x00\\x00\" indices_format: INDEXBUFFER_FORMAT_32", false},
            // Longer streams are taken as they are; a stream left out is not checked.
            {positions + "normals: [0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1] texcoord0: [0, 0, 1, 0, 0, 1] "
                         "indices: \"\\x02\\x00\\x00\\x00\" indices_format: INDEXBUFFER_FORMAT_32", true},
            {"", true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Fields);
            Write("data/check.meshsetc", RigFile("rig.mesh_set", MeshSetText(c.m_Fields)));
            qeTest::LogCapture log;
            MeshSetResource* mesh_set = 0;
            qeResource::Result result = Get("/data/check.meshsetc", &mesh_set);
            if (c.m_Loads)
            {
                EXPECT_EQ(qeResource::RESULT_OK, result);
                // Without this release the mesh set would stay loaded under the shared path, and
                // the next case would get it back instead of its own file.
                qeResource::Release(m_Factory, mesh_set);
                continue;
            }
            EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, result);
            char expected[64];
            // The expected text gives the model both by index and by id, the id as 16 hex digits
            // with leading zeros. The cast makes the argument match %llx whatever type the hash is
            // defined as.
            snprintf(expected, sizeof(expected), "model 0 (%016llx), mesh 0", (unsigned long long)qeHashString64("body"));
            EXPECT_TRUE(log.Contains(expected));
        }

        MeshSetResource* mesh_set = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/hero.meshsetc", &mesh_set));
        // The first case is used because it differs in what is checked next: it has 8 normals, the
        // loaded mesh set 9. Finding 9 after the failed reload shows that the old data was kept.
        Write("data/hero.meshsetc", RigFile("rig.mesh_set", MeshSetText(cases[0].m_Fields)));
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::ReloadResource(m_Factory, "/data/hero.meshsetc", 0));
        EXPECT_EQ(9u, mesh_set->m_MeshSet->m_Models[0].m_Meshes[0].m_Normals.m_Count);
        qeResource::Release(m_Factory, mesh_set);
    }

    // Only a named morph target texture is hinted; the preloaded mesh set
    // and the texture both load.
    TEST_F(RigResourceTest, MeshSetPreloadHintsOnlyNamedMorphTargetTextures)
    {
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "countc", 0, 0, CountedCreate, 0, CountedDestroy, 0));
        Write("data/morph.countc", "x");
        const std::string positions = "positions: [0, 0, 0] ";
        // Two models in one mesh set, with the texture named by the first alone. Were the second
        // one's blank path hinted too, the preloader would be asked for a resource that does not
        // exist.
        Write("data/morph.meshsetc",
              RigFile("rig.mesh_set", MeshSetText(positions + "morph_target_texture: \"/data/morph.countc\"") + "\n" +
                                          MeshSetText(positions + "morph_target_texture: \"\"")));
        // The counter is a global that outlasts the fixture, so it is reset in case the test runs
        // more than once in a process.
        g_Created = 0;
        qeResource::HPreloader preloader = qeResource::NewPreloader(m_Factory, "/data/morph.meshsetc");
        qeResource::Result result = qeResource::RESULT_PENDING;
        // The result starts as pending so that the loop is entered, and the limit on the turns
        // makes a preloader that never finishes fail the check below instead of hanging the test.
        for (int i = 0; i < 10000 && result == qeResource::RESULT_PENDING; ++i)
            result = qeResource::UpdatePreloader(preloader, 0, 0, 1000);
        EXPECT_EQ(qeResource::RESULT_OK, result);
        EXPECT_EQ(1, g_Created);
        EXPECT_EQ(1u, References("/data/morph.meshsetc"));
        // The test never called Get on the mesh set. The one reference seen above is the
        // preloader's, and deleting the preloader gives it back.
        qeResource::DeletePreloader(preloader);
        EXPECT_EQ(0u, References("/data/morph.meshsetc"));
    }

    // Bytes that do not decode: -2 from create and from recreate, which keeps
    // the old data.
    TEST_F(RigResourceTest, UndecodableBytesAreRefusedByEveryType)
    {
        // The scene first: it loads the other three.
        const char* const paths[] = {"/data/hero.rigscenec", "/data/hero.skeletonc", "/data/hero.meshsetc", "/data/hero.animationsetc"};
        const std::string garbage("\xff\xff\xff\xff\x0f", 5);
        for (const char* path : paths)
        {
            SCOPED_TRACE(path);
            void* resource = 0;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &resource));
            // `path + 1` skips the leading slash, since Write wants a path relative to the folder.
            Write(path + 1, garbage);
            EXPECT_EQ(qeResource::RESULT_YDF_ERROR, qeResource::ReloadResource(m_Factory, path, 0));
            qeResource::ResourceDescriptor* descriptor = 0;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::GetDescriptor(m_Factory, path, &descriptor));
            EXPECT_EQ(resource, descriptor->m_Resource);
            // The last reference has to go before the second Get. While the resource is loaded,
            // Get would return it from memory; after the release it must create it from the
            // damaged file, which tests the create path after the reload path.
            qeResource::Release(m_Factory, resource);
            void* again = 0;
            EXPECT_EQ(qeResource::RESULT_YDF_ERROR, qeResource::Get(m_Factory, path, &again));
        }
    }

    // `data` has a different meaning for each event type, so the type is tested first and the cast
    // happens only for keyframes. `user_data1` is the address of the test's counter, set in the
    // instance parameters.
    void CountKeyframes(qeRig::RigEventType type, void* data, void* user_data1, void*)
    {
        if (type == qeRig::EVENT_TYPE_KEYFRAME && ((const qeRig::KeyframeEventData*)data)->m_EventId == qeHashString64("step"))
            ++*(int*)user_data1;
    }

    // A rig instance made from a loaded rig scene plays its animation: the
    // arm turns a quarter, carrying the hand, and the keyframe is reported.
    TEST_F(RigResourceTest, InstanceFromALoadedSceneAnimates)
    {
        RigSceneResource* scene = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/hero.rigscenec", &scene));
        qeRig::HRigContext context = 0;
        qeRig::NewContextParams context_params = {4};
        ASSERT_EQ(qeRig::RESULT_OK, qeRig::NewContext(context_params, &context));

        int steps = 0;
        qeRig::InstanceCreateParams params = {};
        params.m_DefaultAnimation = qeHashString64("");
        // The parameters point into the loaded scene and its parts rather than holding copies, so
        // the scene has to stay loaded while the instance is in use.
        params.m_BindPose = &scene->m_BindPose;
        params.m_BoneIndices = &scene->m_SkeletonRes->m_BoneIndices;
        params.m_Skeleton = scene->m_SkeletonRes->m_Skeleton;
        params.m_MeshSet = scene->m_MeshSetRes->m_MeshSet;
        params.m_AnimationSet = scene->m_AnimationSetRes->m_AnimationSet;
        params.m_EventCallback = CountKeyframes;
        params.m_EventCallbackUserData1 = &steps;
        qeRig::HRigInstance instance = 0;
        ASSERT_EQ(qeRig::RESULT_OK, qeRig::InstanceCreate(context, params, &instance));
        ASSERT_EQ(qeRig::RESULT_OK, qeRig::PlayAnimation(instance, qeHashString64("wave"), qeRig::PLAYBACK_ONCE_FORWARD, 0.0f, 0.0f, 1.0f));
        // Five steps of 0.25 add up to 1.25, enough for the animation to run past its end. Played
        // once forward, it must then report its "step" keyframe exactly once and no longer be
        // playing.
        for (int frame = 0; frame < 5; ++frame)
        {
            qeRig::ResetBindPoseCache(context);
            qeRig::AcquireBindPoseCacheEntry(context, instance);
            qeRig::Update(context, 0.25f);
        }
        EXPECT_EQ(1, steps);
        EXPECT_FALSE(qeRig::IsPlaying(instance));
        const qeArray<qeRig::BonePose>& pose = qeRig::GetPose(instance);
        ASSERT_EQ(3u, pose.Size());
        // In the bind pose the hand is at (2, 0), one unit beyond the arm at (1, 0). A quarter
        // turn of the arm swings that unit from x to y, which puts the hand at (1, 1). Had the
        // arm's rotation not reached its child, the hand would still be at (2, 0).
        EXPECT_NEAR(1.0f, pose[2].m_World.m_Translation.x, 1e-5f);
        EXPECT_NEAR(1.0f, pose[2].m_World.m_Translation.y, 1e-5f);

        // Taken down in the reverse order of creation: the instance before its context, and the
        // scene last, because the instance was given pointers into it.
        qeRig::InstanceDestroy(context, instance);
        qeRig::DeleteContext(context);
        qeResource::Release(m_Factory, scene);
    }

    // A scene whose mesh set names a bone its skeleton lacks would skin from
    // past the skinning matrices: refused at create (nothing held) and at a
    // reload (the old parts taken again).
    TEST_F(RigResourceTest, SceneWhoseMeshesNameMissingBonesIsRefused)
    {
        // The mesh set is valid by itself: one vertex with four weights and four bone indices.
        // Index 3 is wrong only against the hero skeleton, whose bones are 0 to 2, so the check
        // has to be made where the scene brings the two together.
        const std::string mesh = "positions: [0, 0, 0] weights: [1, 0, 0, 0] bone_indices: [3, 0, 0, 0]";
        Write("data/far.meshsetc", RigFile("rig.mesh_set", MeshSetText(mesh)));
        Write("data/far.rigscenec", RigFile("rig.rig_scene", "skeleton: \"/data/hero.skeletonc\" mesh_set: \"/data/far.meshsetc\""));
        {
            // The inner block ends this log capture, and the null scene pointer, before the reload
            // half of the test starts.
            qeTest::LogCapture log;
            RigSceneResource* scene = 0;
            EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Get("/data/far.rigscenec", &scene));
            EXPECT_TRUE(log.Contains("bone index 3 is not below the skeleton's 3 bones"));
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        }

        RigSceneResource* scene = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/data/hero.rigscenec", &scene));
        Write("data/hero.rigscenec", RigFile("rig.rig_scene", "skeleton: \"/data/hero.skeletonc\" mesh_set: \"/data/far.meshsetc\""));
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, qeResource::ReloadResource(m_Factory, "/data/hero.rigscenec", 0));
        ASSERT_NE(nullptr, scene->m_MeshSetRes);
        // Nine positions are those of the hero mesh set; the refused one has three. Together with
        // the path in the message and the counts below, this shows that the old parts are back and
        // the new mesh set was let go.
        EXPECT_EQ(9u, scene->m_MeshSetRes->m_MeshSet->m_Models[0].m_Meshes[0].m_Positions.m_Count);
        EXPECT_EQ(1u, References("/data/hero.meshsetc"));
        EXPECT_STREQ("/data/hero.meshsetc", scene->m_RigScene->m_MeshSet);
        EXPECT_EQ(3u, scene->m_BindPose.Size());
        EXPECT_EQ(0u, References("/data/far.meshsetc"));
        EXPECT_EQ(1u, References("/data/hero.skeletonc"));
        qeResource::Release(m_Factory, scene);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // The unsplit models a single-mesh model draws from are checked as the models are.
    TEST_F(RigResourceTest, MeshSetChecksItsUnsplitModels)
    {
        // There are no `models` in this text, so the refusal can only come from the raw ones. Six
        // position values make two vertices, which need six normal values, and there are three.
        // The id 5 appears in the message as 0000000000000005.
        const std::string text = "raw_models { id: 5 local { rotation {} translation {} scale {} } meshes { aabb_min {} aabb_max {} "
                                 "positions: [0, 0, 0, 1, 1, 1] normals: [0, 0, 1] } }";
        Write("data/raw.meshsetc", RigFile("rig.mesh_set", text));
        qeTest::LogCapture log;
        MeshSetResource* mesh_set = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Get("/data/raw.meshsetc", &mesh_set));
        EXPECT_TRUE(log.Contains("unsplit model 0 (0000000000000005), mesh 0: \"normals\" is too short for 2 vertices"));
    }
}
