// Transforms: local transforms of instances, the collection's world matrices
// (one per instance index, recomputed level by level from the roots down),
// the lazy agreement between rotations and Euler angles, and bone transforms.
//
// Invariants the recomputation relies on: a child's depth is its parent's
// depth + 1, so when level k is computed every parent (level k - 1) already
// is, and a level is empty only when every deeper level is empty too. The
// Euler angles are the authority over the rotation exactly while they differ
// (bit for bit) from the angles of the last agreement.
#include "gameobject/gameobject_private.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ylib/profile.h"

namespace qeGameObject
{
    static const qeVMath::Matrix4 IDENTITY_MATRIX;

    // ------------------------------------------------------------------ Euler angles

    static inline bool EulerChanged(const Instance* instance)
    {
        // Bit patterns, not values: -0 differs from 0, and a NaN set by a
        // script is still a change.
        return memcmp(&instance->m_EulerRotation.x, &instance->m_PrevEulerRotation.x, 3 * sizeof(float)) != 0;
    }

    static inline void AlignRotation(Instance* instance)
    {
        if (EulerChanged(instance))
        {
            const qeVMath::Vector3& euler = instance->m_EulerRotation;
            instance->m_PrevEulerRotation = euler;
            instance->m_Transform.m_Rotation = qeVMath::MakeQuatFromEulerDegrees(euler.x, euler.y, euler.z);
        }
    }

    void UpdateRotationFromEuler(Instance* instance)
    {
        AlignRotation(instance);
    }

    void UpdateEulerFromRotation(Instance* instance)
    {
        if (!EulerChanged(instance))
        {
            instance->m_EulerRotation = qeVMath::MakeEulerDegreesFromQuat(instance->m_Transform.m_Rotation);
            instance->m_PrevEulerRotation = instance->m_EulerRotation;
        }
    }

    // ------------------------------------------------------------------ world matrices

