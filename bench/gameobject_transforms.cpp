// World transforms of a collection: 10,100 instances in three levels (100
// roots, 10 children under each, 9 grandchildren under each child). Each
// frame moves every instance through its handle and then recomputes the
// world matrices. The plain alternative is a loop over the same hierarchy in
// flat arrays: the same position writes and, per node, the local matrix of
// its transform and one 4x4 product with the parent's world matrix. Two
// floors beside it: the products alone with the local matrices given, as
// full 4x4 products and as affine products.
//
// A 2D game's objects (the bunnymark's) are mostly roots that are only
// moved: unit rotation and scale. BM_GameObjectUpdateMovedRoots recomputes
// 10,000 of them; its floor (BM_PlainMovedRoots) writes the same matrices,
// the identity's columns and the position, from a flat array.
//
// The counter "per_instance" is the time of one instance in one frame.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/ylib/vmath.h>
#include <qesdk/ylib/ylib.h>

#include "gameobject/gameobject_private.h"
#include "gameobject_script_world.h"

namespace
{
    const uint32_t ROOTS = 100;
    const uint32_t CHILDREN = 10;        // under each root
    const uint32_t GRANDCHILDREN = 9;    // under each child
    const uint32_t INSTANCE_COUNT = ROOTS * (1 + CHILDREN * (1 + GRANDCHILDREN));

    // The process's one register (the script benchmarks' too): handles
    // resolve through the last register made, so a second one would hide
    // the collections of the first.
    qeGameObject::HRegister GetRegister()
    {
        return qeBench::GetScriptWorld().m_Register;
    }

    // A transform with some rotation and scale, so that no product is trivial.
    qeVMath::Transform MakeTransform(uint32_t i)
    {
        float f = (float)(i % 97);
        return qeVMath::Transform(qeVMath::Vector3(f, 0.5f * f, 1.0f), qeVMath::MakeQuatRotationZ(0.01f * f),
                                  qeVMath::Vector3(1.0f + 0.001f * f));
    }

    qeVMath::Vector3 MovedPosition(uint32_t i, uint32_t frame)
    {
        return qeVMath::Vector3((float)(i % 97), 0.001f * (float)frame, 1.0f);
    }

    // The hierarchy built the way a collection is loaded: each root, then its
    // children and their children.
    struct BenchCollection
    {
        qeGameObject::HCollection            m_Handle;
        std::vector<qeGameObject::HInstance> m_Instances;

        BenchCollection()
        {
            m_Handle = qeGameObject::NewCollection("transforms", 0, GetRegister(), INSTANCE_COUNT, 0, 0);
            m_Instances.reserve(INSTANCE_COUNT);
            for (uint32_t r = 0; r < ROOTS; ++r)
            {
                qeGameObject::HInstance root = Add(0);
                for (uint32_t c = 0; c < CHILDREN; ++c)
                {
                    qeGameObject::HInstance child = Add(root);
                    for (uint32_t g = 0; g < GRANDCHILDREN; ++g)
                        Add(child);
                }
            }
            qeGameObject::UpdateCollectionTransforms(m_Handle);
        }

        ~BenchCollection() { qeGameObject::DeleteCollection(m_Handle); }

        qeGameObject::HInstance Add(qeGameObject::HInstance parent)
        {
            qeGameObject::HInstance instance = qeGameObject::CreateInstance(m_Handle, 0);
            qeVMath::Transform t = MakeTransform((uint32_t)m_Instances.size());
            qeGameObject::SetInstanceRotation(instance, t.m_Rotation);
            qeGameObject::SetInstanceScale3(instance, t.m_Scale);
            if (parent)
                qeGameObject::SetParent(instance, parent);
            m_Instances.push_back(instance);
            return instance;
        }
    };

