// Rig data files over arbitrary bytes, through the resource factory: the
// first byte picks the type (0, 1, 2 mod 4: skeleton, mesh set, animation
// set), the rest is the file, created, reloaded reversed and as it was, then
// released. A mesh set that loads has every stream checked against its
// vertex count, and both vertex writers run over every mesh, skinned by a
// four-bone skeleton, into outputs sized as the writers promise (index
// count, or vertex count without indices, times the vertex size): each must
// end exactly there. A skeleton that loads has its bone index map and bind
// pose built.
//
// A first byte of 3 (mod 4) carries all three files instead: two 16-bit
// little-endian sizes (skeleton, mesh set), then the skeleton, the mesh set
// and the animation set. When all three load, a rig instance plays the first
// animation in every playback mode for a few frames with a cache entry, and
// the vertex writers run over its meshes in the pose it ends in (bone
// indices past the skeleton's bones included: no rig scene checked them).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <rig_ydf.h>

#include <qesdk/gamesys/rig_resources.h>
#include <qesdk/resource/resource.h>
#include <qesdk/rig/rig_vertices.h>
#include <qesdk/ylib/hash.h>

#include "fuzz_resource.h"
#include "quiet_log.h"

namespace
{
    qeResource::HFactory g_Factory = 0;
    qeRig::HRigContext   g_Rig = 0;

    // Four bones in a chain one unit apart, and their bind pose.
    qeRigYDF::Bone                  g_Bones[4];
    qeRigYDF::Skeleton              g_Skeleton;
    qeArray<qeRig::BindPoseEntry>   g_BindPose;
    qeHashTable<uint64_t, uint32_t> g_BoneIndices;

    typedef qeGraphics::VertexAttribute A;
    qeGraphics::VertexAttribute g_Attributes[6];
    qeGraphics::VertexAttributeInfos g_AttributeInfos;

    void SetUpSkeleton()
    {
        memset(g_Bones, 0, sizeof(g_Bones));
        for (uint32_t i = 0; i < 4; ++i)
        {
            qeRigYDF::Bone& bone = g_Bones[i];
            bone.m_Parent = i == 0 ? 0xFFFFFFFFu : i - 1;
            bone.m_Id = i + 1;
            bone.m_Name = "bone";
            qeVmathYDF::Transform* transforms[] = {&bone.m_Local, &bone.m_World, &bone.m_InverseBindPose};
            for (qeVmathYDF::Transform* t : transforms)
            {
                t->m_Rotation.m_W = 1.0f;
                t->m_Scale.m_X = t->m_Scale.m_Y = t->m_Scale.m_Z = 1.0f;
            }
            bone.m_Local.m_Translation.m_X = i == 0 ? 0.0f : 1.0f;
            bone.m_World.m_Translation.m_X = (float)i;
            bone.m_InverseBindPose.m_Translation.m_X = -(float)i;
        }
        memset(&g_Skeleton, 0, sizeof(g_Skeleton));
        g_Skeleton.m_Bones.m_Elements = g_Bones;
        g_Skeleton.m_Bones.m_Count = 4;
        qeRig::BuildBindPose(&g_Skeleton, &g_BindPose);
        g_BoneIndices.SetCapacity(2, 4);
        for (uint32_t i = 0; i < 4; ++i)
            g_BoneIndices.Put(g_Bones[i].m_Id, i);
    }

    // The standard list: world position, normal, tangent, colour and two
    // texture coordinate sets, all floats.
    void SetUpAttributes()
    {
        const uint32_t semantics[6] = {qeGraphics::SEMANTIC_TYPE_POSITION, qeGraphics::SEMANTIC_TYPE_NORMAL, qeGraphics::SEMANTIC_TYPE_TANGENT,
                                       qeGraphics::SEMANTIC_TYPE_COLOR, qeGraphics::SEMANTIC_TYPE_TEXCOORD, qeGraphics::SEMANTIC_TYPE_TEXCOORD};
        const uint32_t shapes[6] = {A::VECTOR_TYPE_VEC3, A::VECTOR_TYPE_VEC3, A::VECTOR_TYPE_VEC4, A::VECTOR_TYPE_VEC4, A::VECTOR_TYPE_VEC2,
                                    A::VECTOR_TYPE_VEC2};
        uint32_t stride = 0;
        memset(g_Attributes, 0, sizeof(g_Attributes));
        for (uint32_t i = 0; i < 6; ++i)
        {
            g_Attributes[i].m_NameHash = i + 1;
            g_Attributes[i].m_SemanticType = semantics[i];
            g_Attributes[i].m_DataType = A::DATA_TYPE_FLOAT;
            g_Attributes[i].m_VectorType = shapes[i];
            g_Attributes[i].m_ElementCount = qeGraphics::GetVectorTypeComponentCount(shapes[i]);
            g_Attributes[i].m_CoordinateSpace = i == 0 ? qeGraphics::COORDINATE_SPACE_WORLD : qeGraphics::COORDINATE_SPACE_DEFAULT;
            stride += 4 * g_Attributes[i].m_ElementCount;
        }
        g_AttributeInfos = {g_Attributes, 6, stride, sizeof(g_AttributeInfos)};
    }