    // The local matrix of a transform is the rotation's 3x3 matrix with its
    // columns multiplied by scale x, y and z, the position as column 3 and
    // (0, 0, 0, 1) as the bottom row; a child's world matrix is the parent's
    // world matrix times that. Both kernels below compute exactly that, the
    // SSE one with the same products and sums in the same order as the
    // vector maths, so the two agree bit for bit (up to the sign of zero
    // elements: the product leaves out the bottom row's zero terms).
#if defined(__SSE2__)
    // Columns 0-2 of the local matrix (w = 0).
    static inline void LocalColumns(const qeVMath::Transform& t, __m128* c0, __m128* c1, __m128* c2)
    {
        const __m128 q  = _mm_load_ps(&t.m_Rotation.x);                          // x y z w
        const __m128 q2 = _mm_add_ps(q, q);                                       // 2x 2y 2z 2w
        const __m128 sq = _mm_mul_ps(q, q2);                                      // 2xx 2yy 2zz 2ww
        // Diagonal: 1 - 2yy - 2zz, 1 - 2xx - 2zz, 1 - 2xx - 2yy.
        const __m128 one3 = _mm_set_ps(0.0f, 1.0f, 1.0f, 1.0f);
        __m128 diag = _mm_sub_ps(one3, _mm_shuffle_ps(sq, sq, _MM_SHUFFLE(3, 0, 0, 1)));
        diag = _mm_sub_ps(diag, _mm_shuffle_ps(sq, sq, _MM_SHUFFLE(3, 1, 2, 2)));
        // (2xz, 2xy, 2yz) and (2wy, 2wz, 2wx)
        const __m128 a = _mm_mul_ps(_mm_shuffle_ps(q, q, _MM_SHUFFLE(3, 1, 0, 0)), _mm_shuffle_ps(q2, q2, _MM_SHUFFLE(3, 2, 1, 2)));
        const __m128 b = _mm_mul_ps(_mm_shuffle_ps(q, q, _MM_SHUFFLE(3, 3, 3, 3)), _mm_shuffle_ps(q2, q2, _MM_SHUFFLE(3, 0, 2, 1)));
        const __m128 sum  = _mm_add_ps(a, b);   // 2xz+2wy, 2xy+2wz, 2yz+2wx
        const __m128 diff = _mm_sub_ps(a, b);   // 2xz-2wy, 2xy-2wz, 2yz-2wx
        // Columns (lane 3 of the three vectors is not wanted):
        //   c0 = (diag.x, sum.y, diff.x, 0), c1 = (diff.y, diag.y, sum.z, 0), c2 = (sum.x, diff.z, diag.z, 0)
        const __m128 zero = _mm_setzero_ps();
        __m128 r0 = _mm_shuffle_ps(_mm_shuffle_ps(diag, sum, _MM_SHUFFLE(1, 1, 0, 0)), _mm_shuffle_ps(diff, zero, _MM_SHUFFLE(0, 0, 0, 0)),
                                   _MM_SHUFFLE(2, 0, 2, 0));
        __m128 r1 = _mm_shuffle_ps(_mm_shuffle_ps(diff, diag, _MM_SHUFFLE(1, 1, 1, 1)), _mm_shuffle_ps(sum, zero, _MM_SHUFFLE(0, 0, 2, 2)),
                                   _MM_SHUFFLE(2, 0, 2, 0));
        __m128 r2 = _mm_shuffle_ps(_mm_shuffle_ps(sum, diff, _MM_SHUFFLE(2, 2, 0, 0)), _mm_shuffle_ps(diag, zero, _MM_SHUFFLE(0, 0, 2, 2)),
                                   _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 s = _mm_load_ps(&t.m_Scale.x);
        *c0 = _mm_mul_ps(r0, _mm_shuffle_ps(s, s, _MM_SHUFFLE(0, 0, 0, 0)));
        *c1 = _mm_mul_ps(r1, _mm_shuffle_ps(s, s, _MM_SHUFFLE(1, 1, 1, 1)));
        *c2 = _mm_mul_ps(r2, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 2, 2, 2)));
    }

    static inline __m128 Splat(__m128 v, int i)
    {
        switch (i)
        {
            case 0: return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 0, 0, 0));
            case 1: return _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1));
            default: return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2));
        }
    }

    // p0 * v.x + p1 * v.y + p2 * v.z, summed left to right.
    static inline __m128 Combine(__m128 p0, __m128 p1, __m128 p2, __m128 v)
    {
        __m128 r = _mm_add_ps(_mm_mul_ps(p0, Splat(v, 0)), _mm_mul_ps(p1, Splat(v, 1)));
        return _mm_add_ps(r, _mm_mul_ps(p2, Splat(v, 2)));
    }

    // Whether the rotation is (+0, +0, +0, 1) and the scale (1, 1, 1), bit for
    // bit (most objects of a 2D game are only moved): LocalColumns gives
    // exactly the identity's columns 0-2 for them.
    static inline bool HasUnitRotationAndScale(const qeVMath::Transform& t)
    {
        const __m128i rotation = _mm_castps_si128(_mm_load_ps(&t.m_Rotation.x));
        const __m128i scale = _mm_castps_si128(_mm_load_ps(&t.m_Scale.x));
        const __m128i unit_rotation = _mm_castps_si128(_mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f));
        const __m128i unit_scale = _mm_castps_si128(_mm_set1_ps(1.0f));
        // The scale's fourth float is not part of the transform.
        int same = _mm_movemask_epi8(_mm_cmpeq_epi32(rotation, unit_rotation)) & (_mm_movemask_epi8(_mm_cmpeq_epi32(scale, unit_scale)) | 0xF000);
        return same == 0xFFFF;
    }

    static inline void RootWorld(const qeVMath::Transform& t, qeVMath::Matrix4* out)
    {
        __m128 c0, c1, c2;
        if (HasUnitRotationAndScale(t))
        {
            c0 = _mm_set_ps(0.0f, 0.0f, 0.0f, 1.0f);
            c1 = _mm_set_ps(0.0f, 0.0f, 1.0f, 0.0f);
            c2 = _mm_set_ps(0.0f, 1.0f, 0.0f, 0.0f);
        }
        else
            LocalColumns(t, &c0, &c1, &c2);
        _mm_store_ps(&out->m_Col[0].x, c0);
        _mm_store_ps(&out->m_Col[1].x, c1);
        _mm_store_ps(&out->m_Col[2].x, c2);
        // The position with w = 1; the Vector3's fourth float is never read.
        const __m128 xyz = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
        const __m128 w1 = _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f);
        _mm_store_ps(&out->m_Col[3].x, _mm_or_ps(_mm_and_ps(_mm_load_ps(&t.m_Translation.x), xyz), w1));
    }

    static inline void ChildWorld(const qeVMath::Matrix4& parent, const qeVMath::Transform& t, qeVMath::Matrix4* out)
    {
        __m128 c0, c1, c2;
        LocalColumns(t, &c0, &c1, &c2);
        const __m128 p0 = _mm_load_ps(&parent.m_Col[0].x);
        const __m128 p1 = _mm_load_ps(&parent.m_Col[1].x);
        const __m128 p2 = _mm_load_ps(&parent.m_Col[2].x);
        const __m128 p3 = _mm_load_ps(&parent.m_Col[3].x);
        _mm_store_ps(&out->m_Col[0].x, Combine(p0, p1, p2, c0));
        _mm_store_ps(&out->m_Col[1].x, Combine(p0, p1, p2, c1));
        _mm_store_ps(&out->m_Col[2].x, Combine(p0, p1, p2, c2));
        _mm_store_ps(&out->m_Col[3].x, _mm_add_ps(Combine(p0, p1, p2, _mm_load_ps(&t.m_Translation.x)), p3));
    }
