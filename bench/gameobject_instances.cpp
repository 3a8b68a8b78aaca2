// Creating and deleting game-object instances in one collection, and finding
// them by identifier, beside the plain alternative of a heap record per
// instance in a std::unordered_map keyed by a 64-bit handle.
//
// Each iteration handles 10,000 instances without components; the counter
// "per_instance" is the time of one create, delete or lookup. Deletion is the
// immediate one the deletion cycles end with (finalisation is not timed:
// instances without components have nothing to finalise).
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

#include "gameobject/gameobject_private.h"
#include "gameobject_script_world.h"

namespace
{
    // This one count is the size passed to NewCollection, the reserve of each vector and map, the
    // length of each create loop and the value behind the counter, so both sides do equal work per
    // iteration. CreateAll uses up the whole size, which is why the creating loops empty the
    // collection again before their next pass.
    const uint32_t INSTANCE_COUNT = 10000;

    // The process's one register (the script benchmarks' too): handles
    // resolve through the last register made, so a second one would hide
    // the collections of the first.
    qeGameObject::HRegister GetRegister()
    {
        return qeBench::GetScriptWorld().m_Register;
    }

    // Ties a collection to the scope of one benchmark function. The library may call that function
    // several times while it settles on an iteration count, and each call then starts with a new,
    // empty collection and deletes it on return. Set-up and deletion both fall outside the timed
    // loop.
    struct BenchCollection
    {
        qeGameObject::HCollection m_Handle;

        BenchCollection() { m_Handle = qeGameObject::NewCollection("bench", 0, GetRegister(), INSTANCE_COUNT, 0, 0); }
        ~BenchCollection() { qeGameObject::DeleteCollection(m_Handle); }
    };

    void CreateAll(qeGameObject::HCollection collection, std::vector<qeGameObject::HInstance>& handles)
    {
        // clear() keeps the vector's capacity, so after the caller's reserve the push_backs below
        // never reallocate inside a timed section.
        handles.clear();
        for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
            handles.push_back(qeGameObject::CreateInstance(collection, 0));
    }

    // Deletes in creation order. Each handle must still be live, because the pointers it resolves
    // to go straight on to DoDeleteInstance. The vector keeps the dead handles until the next
    // CreateAll clears it.
    void DeleteAll(const std::vector<qeGameObject::HInstance>& handles)
    {
        for (qeGameObject::HInstance handle : handles)
        {
            qeGameObject::Collection* collection = 0;
            // A handle alone gives both the instance and its collection, so this resolving step is
            // part of the measured cost of a delete, as the map's find is on the plain side.
            qeGameObject::Instance* instance = qeGameObject::GetInstanceFromHandle(handle, &collection);
            qeGameObject::DoDeleteInstance(collection, instance);
        }
    }