    // Vertices a writer makes of `mesh`: one per index, or one per vertex
    // without indices.
    uint32_t OutputVertexCount(const qeRigYDF::Mesh& mesh)
    {
        if (mesh.m_Indices.m_Count == 0)
            return mesh.m_Positions.m_Count / 3;
        return mesh.m_Indices.m_Count / (mesh.m_IndicesFormat == qeRigYDF::INDEXBUFFER_FORMAT_32 ? 4 : 2);
    }

    // An instance over a mesh set without (split) models has none selected
    // and writes nothing.
    void GenerateVertices(qeRig::HRigContext context, qeRig::HRigInstance instance, const qeRigYDF::Mesh& mesh, bool has_model)
    {
        qeVMath::Matrix4 world;
        world.m_Col[3] = qeVMath::Vector4(1, 2, 3, 1);
        uint32_t count = has_model ? OutputVertexCount(mesh) : 0;
        std::vector<uint8_t> out((size_t)count * g_AttributeInfos.m_VertexStride + 1);
        uint8_t* end = qeRig::GenerateVertexData(context, instance, &mesh, world, out.data());
        if (end != out.data() + (size_t)count * sizeof(qeRig::RigModelVertex))
            abort();
        end = qeRig::GenerateVertexDataFromAttributes(context, instance, &mesh, world, world, g_AttributeInfos, g_AttributeInfos.m_VertexStride,
                                                       out.data());
        if (end != out.data() + (size_t)count * g_AttributeInfos.m_VertexStride)
            abort();
    }

    void GenerateEveryMesh(qeRig::HRigContext context, qeRig::HRigInstance instance, const qeRigYDF::MeshSet* mesh_set)
    {
        const qeYDF::Repeated<qeRigYDF::Model>* lists[] = {&mesh_set->m_Models, &mesh_set->m_RawModels};
        for (const qeYDF::Repeated<qeRigYDF::Model>* models : lists)
            for (uint32_t m = 0; m < models->m_Count; ++m)
                for (uint32_t i = 0; i < (*models)[m].m_Meshes.m_Count; ++i)
                    GenerateVertices(context, instance, (*models)[m].m_Meshes[i], mesh_set->m_Models.m_Count > 0);
    }

    void GenerateMeshSetVertices(const qeRigYDF::MeshSet* mesh_set)
    {
        qeRig::InstanceCreateParams params;
        memset(&params, 0, sizeof(params));
        params.m_BindPose = &g_BindPose;
        params.m_BoneIndices = &g_BoneIndices;
        params.m_Skeleton = &g_Skeleton;
        params.m_MeshSet = mesh_set;
        qeRig::HRigInstance instance = 0;
        if (qeRig::InstanceCreate(g_Rig, params, &instance) != qeRig::RESULT_OK)
            return;
        GenerateEveryMesh(g_Rig, instance, mesh_set);
        qeRig::InstanceDestroy(g_Rig, instance);
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qeFuzz::SilenceLog();
    g_Factory = qeFuzz::NewMemoryFactory();
    qeRig::NewContextParams rig_params = {1};
    if (qeRig::NewContext(rig_params, &g_Rig) != qeRig::RESULT_OK)
        abort();
    SetUpSkeleton();
    SetUpAttributes();
    using namespace qeGameSystem;
    if (qeResource::AddType(g_Factory, "skeletonc", 0, ResSkeletonPreload, ResSkeletonCreate, 0, ResSkeletonDestroy, ResSkeletonRecreate) !=
            qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "meshsetc", 0, ResMeshSetPreload, ResMeshSetCreate, 0, ResMeshSetDestroy, ResMeshSetRecreate) !=
            qeResource::RESULT_OK ||
        qeResource::AddType(g_Factory, "animationsetc", 0, ResAnimationSetPreload, ResAnimationSetCreate, 0, ResAnimationSetDestroy,
                            ResAnimationSetRecreate) != qeResource::RESULT_OK)
        abort();
    return 0;
}