    void SetPerInstance(benchmark::State& state, uint32_t count = INSTANCE_COUNT)
    {
        state.counters["per_instance"] = benchmark::Counter((double)count,
                                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }

    // Every instance moved through its handle, then the world transforms.
    void BM_GameObjectMoveAndUpdate(benchmark::State& state)
    {
        BenchCollection collection;
        uint32_t frame = 0;
        for (auto _ : state)
        {
            ++frame;
            const std::vector<qeGameObject::HInstance>& instances = collection.m_Instances;
            for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
                qeGameObject::SetInstancePosition(instances[i], MovedPosition(i, frame));
            qeGameObject::UpdateCollectionTransforms(collection.m_Handle);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(*qeGameObject::GetInstanceWorldMatrix(collection.m_Instances.back()));
        SetPerInstance(state);
    }
    BENCHMARK(BM_GameObjectMoveAndUpdate);

    // The world transforms alone.
    void BM_GameObjectUpdateOnly(benchmark::State& state)
    {
        BenchCollection collection;
        qeGameObject::Collection* record = qeGameObject::GetCollectionByHandle(collection.m_Handle);
        for (auto _ : state)
        {
            qeGameObject::UpdateTransforms(record);
            benchmark::ClobberMemory();
        }
        SetPerInstance(state);
    }
    BENCHMARK(BM_GameObjectUpdateOnly);

    // ------------------------------------------------------------------ the plain alternative

    // The same hierarchy in flat arrays ordered by level, parents first.
    struct PlainHierarchy
    {
        std::vector<qeVMath::Transform> m_Local;
        std::vector<uint32_t>           m_Parent;   // index into the arrays; ~0u for roots
        std::vector<qeVMath::Matrix4>   m_World;
        std::vector<qeVMath::Matrix4>   m_LocalMatrix;

        PlainHierarchy()
        {
            // Level 0, then level 1, then level 2.
            for (uint32_t r = 0; r < ROOTS; ++r)
                Add(~0u);
            for (uint32_t r = 0; r < ROOTS; ++r)
                for (uint32_t c = 0; c < CHILDREN; ++c)
                    Add(r);
            for (uint32_t p = ROOTS; p < ROOTS * (1 + CHILDREN); ++p)
                for (uint32_t g = 0; g < GRANDCHILDREN; ++g)
                    Add(p);
            m_World.resize(m_Local.size());
            m_LocalMatrix.resize(m_Local.size());
            for (size_t i = 0; i < m_Local.size(); ++i)
                m_LocalMatrix[i] = qeVMath::MakeMatrix4FromTransform(m_Local[i]);
        }

        void Add(uint32_t parent)
        {
            m_Local.push_back(MakeTransform((uint32_t)m_Local.size()));
            m_Parent.push_back(parent);
        }
    };

    // The same work as the collection's: position writes, local matrices, products.
    void BM_PlainMoveAndUpdate(benchmark::State& state)
    {
        PlainHierarchy h;
        uint32_t frame = 0;
        for (auto _ : state)
        {
            ++frame;
            for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
                h.m_Local[i].m_Translation = MovedPosition(i, frame);
            for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
            {
                qeVMath::Matrix4 local = qeVMath::MakeMatrix4FromTransform(h.m_Local[i]);
                uint32_t parent = h.m_Parent[i];
                h.m_World[i] = parent == ~0u ? local : qeVMath::MultiplyMatrix4(h.m_World[parent], local);
            }
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(h.m_World.back());
        SetPerInstance(state);
    }
    BENCHMARK(BM_PlainMoveAndUpdate);

    // The floor: one 4x4 product per node with the local matrices given.
    void BM_PlainProductsOnly(benchmark::State& state)
    {
        PlainHierarchy h;
        for (auto _ : state)
        {
            for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
            {
                uint32_t parent = h.m_Parent[i];
                h.m_World[i] = parent == ~0u ? h.m_LocalMatrix[i] : qeVMath::MultiplyMatrix4(h.m_World[parent], h.m_LocalMatrix[i]);
            }
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(h.m_World.back());
        SetPerInstance(state);
    }
    BENCHMARK(BM_PlainProductsOnly);

    // The same with the affine shortcut: the bottom rows (0, 0, 0, 1) are not multiplied.
    void BM_PlainAffineProductsOnly(benchmark::State& state)
    {
        PlainHierarchy h;
        for (auto _ : state)
        {
            for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
            {
                uint32_t parent = h.m_Parent[i];
                const qeVMath::Matrix4& l = h.m_LocalMatrix[i];
                if (parent == ~0u)
                {
                    h.m_World[i] = l;
                    continue;
                }
                const qeVMath::Matrix4& p = h.m_World[parent];
                qeVMath::Matrix4& w = h.m_World[i];
                for (int c = 0; c < 3; ++c)
                    w.m_Col[c] = p.m_Col[0] * l.m_Col[c].x + p.m_Col[1] * l.m_Col[c].y + p.m_Col[2] * l.m_Col[c].z;
                w.m_Col[3] = p.m_Col[0] * l.m_Col[3].x + p.m_Col[1] * l.m_Col[3].y + p.m_Col[2] * l.m_Col[3].z + p.m_Col[3];
            }
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(h.m_World.back());
        SetPerInstance(state);
    }
    BENCHMARK(BM_PlainAffineProductsOnly);

    // ------------------------------------------------------------------ moved roots

    const uint32_t MOVED_ROOTS = 10000;

    qeVMath::Vector3 RootPosition(uint32_t i)
    {
        return qeVMath::Vector3((float)(i % 960), (float)(i % 640), 0.0f);
    }

    void BM_GameObjectUpdateMovedRoots(benchmark::State& state)
    {
        qeGameObject::HCollection handle = qeGameObject::NewCollection("moved_roots", 0, GetRegister(), MOVED_ROOTS, 0, 0);
        for (uint32_t i = 0; i < MOVED_ROOTS; ++i)
            qeGameObject::SetInstancePosition(qeGameObject::CreateInstance(handle, 0), RootPosition(i));
        qeGameObject::Collection* record = qeGameObject::GetCollectionByHandle(handle);
        for (auto _ : state)
        {
            qeGameObject::UpdateTransforms(record);
            benchmark::ClobberMemory();
        }
        SetPerInstance(state, MOVED_ROOTS);
        qeGameObject::DeleteCollection(handle);
    }
    BENCHMARK(BM_GameObjectUpdateMovedRoots);

    void BM_PlainMovedRoots(benchmark::State& state)
    {
        std::vector<qeVMath::Vector3> positions(MOVED_ROOTS);
        std::vector<qeVMath::Matrix4> world(MOVED_ROOTS);
        for (uint32_t i = 0; i < MOVED_ROOTS; ++i)
            positions[i] = RootPosition(i);
        for (auto _ : state)
        {
            for (uint32_t i = 0; i < MOVED_ROOTS; ++i)
            {
                qeVMath::Matrix4& m = world[i];
                m = qeVMath::Matrix4();
                m.m_Col[3] = qeVMath::Vector4(positions[i], 1.0f);
            }
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(world.back());
        SetPerInstance(state, MOVED_ROOTS);
    }
    BENCHMARK(BM_PlainMovedRoots);
}