    void SetPerInstance(benchmark::State& state)
    {
        // The rate flag multiplies the count by the iterations and divides by the elapsed time;
        // the invert flag turns that into seconds per instance. An iteration of 1 ms gives 1 ms /
        // 10,000 = 100 ns.
        state.counters["per_instance"] = benchmark::Counter((double)INSTANCE_COUNT,
                                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }

    void BM_GameObjectCreate(benchmark::State& state)
    {
        BenchCollection collection;
        std::vector<qeGameObject::HInstance> handles;
        handles.reserve(INSTANCE_COUNT);
        for (auto _ : state)
        {
            CreateAll(collection.m_Handle, handles);
            // The deletion has to happen in every pass to make room for the next 10,000 instances,
            // but it is kept off the clock.
            state.PauseTiming();
            DeleteAll(handles);
            state.ResumeTiming();
        }
        SetPerInstance(state);
    }
    BENCHMARK(BM_GameObjectCreate);

    void BM_GameObjectDelete(benchmark::State& state)
    {
        BenchCollection collection;
        std::vector<qeGameObject::HInstance> handles;
        handles.reserve(INSTANCE_COUNT);
        for (auto _ : state)
        {
            state.PauseTiming();
            CreateAll(collection.m_Handle, handles);
            state.ResumeTiming();
            DeleteAll(handles);
        }
        SetPerInstance(state);
    }
    BENCHMARK(BM_GameObjectDelete);

    void BM_GameObjectCreateDelete(benchmark::State& state)
    {
        BenchCollection collection;
        std::vector<qeGameObject::HInstance> handles;
        handles.reserve(INSTANCE_COUNT);
        for (auto _ : state)
        {
            // Nothing is paused here, so the cost of stopping and restarting the timer stays out
            // of the result. The counter still divides by 10,000, so it shows one create and
            // delete pair, not one operation.
            CreateAll(collection.m_Handle, handles);
            DeleteAll(handles);
        }
        SetPerInstance(state);
    }
    BENCHMARK(BM_GameObjectCreateDelete);

    // Hashes "/level/object0" to "/level/object9999". The longest name has 17 characters and fits
    // the buffer with its terminator. Both lookup benchmarks call this, so they search for the
    // same keys.
    std::vector<uint64_t> MakeIds()
    {
        std::vector<uint64_t> ids;
        char name[32];
        for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
        {
            snprintf(name, sizeof(name), "/level/object%u", i);
            ids.push_back(qeHashString64(name));
        }
        return ids;
    }

    // Lookups in a random order, so that neither side walks memory in order.
    std::vector<uint64_t> Shuffled(std::vector<uint64_t> ids)
    {
        // The fixed seed gives both lookup benchmarks the same permutation, and repeated runs too.
        // The vector is taken by value, so the caller's list keeps its order.
        std::mt19937 random(1234);
        std::shuffle(ids.begin(), ids.end(), random);
        return ids;
    }

    void BM_GameObjectFindById(benchmark::State& state)
    {
        BenchCollection collection;
        std::vector<uint64_t> ids = MakeIds();
        // Instances are created and named once, before timing, so each lookup below is for an
        // identifier that was set. They are left for the collection's destructor to remove.
        for (uint64_t id : ids)
            qeGameObject::SetIdentifier(collection.m_Handle, qeGameObject::CreateInstance(collection.m_Handle, 0), id);
        std::vector<uint64_t> order = Shuffled(ids);
        for (auto _ : state)
        {
            for (uint64_t id : order)
                benchmark::DoNotOptimize(qeGameObject::FindInstanceById(collection.m_Handle, id));
        }
        SetPerInstance(state);
    }
    BENCHMARK(BM_GameObjectFindById);

    // ------------------------------------------------------------------ the plain alternative

    // About the size of an instance record: a transform, a few indices.
    struct PlainRecord
    {
        // With 8-byte pointers the fields add up to 96 bytes without padding: 40 + 24 + 8 + 8 +
        // 16. The benchmarks use only the size; no field is read.
        float    m_Transform[10];
        float    m_Euler[6];
        void*    m_Prototype;
        uint64_t m_Identifier;
        uint32_t m_Parent;
        uint32_t m_FirstChild;
        uint32_t m_Sibling;
        uint32_t m_Flags;
    };

    // Owns its records through raw pointers and has no destructor that frees them, so each handle
    // from Create must go through Delete before the store goes out of scope. The benchmarks keep
    // to this by pairing CreateAll with DeleteAll in every iteration.
    struct PlainStore
    {
        std::unordered_map<uint64_t, PlainRecord*> m_Records;
        // Handles are not reused: the first pass hands out 1 to 10,000, the second 10,001 to
        // 20,000. The map still holds at most 10,000 entries at a time.
        uint64_t                                   m_Next = 1;

        // Buckets for a full pass are set aside here, so no rehash lands in a timed creation.
        PlainStore() { m_Records.reserve(INSTANCE_COUNT); }

        uint64_t Create()
        {
            // The parentheses zero the whole record, so a create pays for clearing the memory as
            // well as for allocating it.
            PlainRecord* record = new PlainRecord();
            uint64_t handle = m_Next++;
            m_Records.emplace(handle, record);
            return handle;
        }

        // The handle must be present, since the iterator is used without a test for end(). The
        // record is freed while its map entry still holds the pointer, and erasing by iterator
        // saves a second search.
        void Delete(uint64_t handle)
        {
            auto it = m_Records.find(handle);
            delete it->second;
            m_Records.erase(it);
        }

        void CreateAll(std::vector<uint64_t>& handles)
        {
            handles.clear();
            for (uint32_t i = 0; i < INSTANCE_COUNT; ++i)
                handles.push_back(Create());
        }

        void DeleteAll(const std::vector<uint64_t>& handles)
        {
            for (uint64_t handle : handles)
                Delete(handle);
        }
    };

    void BM_PlainCreate(benchmark::State& state)
    {
        PlainStore store;
        std::vector<uint64_t> handles;
        handles.reserve(INSTANCE_COUNT);
        for (auto _ : state)
        {
            store.CreateAll(handles);
            state.PauseTiming();
            store.DeleteAll(handles);
            state.ResumeTiming();
        }
        SetPerInstance(state);
    }
    BENCHMARK(BM_PlainCreate);

    void BM_PlainDelete(benchmark::State& state)
    {
        PlainStore store;
        std::vector<uint64_t> handles;
        handles.reserve(INSTANCE_COUNT);
        for (auto _ : state)
        {
            state.PauseTiming();
            store.CreateAll(handles);
            state.ResumeTiming();
            store.DeleteAll(handles);
        }
        SetPerInstance(state);
    }
    BENCHMARK(BM_PlainDelete);

    void BM_PlainCreateDelete(benchmark::State& state)
    {
        PlainStore store;
        std::vector<uint64_t> handles;
        handles.reserve(INSTANCE_COUNT);
        for (auto _ : state)
        {
            store.CreateAll(handles);
            store.DeleteAll(handles);
        }
        SetPerInstance(state);
    }
    BENCHMARK(BM_PlainCreateDelete);

    void BM_PlainFindById(benchmark::State& state)
    {
        std::vector<uint64_t> ids = MakeIds();
        std::unordered_map<uint64_t, uint64_t> by_id;
        by_id.reserve(INSTANCE_COUNT);
        uint64_t handle = 1;
        // Maps each identifier to a handle from 1 to 10,000. The lookup ends at the handle and
        // touches no record.
        for (uint64_t id : ids)
            by_id.emplace(id, handle++);
        std::vector<uint64_t> order = Shuffled(ids);
        for (auto _ : state)
        {
            for (uint64_t id : order)
            {
                auto it = by_id.find(id);
                // 0 can stand for a miss because the handles start at 1.
                benchmark::DoNotOptimize(it == by_id.end() ? 0 : it->second);
            }
        }
        SetPerInstance(state);
    }
    BENCHMARK(BM_PlainFindById);
}
