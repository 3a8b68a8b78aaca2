// Named extension contexts and the parameter records that carry them.
#include <qesdk/extension/extension.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>

#include <stdlib.h>

namespace qeExtension
{
    ContextTable* NewContextTable()
    {
        return new ContextTable();
    }

    void DeleteContextTable(ContextTable* table)
    {
        delete table;
    }

    // A null pointer removes the entry, so null is never stored and a null result from the getters
    // can only mean that the name is absent.
    void SetContextByHash(ContextTable* table, uint64_t hash, void* pointer)
    {
        QE_ASSERT(table != 0);
        if (!pointer)
        {
            // The lookup comes first so that Erase runs only for a hash that is present; removing
            // a name that was never set changes nothing.
            if (table->Get(hash))
                table->Erase(hash);
            return;
        }
        // Room is made before Put, since a full table has no free entry for a new hash.
        if (table->Full())
        {
            // Small steps: the engine stores about a dozen names, extensions
            // a few more, so the table stays a few hundred bytes.
            uint32_t capacity = table->Capacity() + 4;
            // Two thirds of the new capacity, rounded down. From capacity 0 this gives 8 / 3 = 2
            // buckets for 4 entries, from 4 it gives 16 / 3 = 5 buckets for 8 entries.
            uint32_t buckets = (2 * table->Capacity() + 8) / 3;
            table->SetCapacity(buckets > 0 ? buckets : 1, capacity);
        }
        table->Put(hash, pointer);
    }

    void SetContext(ContextTable* table, const char* name, void* pointer)
    {
        SetContextByHash(table, qeHashString64(name), pointer);
    }

    void* GetContextByHash(ContextTable* table, uint64_t hash)
    {
        QE_ASSERT(table != 0);
        void** value = table->Get(hash);
        // Get yields the address of the stored value, or null for an unknown hash, so it must be
        // tested before it is read.
        return value ? *value : 0;
    }

    void* GetContext(ContextTable* table, const char* name)
    {
        return GetContextByHash(table, qeHashString64(name));
    }

    // ------------------------------------------------------------------
    // Parameter records

    static ContextTable** NewCell()
    {
        // A null cell is what the accessors below read as "no table yet". Memory from malloc must
        // go back through free, as both destructors do.
        ContextTable** cell = (ContextTable**)malloc(sizeof(ContextTable*));
        *cell = 0;
        return cell;
    }

    AppInitParams::AppInitParams()
    : m_Config(0), m_RunResult(0), m_Contexts(NewCell())
    {
    }

    AppInitParams::~AppInitParams()
    {
        // Only the cell goes; the table it points to has to be deleted separately with
        // DeleteContextTable.
        free(m_Contexts);
    }

    ContextTable* AppInitParams::GetContexts()
    {
        // The cell is read on each call, so a table put into it later is seen at once.
        return *m_Contexts;
    }

    void AppInitParams::SetContext(const char* name, void* pointer)
    {
        // The qualified name is required: inside the class, SetContext would find the member and
        // not the free function.
        if (*m_Contexts)
            qeExtension::SetContext(*m_Contexts, name, pointer);
    }

    void* AppInitParams::GetContext(const char* name)
    {
        return *m_Contexts ? qeExtension::GetContext(*m_Contexts, name) : 0;
    }

    void* AppInitParams::GetContextByHash(uint64_t hash)
    {
        return *m_Contexts ? qeExtension::GetContextByHash(*m_Contexts, hash) : 0;
    }

    // Each record allocates a cell of its own, so two records share entries only when the same
    // table pointer is written into both cells.
    InitParams::InitParams()
    : m_Config(0), m_Factory(0), m_L(0), m_Contexts(NewCell()), m_Engine(0)
    {
    }

    InitParams::~InitParams()
    {
        free(m_Contexts);
    }

    ContextTable* InitParams::GetContexts()
    {
        return *m_Contexts;
    }

    void InitParams::SetContext(const char* name, void* pointer)
    {
        if (*m_Contexts)
            qeExtension::SetContext(*m_Contexts, name, pointer);
    }

    void* InitParams::GetContext(const char* name)
    {
        return *m_Contexts ? qeExtension::GetContext(*m_Contexts, name) : 0;
    }

    void* InitParams::GetContextByHash(uint64_t hash)
    {
        return *m_Contexts ? qeExtension::GetContextByHash(*m_Contexts, hash) : 0;
    }
}
