// Rig data resources (see rig_resources.h). Skeletons, mesh sets and rig
// scenes are checked when they load, because pose evaluation and the vertex
// writers index by what they hold: bones must follow their parents, every
// vertex stream must cover the vertex count of its mesh, and every bone
// index of a scene's mesh set must name a bone of its skeleton.
#include <qesdk/gamesys/rig_resources.h>

#include <atomic>
#include <new>
#include <utility>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <rig_ydf.h>

#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    typedef qeResource::Result Result;

    // Decodes a message of type T from a resource buffer; -2 when it does not decode.
    template <typename T>
    static Result LoadRigMessage(const void* buffer, uint32_t size, T** out)
    {
        return DecodeResourceDesc(buffer, size, out) ? qeResource::RESULT_OK : qeResource::RESULT_YDF_ERROR;
    }

    // The preloaded message, else one decoded from the create buffer.
    template <typename T>
    static Result TakeCreateMessage(const qeResource::CreateParams* params, T** out)
    {
        *out = (T*)params->m_PreloadData;
        // Preload stores the decoded message as an untyped pointer, so T must be the type that the
        // same resource's preload function decoded. On success the create function owns the
        // message whichever way it came, and has to free it on each of its failure paths.
        return *out ? qeResource::RESULT_OK : LoadRigMessage(params->m_Buffer, params->m_BufferSize, out);
    }

    // Log helper: a file name may be null, and passing null to a %s conversion is undefined.
    static const char* NameOf(const char* filename)
    {
        return filename ? filename : "<unknown>";
    }

    // Gives a record a number that changes whenever its contents are replaced. The record's
    // address stays the same over a reload, so holders of derived data compare stamps, as
    // RefreshRigSceneBindPose does, to learn that their copy is out of date.
    uint32_t NewRigDataStamp()
    {
        // One counter serves all the record types. It is atomic, so two threads that load at the
        // same time still get different stamps.
        static std::atomic<uint32_t> last(0);
        uint32_t stamp = ++last;
        // Zero is never handed out, as it would equal the stamp field of a zeroed record that was
        // never stamped. When the counter wraps from 4294967295 to 0, the next value, normally 1,
        // is taken instead.
        return stamp ? stamp : ++last;
    }

    // A recreate's last step: the live record takes the new contents, and
    // `old` (a record of the same type holding the replaced contents) is
    // destroyed by the factory once the resource-reloaded callbacks have
    // rebuilt what borrowed from them.
    template <typename R>
    static Result RetireContents(const qeResource::RecreateParams* params, R* old, uint32_t size)
    {
        // The live record keeps its address, so whoever holds the resource pointer needs no
        // update. Callers must have moved the new contents into it and the replaced ones into
        // `old` before this call.
        R* live = (R*)params->m_Resource->m_Resource;
        live->m_Stamp = NewRigDataStamp();
        params->m_Resource->m_PrevResource = old;
        params->m_Resource->m_ResourceSize = size;
        return qeResource::RESULT_OK;
    }

    // The recreate of a record that is its message only (mesh sets,
    // animation sets): the new message goes into the live record.
    template <typename R, typename M>
    static Result ReplaceMessage(const qeResource::RecreateParams* params, M* R::*field, M* message)
    {
        // The record for the old contents is allocated before the live one is touched, so running
        // out of memory leaves the live contents as they were. calloc and the plain pointer copy
        // fit only records that need no constructor and are released with free.
        R* old = (R*)calloc(1, sizeof(R));
        if (!old)
        {
            // The message belongs to this function from the call on, so callers can return its
            // result directly with nothing left to free.
            qeYDF::FreeMessage(message);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        R* live = (R*)params->m_Resource->m_Resource;
        // The old message has to be saved before the live field is overwritten, or nothing would
        // point to it any more and it could not be freed.
        old->*field = live->*field;
        live->*field = message;
        return RetireContents(params, old, (uint32_t)sizeof(R) + params->m_BufferSize);
    }

    // ------------------------------------------------------------------ skeleton

    static Result CheckSkeleton(const qeRigYDF::Skeleton* skeleton, const char* filename)
    {
        // A negative result means that every bone is in order; otherwise it is the index of an
        // offending bone, which is named in the log.
        int32_t misplaced = qeRig::FindMisplacedBone(skeleton);
        if (misplaced < 0)
            return qeResource::RESULT_OK;
        const qeRigYDF::Bone& bone = skeleton->m_Bones[(uint32_t)misplaced];
        qeLogError("Skeleton %s: bone %d ('%s') has parent %u, which does not come before it", NameOf(filename), misplaced,
                   bone.m_Name ? bone.m_Name : "", bone.m_Parent);
        return qeResource::RESULT_FORMAT_ERROR;
    }

    // Fills the map from bone id to position in the bone list. It expects an empty map: create
    // passes a new record, and recreate first swaps the old map out of the live one. The skeleton
    // must already be set on the record, since the ids are read from it.
    static void BuildBoneIndices(SkeletonResource* resource)
    {
        uint32_t n = resource->m_Skeleton->m_Bones.m_Count;
        if (resource->m_BoneIndices.Capacity() < n)
        {
            // About two buckets for three bones: 100 bones give 66 buckets with room for 100
            // entries. A single bone would give 2 / 3 = 0, so the count is raised to 1. A skeleton
            // without bones does not get here, as no capacity is below 0.
            uint32_t buckets = (2 * n) / 3;
            resource->m_BoneIndices.SetCapacity(buckets > 0 ? buckets : 1, n);
        }
        for (uint32_t i = 0; i < n; ++i)
            resource->m_BoneIndices.Put(resource->m_Skeleton->m_Bones[i].m_Id, i);
    }

    // Only decodes. The order of the bones is checked in create, which covers preloaded messages
    // as well as those decoded there. On success the message is handed on through the preload
    // data.
    Result ResSkeletonPreload(const qeResource::PreloadParams* params)
    {
        qeRigYDF::Skeleton* skeleton = 0;
        Result result = LoadRigMessage(params->m_Buffer, params->m_BufferSize, &skeleton);
        if (result == qeResource::RESULT_OK)
            *params->m_PreloadData = skeleton;
        return result;
    }

    Result ResSkeletonCreate(const qeResource::CreateParams* params)
    {
        qeRigYDF::Skeleton* skeleton = 0;
        Result result = TakeCreateMessage(params, &skeleton);
        if (result != qeResource::RESULT_OK)
            return result;
        result = CheckSkeleton(skeleton, params->m_Filename);
        // The record stays null both when the check fails and when the allocation fails, so one
        // branch frees the message for both, and `result` then tells which error to return.
        // Without nothrow a failed allocation would throw past that branch and leak the message.
        SkeletonResource* resource = result == qeResource::RESULT_OK ? new (std::nothrow) SkeletonResource() : 0;
        if (!resource)
        {
            qeYDF::FreeMessage(skeleton);
            return result != qeResource::RESULT_OK ? result : qeResource::RESULT_OUT_OF_MEMORY;
        }
        resource->m_Skeleton = skeleton;
        resource->m_Stamp = NewRigDataStamp();
        BuildBoneIndices(resource);
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = sizeof(SkeletonResource) + params->m_BufferSize;
        return qeResource::RESULT_OK;
    }

    // Also takes the records retired by a recreate, which have the same type and own the replaced
    // message. This record is made with new because its bone map needs construction, so it must go
    // through delete, not free as the mesh and animation sets do.
    Result ResSkeletonDestroy(const qeResource::DestroyParams* params)
    {
        SkeletonResource* resource = (SkeletonResource*)params->m_Resource->m_Resource;
        if (resource)
        {
            qeYDF::FreeMessage(resource->m_Skeleton);
            delete resource;
        }
        return qeResource::RESULT_OK;
    }

    Result ResSkeletonRecreate(const qeResource::RecreateParams* params)
    {
        qeRigYDF::Skeleton* skeleton = 0;
        Result result = LoadRigMessage(params->m_Buffer, params->m_BufferSize, &skeleton);
        if (result == qeResource::RESULT_OK)
        {
            qeResource::HashText text;
            result = CheckSkeleton(skeleton, qeResource::GetRecreateName(params, &text));
        }
        if (result != qeResource::RESULT_OK)
        {
            // Both a failed decode and a failed check arrive here. The pointer started as null, so
            // it is freed only if a message was actually stored in it.
            if (skeleton)
                qeYDF::FreeMessage(skeleton);
            return result;   // the old skeleton stays
        }
        // Last step that can fail, placed before any change to the live record, so that a reload
        // either replaces the whole skeleton or nothing.
        SkeletonResource* old = new (std::nothrow) SkeletonResource();
        if (!old)
        {
            qeYDF::FreeMessage(skeleton);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        SkeletonResource* live = (SkeletonResource*)params->m_Resource->m_Resource;
        old->m_Skeleton = live->m_Skeleton;
        // Swapping moves the old bone map out with the old skeleton and leaves the live record
        // with the empty map of the new one. The map must then be rebuilt from the new skeleton,
        // so that assignment comes before BuildBoneIndices.
        old->m_BoneIndices.Swap(live->m_BoneIndices);
        live->m_Skeleton = skeleton;
        BuildBoneIndices(live);
        return RetireContents(params, old, (uint32_t)sizeof(SkeletonResource) + params->m_BufferSize);
    }

    // ------------------------------------------------------------------ mesh set

    // A stream present with fewer than `per_vertex` x n values; names it.
    static bool StreamShort(uint32_t count, uint32_t per_vertex, uint32_t n, const char* name, const char** out_name)
    {
        // An empty stream counts as absent and passes, and one longer than needed passes too. The
        // product is taken in 64 bits because it can exceed 32: 4 values for 1073741824 vertices
        // make 4294967296, which would wrap to 0 and let any stream through.
        if (count == 0 || (uint64_t)count >= (uint64_t)per_vertex * n)
            return false;
        *out_name = name;
        return true;
    }

    // What is wrong with a mesh, or null when its streams cover its vertices.
    static const char* CheckMesh(const qeRigYDF::Mesh& mesh, char* scratch, size_t scratch_size)
    {
        // The positions set the vertex count that all other streams are measured against. Division
        // drops an incomplete last vertex: 10 values make 3 vertices, so normals then need at
        // least 9 values.
        uint32_t n = mesh.m_Positions.m_Count / 3;
        const char* name = 0;
        // The chain stops at the first short stream, so `name` holds that one and a mesh with
        // several faults reports just the first.
        if (StreamShort(mesh.m_Normals.m_Count, 3, n, "normals", &name) || StreamShort(mesh.m_Tangents.m_Count, 4, n, "tangents", &name) ||
            StreamShort(mesh.m_Colors.m_Count, 4, n, "colors", &name) || StreamShort(mesh.m_Texcoord0.m_Count, 2, n, "texcoord0", &name) ||
            StreamShort(mesh.m_Texcoord1.m_Count, 2, n, "texcoord1", &name) || StreamShort(mesh.m_Weights.m_Count, 4, n, "weights", &name) ||
            StreamShort(mesh.m_BoneIndices.m_Count, 4, n, "bone_indices", &name))
        {
            // The returned text lies in the caller's buffer, so it can be used only as long as
            // that buffer exists. Other faults return a string literal; callers treat both alike
            // and free neither.
            snprintf(scratch, scratch_size, "\"%s\" is too short for %u vertices", name, n);
            return scratch;
        }
        // By now each stream is either empty or long enough, so a count of zero means that the
        // weights are missing altogether. The reverse, weights without bone indices, is accepted.
        if (mesh.m_BoneIndices.m_Count > 0 && mesh.m_Weights.m_Count == 0)
            return "\"bone_indices\" come without \"weights\"";
        // Any format other than the 32-bit one is read as 16-bit. The index data is counted in
        // bytes, so 12 bytes hold 3 wide or 6 short indices, and a partial index at the end is
        // ignored.
        uint32_t width = mesh.m_IndicesFormat == qeRigYDF::INDEXBUFFER_FORMAT_32 ? 4 : 2;
        uint32_t index_count = mesh.m_Indices.m_Count / width;
        for (uint32_t i = 0; i < index_count; ++i)
        {
            uint32_t index = 0;
            // memcpy is used because the indices lie in a byte array, which gives no promise of
            // the alignment that reading through a wider pointer would need.
            if (width == 4)
                memcpy(&index, mesh.m_Indices.m_Data + i * 4, 4);
            else
            {
                uint16_t short_index;
                memcpy(&short_index, mesh.m_Indices.m_Data + i * 2, 2);
                index = short_index;
            }
            // With 4 vertices the indices 0 to 3 pass and 4 is refused. A mesh without positions
            // has a count of 0, so even one index makes it fail, while one without indices passes.
            if (index >= n)
            {
                snprintf(scratch, scratch_size, "index %u at %u is not below the vertex count %u", index, i, n);
                return scratch;
            }
        }
        return 0;
    }

    // Where a mesh fault was found.
    struct MeshPlace
    {
        // Points to a string literal, so the place can be copied and kept without owning any text.
        const char* m_List;    // "model" or "unsplit model"
        uint32_t    m_Model;
        uint64_t    m_ModelId;
        uint32_t    m_Mesh;
    };

    // Calls `check` for every mesh of the models and of the unsplit models;
    // stops at the first fault it reports.
    template <typename Check>
    static const char* FindMeshFault(const qeRigYDF::MeshSet* mesh_set, Check check, MeshPlace* out_place)
    {
        // The order matters: the label written with a fault takes list 0 for the models and list 1
        // for the unsplit ones.
        const qeYDF::Repeated<qeRigYDF::Model>* lists[] = {&mesh_set->m_Models, &mesh_set->m_RawModels};
        for (uint32_t l = 0; l < 2; ++l)
        {
            for (uint32_t m = 0; m < lists[l]->m_Count; ++m)
            {
                const qeRigYDF::Model& model = (*lists[l])[m];
                for (uint32_t i = 0; i < model.m_Meshes.m_Count; ++i)
                {
                    // The check returns null for a good mesh, else the text of the fault, which is
                    // passed on unchanged. `out_place` is written only along with a fault, so
                    // callers may read it only when the result is not null.
                    const char* fault = check(model.m_Meshes[i]);
                    if (fault)
                    {
                        *out_place = {l == 0 ? "model" : "unsplit model", m, model.m_Id, i};
                        return fault;
                    }
                }
            }
        }
        return 0;
    }

    static Result CheckMeshSet(const qeRigYDF::MeshSet* mesh_set, const char* filename)
    {
        // The fault text may point into this buffer, which therefore has to live until the error
        // is logged. The lambda captures it by reference for the same reason.
        char scratch[128];
        MeshPlace place;
        const char* fault = FindMeshFault(
            mesh_set, [&](const qeRigYDF::Mesh& m) { return CheckMesh(m, scratch, sizeof(scratch)); }, &place);
        if (!fault)
            return qeResource::RESULT_OK;
        qeLogError("Mesh set %s: %s %u (%016llx), mesh %u: %s", NameOf(filename), place.m_List, place.m_Model,
                   (unsigned long long)place.m_ModelId, place.m_Mesh, fault);
        return qeResource::RESULT_FORMAT_ERROR;
    }

    Result ResMeshSetPreload(const qeResource::PreloadParams* params)
    {
        qeRigYDF::MeshSet* mesh_set = 0;
        Result result = LoadRigMessage(params->m_Buffer, params->m_BufferSize, &mesh_set);
        if (result != qeResource::RESULT_OK)
            return result;
        for (uint32_t m = 0; m < mesh_set->m_Models.m_Count; ++m)
        {
            const qeRigYDF::Model& model = mesh_set->m_Models[m];
            for (uint32_t i = 0; i < model.m_Meshes.m_Count; ++i)
            {
                const char* texture = model.m_Meshes[i].m_MorphTargetTexture;
                // A null or empty name means that the mesh has no morph target texture, so there
                // is nothing to hint.
                if (texture && texture[0])
                    qeResource::PreloadHint(params->m_HintInfo, texture);
            }
        }
        *params->m_PreloadData = mesh_set;
        return qeResource::RESULT_OK;
    }

    Result ResMeshSetCreate(const qeResource::CreateParams* params)
    {
        qeRigYDF::MeshSet* mesh_set = 0;
        Result result = TakeCreateMessage(params, &mesh_set);
        if (result != qeResource::RESULT_OK)
            return result;
        result = CheckMeshSet(mesh_set, params->m_Filename);
        // The record is plain data, so calloc is enough and destroy must use free. As with
        // skeletons, a null record stands for either a failed check or a failed allocation.
        MeshSetResource* resource = result == qeResource::RESULT_OK ? (MeshSetResource*)calloc(1, sizeof(MeshSetResource)) : 0;
        if (!resource)
        {
            qeYDF::FreeMessage(mesh_set);
            return result != qeResource::RESULT_OK ? result : qeResource::RESULT_OUT_OF_MEMORY;
        }
        resource->m_MeshSet = mesh_set;
        resource->m_Stamp = NewRigDataStamp();
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = sizeof(MeshSetResource) + params->m_BufferSize;
        return qeResource::RESULT_OK;
    }

    Result ResMeshSetDestroy(const qeResource::DestroyParams* params)
    {
        MeshSetResource* resource = (MeshSetResource*)params->m_Resource->m_Resource;
        if (resource)
        {
            // The message is a separate allocation owned by the record, so it has to be freed
            // first, while the record can still be read.
            qeYDF::FreeMessage(resource->m_MeshSet);
            free(resource);
        }
        return qeResource::RESULT_OK;
    }

    Result ResMeshSetRecreate(const qeResource::RecreateParams* params)
    {
        qeRigYDF::MeshSet* mesh_set = 0;
        Result result = LoadRigMessage(params->m_Buffer, params->m_BufferSize, &mesh_set);
        if (result == qeResource::RESULT_OK)
        {
            qeResource::HashText text;
            result = CheckMeshSet(mesh_set, qeResource::GetRecreateName(params, &text));
        }
        if (result != qeResource::RESULT_OK)
        {
            if (mesh_set)
                qeYDF::FreeMessage(mesh_set);
            return result;   // the old mesh set stays
        }
        // From here the message belongs to ReplaceMessage, which also frees it when memory runs
        // out, so there is no cleanup after this call.
        return ReplaceMessage(params, &MeshSetResource::m_MeshSet, mesh_set);
    }

    // ------------------------------------------------------------------ animation set

    Result ResAnimationSetPreload(const qeResource::PreloadParams* params)
    {
        qeRigYDF::AnimationSet* animation_set = 0;
        Result result = LoadRigMessage(params->m_Buffer, params->m_BufferSize, &animation_set);
        if (result == qeResource::RESULT_OK)
            *params->m_PreloadData = animation_set;
        return result;
    }

    Result ResAnimationSetCreate(const qeResource::CreateParams* params)
    {
        qeRigYDF::AnimationSet* animation_set = 0;
        Result result = TakeCreateMessage(params, &animation_set);
        if (result != qeResource::RESULT_OK)
            return result;
        // Animation sets have no check of their contents at load: a message that decodes is
        // accepted, and the one failure left is this allocation.
        AnimationSetResource* resource = (AnimationSetResource*)calloc(1, sizeof(AnimationSetResource));
        if (!resource)
        {
            qeYDF::FreeMessage(animation_set);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        resource->m_AnimationSet = animation_set;
        resource->m_Stamp = NewRigDataStamp();
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = sizeof(AnimationSetResource) + params->m_BufferSize;
        return qeResource::RESULT_OK;
    }

    Result ResAnimationSetDestroy(const qeResource::DestroyParams* params)
    {
        AnimationSetResource* resource = (AnimationSetResource*)params->m_Resource->m_Resource;
        if (resource)
        {
            qeYDF::FreeMessage(resource->m_AnimationSet);
            free(resource);
        }
        return qeResource::RESULT_OK;
    }

    Result ResAnimationSetRecreate(const qeResource::RecreateParams* params)
    {
        qeRigYDF::AnimationSet* animation_set = 0;
        Result result = LoadRigMessage(params->m_Buffer, params->m_BufferSize, &animation_set);
        if (result != qeResource::RESULT_OK)
            return result;
        // Reached only with a decoded message, so a file that does not decode leaves the live
        // animation set and its stamp unchanged.
        return ReplaceMessage(params, &AnimationSetResource::m_AnimationSet, animation_set);
    }

    static Result RegisterAnimationSetType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The context is 0 because none of the animation set functions reads one.
        return qeResource::SetupType(context, type, 0, ResAnimationSetPreload, ResAnimationSetCreate, 0, ResAnimationSetDestroy,
                                     ResAnimationSetRecreate);
    }

    void RegisterAnimationSetResourceType()
    {
        // Static, so that repeated calls pass the same registration record and it outlives this
        // function.
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "animationsetc", RegisterAnimationSetType);
    }

    // ------------------------------------------------------------------ rig scene

    static bool Named(const char* path)
    {
        // Null and empty paths both mean that the scene names no such part.
        return path && path[0];
    }

    static void ReleaseSubResources(qeResource::HFactory factory, RigSceneResource* resource)
    {
        // Entries can be null, either because the scene does not name the part or because loading
        // stopped before reaching it, so this also cleans up a half-loaded scene.
        void* held[] = {resource->m_TextureSet, resource->m_SkeletonRes, resource->m_AnimationSetRes, resource->m_MeshSetRes};
        for (void* sub : held)
        {
            if (sub)
                qeResource::Release(factory, sub);
        }
        // Cleared so that the record keeps no pointer to a part it has given up; a second call
        // would find nothing to release.
        resource->m_TextureSet = 0;
        resource->m_SkeletonRes = 0;
        resource->m_AnimationSetRes = 0;
        resource->m_MeshSetRes = 0;
    }

    // Gets one sub-resource, reloading it from its file first on a recreate
    // so that a changed file is picked up with the scene. A part not loaded
    // yet (one a replaced scene names anew) comes from its file anyway.
    template <typename T>
    static Result GetSubResource(qeResource::HFactory factory, const char* path, const char* extension, bool reload, T** out)
    {
        qeResource::ResourceDescriptor* loaded = 0;
        const char* path_extension = qeResource::GetExtFromPath(path);
        // A path with the wrong extension is not reloaded here; it goes straight to
        // GetResourceOfType, which is given the extension expected.
        bool of_type = path_extension && strcmp(path_extension, extension) == 0;
        // The descriptor lookup only tells whether the part is already loaded. The result of the
        // reload is not used: when it fails, the recreate functions above keep the part's earlier
        // contents, and the scene carries on with those.
        if (reload && of_type && qeResource::GetDescriptor(factory, path, &loaded) == qeResource::RESULT_OK)
            qeResource::ReloadResource(factory, path, 0);
        return GetResourceOfType(factory, path, {extension}, out);
    }

    static Result LoadSubResources(qeResource::HFactory factory, RigSceneResource* resource, bool reload)
    {
        const qeRigYDF::RigScene* scene = resource->m_RigScene;
        // Each step runs only while the result is still OK. After a failure the parts already
        // fetched stay in the record, and the caller releases them through DeleteRigScene.
        Result result = qeResource::RESULT_OK;
        if (Named(scene->m_TextureSet))
            result = GetResourceOfType(factory, scene->m_TextureSet, {"texturesetc"}, &resource->m_TextureSet);
        if (result == qeResource::RESULT_OK && Named(scene->m_Skeleton))
            result = GetSubResource(factory, scene->m_Skeleton, "skeletonc", reload, &resource->m_SkeletonRes);
        if (result == qeResource::RESULT_OK && Named(scene->m_AnimationSet))
            result = GetSubResource(factory, scene->m_AnimationSet, "animationsetc", reload, &resource->m_AnimationSetRes);
        // The mesh set is the one part requested even when the scene does not name it, so the
        // outcome of that request decides whether the scene loads. The texture set, skeleton and
        // animation set are skipped when unnamed.
        if (result == qeResource::RESULT_OK)
            result = GetSubResource(factory, scene->m_MeshSet ? scene->m_MeshSet : "", "meshsetc", reload, &resource->m_MeshSetRes);
        // The bind pose is derived from the skeleton, so it can be built only once the skeleton
        // has been fetched.
        if (result == qeResource::RESULT_OK)
            RefreshRigSceneBindPose(resource);
        return result;
    }

    // Rebuilds the pose only when the skeleton's stamp differs from the one it was built from. If
    // the pose was built at stamp 7 and a reload moved the skeleton to 12, the next call rebuilds
    // and records 12, and further calls return at once. Comparing pointers would not do, since a
    // reloaded skeleton keeps its address. Reloading a skeleton does not touch the scenes, so
    // their pose lags until this is called.
    void RefreshRigSceneBindPose(RigSceneResource* scene)
    {
        const SkeletonResource* skeleton = scene->m_SkeletonRes;
        if (!skeleton || skeleton->m_Stamp == scene->m_BindPoseStamp)
            return;
        qeRig::BuildBindPose(skeleton->m_Skeleton, &scene->m_BindPose);
        scene->m_BindPoseStamp = skeleton->m_Stamp;
    }

    // Skinning indexes the skeleton's bones by the meshes' bone indices, so a
    // scene whose mesh set names a bone its skeleton lacks is refused.
    static Result CheckBoneIndices(const RigSceneResource* resource, const char* filename)
    {
        // With either part absent there is nothing to compare, so the scene is accepted.
        if (!resource->m_SkeletonRes || !resource->m_MeshSetRes)
            return qeResource::RESULT_OK;
        uint32_t bone_count = resource->m_SkeletonRes->m_Skeleton->m_Bones.m_Count;
        char scratch[96];
        MeshPlace place;
        const char* fault = FindMeshFault(
            resource->m_MeshSetRes->m_MeshSet,
            [&](const qeRigYDF::Mesh& m) -> const char* {
                for (uint32_t i = 0; i < m.m_BoneIndices.m_Count; ++i)
                {
                    // With 30 bones the indices 0 to 29 pass and 30 is refused. Every stored index
                    // is tested, even one whose weight is zero, because the weights are not looked
                    // at.
                    if (m.m_BoneIndices[i] >= bone_count)
                    {
                        snprintf(scratch, sizeof(scratch), "bone index %u is not below the skeleton's %u bones", m.m_BoneIndices[i], bone_count);
                        return scratch;
                    }
                }
                return 0;
            },
            &place);
        if (!fault)
            return qeResource::RESULT_OK;
        qeLogError("Rig scene %s: %s %u (%016llx), mesh %u: %s", NameOf(filename), place.m_List, place.m_Model,
                   (unsigned long long)place.m_ModelId, place.m_Mesh, fault);
        return qeResource::RESULT_FORMAT_ERROR;
    }

    static uint32_t RigSceneSize(const RigSceneResource* resource, uint32_t buffer_size)
    {
        // Counts the room reserved for the bind pose, not the entries in use: a buffer of 1000
        // bytes and a capacity of 10 give 1000 + 72 * 11 = 1792. The pose must be built before
        // this is called, or its share is missed.
        return buffer_size + 72 * (resource->m_BindPose.Capacity() + 1);
    }

    Result ResRigScenePreload(const qeResource::PreloadParams* params)
    {
        qeRigYDF::RigScene* scene = 0;
        Result result = LoadRigMessage(params->m_Buffer, params->m_BufferSize, &scene);
        if (result != qeResource::RESULT_OK)
            return result;
        // Hints for the parts that LoadSubResources will request in create. They take no hold on
        // the parts; that happens in create.
        const char* hints[] = {scene->m_TextureSet, scene->m_Skeleton, scene->m_AnimationSet, scene->m_MeshSet};
        for (const char* path : hints)
        {
            if (Named(path))
                qeResource::PreloadHint(params->m_HintInfo, path);
        }
        *params->m_PreloadData = scene;
        return qeResource::RESULT_OK;
    }

    static void DeleteRigScene(qeResource::HFactory factory, RigSceneResource* resource)
    {
        // Must come first, as the pointers to the parts are stored in the record deleted below.
        // The scene message holds the part names and is owned by the record, so it goes too.
        ReleaseSubResources(factory, resource);
        qeYDF::FreeMessage(resource->m_RigScene);
        delete resource;
    }

    // A scene record over `scene` (taken over, also on failure) with its parts
    // loaded and checked, reloading the parts from their files first when
    // `reload` is set.
    static Result NewRigScene(qeResource::HFactory factory, qeRigYDF::RigScene* scene, bool reload, const char* filename,
                              RigSceneResource** out)
    {
        *out = 0;
        RigSceneResource* resource = new (std::nothrow) RigSceneResource();
        if (!resource)
        {
            qeYDF::FreeMessage(scene);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        // The message is attached before anything else can fail, so DeleteRigScene frees it along
        // with the parts. LoadSubResources also reads the part names through this field.
        resource->m_RigScene = scene;
        resource->m_Stamp = NewRigDataStamp();
        Result result = LoadSubResources(factory, resource, reload);
        // Runs after loading because it compares two parts, the skeleton and the mesh set, each of
        // which was checked only by itself when it loaded.
        if (result == qeResource::RESULT_OK)
            result = CheckBoneIndices(resource, filename);
        if (result != qeResource::RESULT_OK)
        {
            DeleteRigScene(factory, resource);
            return result;
        }
        *out = resource;
        return qeResource::RESULT_OK;
    }

    Result ResRigSceneCreate(const qeResource::CreateParams* params)
    {
        qeRigYDF::RigScene* scene = 0;
        Result result = TakeCreateMessage(params, &scene);
        RigSceneResource* resource = 0;
        // NewRigScene takes the message over even when it fails, so this function never frees it.
        // Passing false uses parts that are already loaded as they are.
        if (result == qeResource::RESULT_OK)
            result = NewRigScene(params->m_Factory, scene, false, params->m_Filename, &resource);
        if (result != qeResource::RESULT_OK)
            return result;
        params->m_Resource->m_Resource = resource;
        params->m_Resource->m_ResourceSize = RigSceneSize(resource, params->m_BufferSize);
        return qeResource::RESULT_OK;
    }

    Result ResRigSceneDestroy(const qeResource::DestroyParams* params)
    {
        RigSceneResource* resource = (RigSceneResource*)params->m_Resource->m_Resource;
        // For a scene retired by a recreate, this is where its hold on the old parts ends.
        if (resource)
            DeleteRigScene(params->m_Factory, resource);
        return qeResource::RESULT_OK;
    }

    // The new scene is built beside the live one while the live one still
    // holds its parts: a part no other resource holds stays loaded (its
    // reload from the file reaches it), and the components that borrow from
    // the old parts are rebuilt by the reload callbacks before the factory
    // destroys the old scene's record, which releases them. A failure keeps
    // the live scene as it was.
    Result ResRigSceneRecreate(const qeResource::RecreateParams* params)
    {
        qeRigYDF::RigScene* scene = 0;
        Result result = LoadRigMessage(params->m_Buffer, params->m_BufferSize, &scene);
        RigSceneResource* fresh = 0;
        qeResource::HashText text;
        if (result == qeResource::RESULT_OK)
            result = NewRigScene(params->m_Factory, scene, true, qeResource::GetRecreateName(params, &text), &fresh);
        if (result != qeResource::RESULT_OK)
            return result;
        // Nothing after this point can fail. The swaps put the new contents into the live record
        // and the old ones into `fresh`, which is then retired. A content field added to the
        // record needs a swap here too, or the live scene keeps its old value while the new one is
        // destroyed.
        RigSceneResource* live = (RigSceneResource*)params->m_Resource->m_Resource;
        live->m_BindPose.Swap(fresh->m_BindPose);
        std::swap(live->m_RigScene, fresh->m_RigScene);
        std::swap(live->m_SkeletonRes, fresh->m_SkeletonRes);
        std::swap(live->m_MeshSetRes, fresh->m_MeshSetRes);
        std::swap(live->m_AnimationSetRes, fresh->m_AnimationSetRes);
        std::swap(live->m_TextureSet, fresh->m_TextureSet);
        // The stamp has to move with the bind pose it describes. Left behind, it would make
        // RefreshRigSceneBindPose compare the new skeleton with the stamp of the old pose. The
        // record's own m_Stamp is not swapped, since RetireContents gives the live record a new
        // one.
        std::swap(live->m_BindPoseStamp, fresh->m_BindPoseStamp);
        // The size is taken from the live record after the swap, so it counts the new bind pose.
        return RetireContents(params, fresh, RigSceneSize(live, params->m_BufferSize));
    }
}