namespace
{
    const char* const PATHS[] = {"/fuzz.skeletonc", "/fuzz.meshsetc", "/fuzz.animationsetc"};

    void IgnoreEvent(qeRig::RigEventType, void*, void*, void*) {}

    void PlayEveryMode(const qeGameSystem::SkeletonResource* skeleton, const qeGameSystem::MeshSetResource* mesh_set,
                       const qeGameSystem::AnimationSetResource* animation_set)
    {
        qeArray<qeRig::BindPoseEntry> bind_pose;
        qeRig::BuildBindPose(skeleton->m_Skeleton, &bind_pose);
        qeRig::HRigContext context = 0;
        qeRig::NewContextParams context_params = {1};
        if (qeRig::NewContext(context_params, &context) != qeRig::RESULT_OK)
            return;
        const qeRigYDF::AnimationSet* set = animation_set->m_AnimationSet;
        uint64_t animation = set->m_Animations.m_Count > 0 ? set->m_Animations[0].m_Id : qeHashString64("");
        qeRig::InstanceCreateParams params = {};
        params.m_DefaultAnimation = animation;
        params.m_BindPose = &bind_pose;
        params.m_BoneIndices = &skeleton->m_BoneIndices;
        params.m_Skeleton = skeleton->m_Skeleton;
        params.m_MeshSet = mesh_set->m_MeshSet;
        params.m_AnimationSet = set;
        params.m_EventCallback = IgnoreEvent;
        params.m_ForceAnimatePose = true;
        qeRig::HRigInstance instance = 0;
        if (qeRig::InstanceCreate(context, params, &instance) == qeRig::RESULT_OK)
        {
            static const float RATES[] = {1.0f, 1e30f};
            for (uint32_t playback = 0; playback <= qeRig::PLAYBACK_COUNT; ++playback)
            {
                qeRig::PlayAnimation(instance, animation, playback, 0.1f, 0.3f, RATES[playback % 2]);
                for (int frame = 0; frame < 3; ++frame)
                {
                    qeRig::ResetBindPoseCache(context);
                    qeRig::AcquireBindPoseCacheEntry(context, instance);
                    qeRig::Update(context, frame == 2 ? 1.0f : 0.05f);
                }
            }
            GenerateEveryMesh(context, instance, mesh_set->m_MeshSet);
            qeRig::InstanceDestroy(context, instance);
        }
        qeRig::DeleteContext(context);
    }

    // The three files of one input, each created through the factory.
    void FuzzInstance(const uint8_t* data, size_t size)
    {
        if (size < 4)
            return;
        size_t sizes[3];
        sizes[0] = data[0] | (size_t)data[1] << 8;
        sizes[1] = data[2] | (size_t)data[3] << 8;
        data += 4;
        size -= 4;
        if (sizes[0] + sizes[1] > size)
            return;
        sizes[2] = size - sizes[0] - sizes[1];
        void* resources[3] = {0, 0, 0};
        bool loaded = true;
        for (int i = 0; i < 3 && loaded; ++i)
        {
            loaded = sizes[i] <= 65536 &&
                     qeResource::CreateResource(g_Factory, PATHS[i], data, (uint32_t)sizes[i], &resources[i]) == qeResource::RESULT_OK;
            data += sizes[i];
        }
        if (loaded)
            PlayEveryMode((const qeGameSystem::SkeletonResource*)resources[0], (const qeGameSystem::MeshSetResource*)resources[1],
                          (const qeGameSystem::AnimationSetResource*)resources[2]);
        for (void* resource : resources)
            if (resource)
                qeResource::Release(g_Factory, resource);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] % 4 == 3)
    {
        FuzzInstance(data + 1, size - 1);
        return 0;
    }
    const char* path = PATHS[data[0] % 4];
    void* resource = 0;
    if (size - 1 > 65536 || qeResource::CreateResource(g_Factory, path, data + 1, (uint32_t)(size - 1), &resource) != qeResource::RESULT_OK)
        return 0;
    if (data[0] % 4 == 0)
    {
        // The bind pose reads every bone of a skeleton that loaded.
        qeArray<qeRig::BindPoseEntry> bind_pose;
        qeRig::BuildBindPose(((qeGameSystem::SkeletonResource*)resource)->m_Skeleton, &bind_pose);
    }
    if (data[0] % 4 == 1)
        GenerateMeshSetVertices(((qeGameSystem::MeshSetResource*)resource)->m_MeshSet);
    qeFuzz::ReloadReversedThenOriginal(g_Factory, path, data + 1, size - 1, resource, [](void*) {});
    qeResource::Release(g_Factory, resource);
    return 0;
}
