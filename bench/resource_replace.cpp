// A replacement's cycle check: a level of 1,000 objects replaced with its own
// bytes (as `resource.set` of a `.collectionc` does), whose recreate gets the
// objects' prototype once per object. The prototype holds a factory of a
// tree of loaded prototypes, each holding a factory of each of its children,
// three levels below the root (10, 14 and 22 children a prototype: 1,111,
// 2,955 and 11,155 prototypes), against the control: the same level over a
// prototype that holds nothing. Each get of the loaded prototype asks
// whether what it holds reaches the level being replaced; the counter
// "per_get" is the time of one replacement over its gets. The files live in
// the temporary folder of the shared factory (resource_text_files.h).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>

#include "resource_text_files.h"

namespace
{
    using namespace qeResource;

    const uint32_t OBJECTS = 1000;

    // "rres" files list what they hold, a path a line; a create gets each of
    // them, a recreate gets the new ones and then lets the old ones go.
    struct HeldList
    {
        std::vector<void*> m_Held;
    };

    void ReleaseAll(HFactory factory, std::vector<void*>* held)
    {
        for (void* resource : *held)
            Release(factory, resource);
        held->clear();
    }

    Result GetAll(HFactory factory, const void* data, uint32_t size, std::vector<void*>* out)
    {
        for (const std::string& path : qeBenchResource::PathsOf(data, size))
        {
            void* resource = 0;
            Result result = Get(factory, path.c_str(), &resource);
            if (result != RESULT_OK)
            {
                ReleaseAll(factory, out);
                return result;
            }
            out->push_back(resource);
        }
        return RESULT_OK;
    }

    Result RresCreate(const CreateParams* params)
    {
        HeldList* list = new HeldList();
        Result result = GetAll(params->m_Factory, params->m_Buffer, params->m_BufferSize, &list->m_Held);
        if (result != RESULT_OK)
        {
            delete list;
            return result;
        }
        params->m_Resource->m_Resource = list;
        return RESULT_OK;
    }

    Result RresDestroy(const DestroyParams* params)
    {
        HeldList* list = (HeldList*)params->m_Resource->m_Resource;
        ReleaseAll(params->m_Factory, &list->m_Held);
        delete list;
        return RESULT_OK;
    }

    Result RresRecreate(const RecreateParams* params)
    {
        std::vector<void*> fresh;
        Result result = GetAll(params->m_Factory, params->m_Buffer, params->m_BufferSize, &fresh);
        if (result != RESULT_OK)
            return result;
        HeldList* list = (HeldList*)params->m_Resource->m_Resource;
        list->m_Held.swap(fresh);
        ReleaseAll(params->m_Factory, &fresh);
        return RESULT_OK;
    }

    // One factory over the folder, with a level loaded per tree size (0: the
    // control's prototype, which holds nothing).
    struct LevelFixture
    {
        qeBenchResource::TextFolder& m_Folder = qeBenchResource::SharedTextFactory().m_Folder;
        HFactory                     m_Factory = qeBenchResource::SharedTextFactory().m_Factory;
        std::vector<void*>           m_Levels;

        LevelFixture()
        {
            if (m_Factory)
                AddType(m_Factory, "rres", 0, 0, RresCreate, 0, RresDestroy, RresRecreate);
        }

        ~LevelFixture()
        {
            for (void* level : m_Levels)
                Release(m_Factory, level);
        }

        // Writes and loads the level over a tree whose prototypes hold
        // `children` each, down to the third level below the root (0: the
        // control); its path, or empty when it does not load.
        std::string Level(uint32_t children)
        {
            const std::string name = std::to_string(children);
            const std::string level = "/level" + name + ".rres";
            if (!m_Factory || GetRefCountByHash(m_Factory, qeHashString64(level.c_str())) > 0)
                return level;
            const uint32_t nodes = children ? 1 + children + children * children + children * children * children : 0;
            for (uint32_t i = 0; i < nodes; ++i)
            {
                std::string held;
                for (uint32_t child = i * children + 1; child <= i * children + children && child < nodes; ++child)
                {
                    const std::string factory = "/tree" + name + "_f" + std::to_string(child) + ".rres";
                    m_Folder.Write(factory, "/tree" + name + "_p" + std::to_string(child) + ".rres\n");
                    held += factory + "\n";
                }
                m_Folder.Write("/tree" + name + "_p" + std::to_string(i) + ".rres", held);
            }
            m_Folder.Write("/factory" + name + ".rres", nodes ? "/tree" + name + "_p0.rres\n" : "");
            m_Folder.Write("/prototype" + name + ".rres", nodes ? "/factory" + name + ".rres\n" : "");
            m_Folder.Write(level, Objects(children));
            void* loaded = 0;
            if (Get(m_Factory, level.c_str(), &loaded) != RESULT_OK)
                return std::string();
            m_Levels.push_back(loaded);
            return level;
        }

        static std::string Objects(uint32_t children)
        {
            std::string objects;
            for (uint32_t i = 0; i < OBJECTS; ++i)
                objects += "/prototype" + std::to_string(children) + ".rres\n";
            return objects;
        }
    };

    LevelFixture& Fixture()
    {
        static LevelFixture fixture;
        return fixture;
    }

    // Argument: the children of a tree's prototype (0: the control).
    void BM_ReplaceLevelOverATree(benchmark::State& state)
    {
        LevelFixture& fixture = Fixture();
        const uint32_t children = (uint32_t)state.range(0);
        const std::string level = fixture.Level(children);
        if (level.empty())
        {
            state.SkipWithError("the level did not load");
            return;
        }
        const std::string objects = LevelFixture::Objects(children);
        const uint64_t hash = qeHashString64(level.c_str());
        for (auto _ : state)
        {
            if (SetResource(fixture.m_Factory, hash, objects.data(), (uint32_t)objects.size()) != RESULT_OK)
            {
                state.SkipWithError("the replacement failed");
                break;
            }
        }
        state.counters["per_get"] = benchmark::Counter((double)state.iterations() * OBJECTS,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    BENCHMARK(BM_ReplaceLevelOverATree)->Arg(0)->Arg(10)->Arg(14)->Arg(22)->Unit(benchmark::kMillisecond);
}