#else
    static inline void RootWorld(const qeVMath::Transform& t, qeVMath::Matrix4* out)
    {
        *out = qeVMath::MakeMatrix4FromTransform(t);
    }

    static inline void ChildWorld(const qeVMath::Matrix4& parent, const qeVMath::Transform& t, qeVMath::Matrix4* out)
    {
        *out = qeVMath::MultiplyMatrix4(parent, qeVMath::MakeMatrix4FromTransform(t));
    }
#endif

    void UpdateTransforms(Collection* collection)
    {
        QE_PROFILE_SCOPE("UpdateTransforms");
        Instance* const* instances = collection->m_Instances.Begin();
        qeVMath::Matrix4* world = collection->m_WorldTransforms.Begin();

        const qeArray<uint32_t>& roots = collection->m_LevelIndices[0];
        const uint32_t* root_indices = roots.Begin();
        for (uint32_t i = 0, n = roots.Size(); i < n; ++i)
        {
            uint32_t index = root_indices[i];
            Instance* instance = instances[index];
            AlignRotation(instance);
            RootWorld(instance->m_Transform, &world[index]);
        }

        for (uint32_t depth = 1; depth < MAX_HIERARCHICAL_DEPTH; ++depth)
        {
            const qeArray<uint32_t>& level = collection->m_LevelIndices[depth];
            uint32_t n = level.Size();
            if (n == 0)
                break;   // no deeper level can hold anything either
            const uint32_t* indices = level.Begin();
            for (uint32_t i = 0; i < n; ++i)
            {
                uint32_t index = indices[i];
                Instance* instance = instances[index];
                AlignRotation(instance);
                ChildWorld(world[instance->m_Parent], instance->m_Transform, &world[index]);
            }
        }
        collection->m_DirtyTransforms = 0;
    }

    void UpdateTransformsForInstance(Collection* collection, Instance* instance)
    {
        QE_PROFILE_SCOPE("UpdateTransformsForInstance");
        // Depths stay below MAX_HIERARCHICAL_DEPTH, so the chain fits.
        Instance* chain[MAX_HIERARCHICAL_DEPTH];
        uint32_t count = 0;
        for (Instance* at = instance; at && count < MAX_HIERARCHICAL_DEPTH;
             at = at->m_Parent == INVALID_INSTANCE_INDEX ? 0 : collection->m_Instances[at->m_Parent])
            chain[count++] = at;

        qeVMath::Matrix4* world = collection->m_WorldTransforms.Begin();
        while (count > 0)
        {
            Instance* at = chain[--count];
            AlignRotation(at);
            if (at->m_Parent == INVALID_INSTANCE_INDEX)
                RootWorld(at->m_Transform, &world[at->m_Index]);
            else
                ChildWorld(world[at->m_Parent], at->m_Transform, &world[at->m_Index]);
        }
    }

    void UpdateCollectionTransforms(HCollection handle)
    {
        Collection* collection = GetCollectionByHandle(handle);
        if (collection)
            UpdateTransforms(collection);
    }

    // ------------------------------------------------------------------ bones

    // Writes transforms into the bones of the sibling chain starting at
    // `index`, each bone followed by its own subtree (depth first). Non-bones
    // are skipped with their subtrees. `component_transform` is consumed by
    // the first transform written. Answers how many transforms were used.
    static uint32_t WriteBoneTransforms(Collection* collection, const qeVMath::Transform** component_transform, uint32_t index,
                                        const qeVMath::Transform* transforms, uint32_t count)
    {
        uint32_t used = 0;
        while (index != INVALID_INSTANCE_INDEX && used < count)
        {
            Instance* instance = collection->m_Instances[index];
            if (instance->m_Bone)
            {
                const qeVMath::Transform& transform = transforms[used++];
                if (*component_transform)
                {
                    instance->m_Transform = qeVMath::MultiplyTransforms(**component_transform, transform);
                    *component_transform = 0;
                }
                else
                {
                    instance->m_Transform = transform;
                }
                if (used < count)
                    used += WriteBoneTransforms(collection, component_transform, instance->m_FirstChildIndex, transforms + used,
                                                count - used);
            }
            index = instance->m_SiblingIndex;
        }
        return used;
    }

    uint32_t SetBoneTransforms(Collection* collection, const qeVMath::Transform* component_transform, uint32_t first_index,
                               const qeVMath::Transform* transforms, uint32_t count)
    {
        if (!transforms || count == 0 || first_index >= collection->m_Instances.Size() || !collection->m_Instances[first_index])
            return 0;
        uint32_t used = WriteBoneTransforms(collection, &component_transform, first_index, transforms, count);
        if (used > 0)
            collection->m_DirtyTransforms = 1;
        return used;
    }

    uint32_t SetBoneTransforms(HInstance first_bone, const qeVMath::Transform* component_transform, const qeVMath::Transform* transforms,
                               uint32_t count)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(first_bone, &collection);
        if (!instance)
            return 0;
        return SetBoneTransforms(collection, component_transform, instance->m_Index, transforms, count);
    }

    // ------------------------------------------------------------------ local transforms, by record

    void SetInstancePosition(Collection* collection, Instance* instance, const qeVMath::Vector3& position)
    {
        instance->m_Transform.m_Translation = position;
        collection->m_DirtyTransforms = 1;
    }

    void SetInstanceRotation(Collection* collection, Instance* instance, const qeVMath::Quat& rotation)
    {
        instance->m_Transform.m_Rotation = rotation;
        collection->m_DirtyTransforms = 1;
    }

    void SetInstanceScale(Collection* collection, Instance* instance, float scale)
    {
        instance->m_Transform.m_Scale = qeVMath::Vector3(scale);
        collection->m_DirtyTransforms = 1;
    }

    void SetInstanceScaleXY(Collection* collection, Instance* instance, float x, float y)
    {
        instance->m_Transform.m_Scale.x = x;
        instance->m_Transform.m_Scale.y = y;
        collection->m_DirtyTransforms = 1;
    }

    void SetInstanceScale3(Collection* collection, Instance* instance, const qeVMath::Vector3& scale)
    {
        instance->m_Transform.m_Scale = scale;
        collection->m_DirtyTransforms = 1;
    }

    static float MinComponent(const qeVMath::Vector3& v)
    {
        float m = v.x < v.y ? v.x : v.y;
        return m < v.z ? m : v.z;
    }

    static float MaxComponent(const qeVMath::Vector3& v)
    {
        float m = v.x > v.y ? v.x : v.y;
        return m > v.z ? m : v.z;
    }

    float GetInstanceUniformScale(Instance* instance)
    {
        return MinComponent(instance->m_Transform.m_Scale);
    }

    // ------------------------------------------------------------------ world transforms, by record

    const qeVMath::Matrix4* GetInstanceWorldMatrix(Collection* collection, Instance* instance)
    {
        return &collection->m_WorldTransforms[instance->m_Index];
    }

    qeVMath::Vector3 GetInstanceWorldPosition(Collection* collection, Instance* instance)
    {
        return qeVMath::Vector3(GetInstanceWorldMatrix(collection, instance)->m_Col[3]);
    }

    qeVMath::Quat GetInstanceWorldRotation(Collection* collection, Instance* instance)
    {
        qeVMath::Matrix4 m = *GetInstanceWorldMatrix(collection, instance);
        qeVMath::Vector3 lengths = qeVMath::GetMatrixColumnLengths(m);
        // A zero column (a zero scale somewhere up the chain) cannot be
        // normalised; the columns are then used as they are.
        if (lengths.x != 0.0f && lengths.y != 0.0f && lengths.z != 0.0f)
        {
            m.m_Col[0] = m.m_Col[0] / lengths.x;
            m.m_Col[1] = m.m_Col[1] / lengths.y;
            m.m_Col[2] = m.m_Col[2] / lengths.z;
        }
        return qeVMath::MakeQuatFromMatrix3(qeVMath::GetUpper3x3(m));
    }

    qeVMath::Vector3 GetInstanceWorldScale(Collection* collection, Instance* instance)
    {
        return qeVMath::GetMatrixColumnLengths(*GetInstanceWorldMatrix(collection, instance));
    }

    float GetInstanceWorldUniformScale(Collection* collection, Instance* instance)
    {
        return MaxComponent(GetInstanceWorldScale(collection, instance));
    }

    qeVMath::Transform GetInstanceWorldTransform(Collection* collection, Instance* instance)
    {
        return qeVMath::DecomposeMatrix(*GetInstanceWorldMatrix(collection, instance));
    }

    // ------------------------------------------------------------------ by handle

    void SetInstancePosition(HInstance handle, const qeVMath::Vector3& position)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        if (instance)
            SetInstancePosition(collection, instance, position);
    }

    qeVMath::Vector3 GetInstancePosition(HInstance handle)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        return instance ? instance->m_Transform.m_Translation : qeVMath::Vector3(0.0f);
    }

    void SetInstanceRotation(HInstance handle, const qeVMath::Quat& rotation)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        if (instance)
            SetInstanceRotation(collection, instance, rotation);
    }

    qeVMath::Quat GetInstanceRotation(HInstance handle)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        return instance ? instance->m_Transform.m_Rotation : qeVMath::Quat();
    }

    void SetInstanceScale(HInstance handle, float scale)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        if (instance)
            SetInstanceScale(collection, instance, scale);
    }

    void SetInstanceScaleXY(HInstance handle, float x, float y)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        if (instance)
            SetInstanceScaleXY(collection, instance, x, y);
    }

    void SetInstanceScale3(HInstance handle, const qeVMath::Vector3& scale)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        if (instance)
            SetInstanceScale3(collection, instance, scale);
    }

    qeVMath::Vector3 GetInstanceScale(HInstance handle)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        return instance ? instance->m_Transform.m_Scale : qeVMath::Vector3(1.0f);
    }

    float GetInstanceUniformScale(HInstance handle)
    {
        Instance* instance = GetInstanceFromHandle(handle, 0);
        return instance ? GetInstanceUniformScale(instance) : 1.0f;
    }

    qeVMath::Vector3 GetInstanceWorldPosition(HInstance handle)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        return instance ? GetInstanceWorldPosition(collection, instance) : qeVMath::Vector3(0.0f);
    }

    qeVMath::Quat GetInstanceWorldRotation(HInstance handle)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        return instance ? GetInstanceWorldRotation(collection, instance) : qeVMath::Quat();
    }

    qeVMath::Vector3 GetInstanceWorldScale(HInstance handle)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        return instance ? GetInstanceWorldScale(collection, instance) : qeVMath::Vector3(1.0f);
    }

    float GetInstanceWorldUniformScale(HInstance handle)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        return instance ? GetInstanceWorldUniformScale(collection, instance) : 1.0f;
    }

    const qeVMath::Matrix4* GetInstanceWorldMatrix(HInstance handle)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        return instance ? GetInstanceWorldMatrix(collection, instance) : &IDENTITY_MATRIX;
    }

    qeVMath::Transform GetInstanceWorldTransform(HInstance handle)
    {
        Collection* collection = 0;
        Instance* instance = GetInstanceFromHandle(handle, &collection);
        return instance ? GetInstanceWorldTransform(collection, instance) : qeVMath::Transform();
    }
}
