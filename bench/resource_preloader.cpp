// The preloader's costs: its block allocator against the C heap for the file
// copies it keeps, and a tree of 200 small files loaded through a preloader
// (thread start and join included) against the same tree got synchronously
// from the factory. The files live in the temporary folder of the shared
// factory (resource_text_files.h).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>

#include "resource/async/block_allocator.h"
#include "resource_text_files.h"

namespace
{
    using namespace qeResource;

    // With the root this makes 201 resources, the number both tree benchmarks count as items per
    // iteration.
    static const uint32_t LEAF_COUNT = 200;
    static const uint32_t LEAF_SIZE  = 2048;

    // ---------------------------------------------------------------- block allocator

    // 64 live copies of 1 KiB, freed in allocation order, as a preloader
    // keeps the files of parents waiting for their children.
    static void BM_PreloaderBlockAllocator(benchmark::State& state)
    {
        // Made once and deleted after the loop, so the timing covers only the 64 allocations and
        // 64 frees of each pass.
        BlockAllocator* allocator = NewBlockAllocator();
        void* live[64];
        for (auto _ : state)
        {
            for (uint32_t i = 0; i < 64; ++i)
                live[i] = AllocateBlock(allocator, 1024);
            benchmark::DoNotOptimize(live);
            // Freeing takes the size as well as the pointer, so it has to repeat the 1024 passed
            // when allocating.
            for (uint32_t i = 0; i < 64; ++i)
                FreeBlock(allocator, live[i], 1024);
        }
        DeleteBlockAllocator(allocator);
        state.SetItemsProcessed(state.iterations() * 64);
    }

    static void BM_PreloaderHeapAllocator(benchmark::State& state)
    {
        void* live[64];
        for (auto _ : state)
        {
            for (uint32_t i = 0; i < 64; ++i)
                live[i] = malloc(1024);
            // Lets the pointers escape; otherwise a compiler may remove a malloc and free pair
            // whose memory is never used.
            benchmark::DoNotOptimize(live);
            for (uint32_t i = 0; i < 64; ++i)
                free(live[i]);
        }
        state.SetItemsProcessed(state.iterations() * 64);
    }

    // ---------------------------------------------------------------- a tree of files

    // "bres" files list their children one per line; a create gets each of them.
    struct BenchObject
    {
        // Holds one reference per listed line, so a path listed twice is got twice and must be
        // released twice.
        std::vector<void*> m_Children;
    };

    // Only names the children to the preloader and takes no reference. The references are taken
    // later, when BresCreate gets the same paths from the same text.
    static Result BresPreload(const PreloadParams* params)
    {
        for (const std::string& child : qeBenchResource::PathsOf(params->m_Buffer, params->m_BufferSize))
            PreloadHint(params->m_HintInfo, child.c_str());
        return RESULT_OK;
    }

    static Result BresDestroy(const DestroyParams* params);

    static Result BresCreate(const CreateParams* params)
    {
        BenchObject* object = new BenchObject();
        for (const std::string& child : qeBenchResource::PathsOf(params->m_Buffer, params->m_BufferSize))
        {
            void* resource = 0;
            if (Get(params->m_Factory, child.c_str(), &resource) != RESULT_OK)
            {
                // Undoes a partial create: if the third child fails, the two already got are
                // released before the object goes, so no reference leaks.
                for (void* held : object->m_Children)
                    Release(params->m_Factory, held);
                delete object;
                return RESULT_RESOURCE_NOT_FOUND;
            }
            object->m_Children.push_back(resource);
        }
        // From here the resource carries the object, and BresDestroy reads it back from the same
        // field to release the children.
        params->m_Resource->m_Resource = object;
        return RESULT_OK;
    }

    static Result BresDestroy(const DestroyParams* params)
    {
        BenchObject* object = (BenchObject*)params->m_Resource->m_Resource;
        for (void* child : object->m_Children)
            Release(params->m_Factory, child);
        delete object;
        return RESULT_OK;
    }

    struct TreeFixture
    {
        // Stays null when the shared factory could not be made; both tree benchmarks test for that
        // and skip.
        HFactory m_Factory = 0;

        TreeFixture()
        {
            qeBenchResource::TextFactory& shared = qeBenchResource::SharedTextFactory();
            if (!shared.m_Factory)
                return;
            std::string root;
            // A single line of 2,048 characters that does not start with '/', so PathsOf finds
            // nothing in it. Leaves therefore have no children and the tree ends at depth one.
            std::string padding(LEAF_SIZE, 'x');
            for (uint32_t i = 0; i < LEAF_COUNT; ++i)
            {
                std::string path = "/leaf" + std::to_string(i) + ".bres";
                shared.m_Folder.Write(path, padding);
                // The newline separates the paths, as PathsOf splits on it: the root's text is 200
                // lines, "/leaf0.bres" to "/leaf199.bres".
                root += path + "\n";
            }
            shared.m_Folder.Write("/root.bres", root);
            m_Factory = shared.m_Factory;
            AddType(m_Factory, "bres", 0, BresPreload, BresCreate, 0, BresDestroy, 0);
        }
    };

    static TreeFixture& Tree()
    {
        static TreeFixture tree;
        return tree;
    }

    static void BM_PreloaderTree(benchmark::State& state)
    {
        HFactory factory = Tree().m_Factory;
        if (!factory)
        {
            state.SkipWithError("no factory");
            return;
        }
        for (auto _ : state)
        {
            HPreloader preloader = NewPreloader(factory, "/root.bres");
            Result result = RESULT_PENDING;
            // Each call does part of the work and returns, so it is repeated for as long as the
            // result is pending; any other result, success or failure, ends the polling.
            while (result == RESULT_PENDING)
                result = UpdatePreloader(preloader, 0, 0, 16000);
            if (result != RESULT_OK)
                state.SkipWithError("preloading failed");
            // Runs after a failure as well as a success. No reference to the root is taken here,
            // so this function itself holds nothing of the tree from one iteration to the next.
            DeletePreloader(preloader);
        }
        state.SetItemsProcessed(state.iterations() * (LEAF_COUNT + 1));
    }

    static void BM_PreloaderTreeSynchronous(benchmark::State& state)
    {
        HFactory factory = Tree().m_Factory;
        if (!factory)
        {
            state.SkipWithError("no factory");
            return;
        }
        for (auto _ : state)
        {
            void* root = 0;
            // Getting the root runs BresCreate, which gets the 200 leaves one after another on
            // this thread before the call returns.
            if (Get(factory, "/root.bres", &root) != RESULT_OK)
            {
                state.SkipWithError("loading failed");
                break;
            }
            // Drops the only reference taken here. BresDestroy then releases the leaves in turn,
            // so the next iteration has to load the files again rather than find them in the
            // factory.
            Release(factory, root);
        }
        state.SetItemsProcessed(state.iterations() * (LEAF_COUNT + 1));
    }

    BENCHMARK(BM_PreloaderBlockAllocator);
    BENCHMARK(BM_PreloaderHeapAllocator);
    BENCHMARK(BM_PreloaderTree)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_PreloaderTreeSynchronous)->Unit(benchmark::kMillisecond);
}
