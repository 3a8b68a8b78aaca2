// Named extension contexts: growth, replacement, removal, and the parameter
// records that forward to the table.
#include <gtest/gtest.h>

#include <qesdk/extension/extension.h>
#include <qesdk/ylib/hash.h>

using namespace qeExtension;

TEST(ContextTable, GrowsByFourWithTheirBucketCounts)
{
    ContextTable* table = NewContextTable();
    EXPECT_EQ(0u, table->Capacity());
    EXPECT_EQ(nullptr, GetContext(table, "config"));

    int values[6];
    const char* names[6] = {"config", "register", "hid", "factory", "graphics", "render"};
    // Capacity and bucket count after each SetContext.
    const uint32_t capacity[6] = {4, 4, 4, 4, 8, 8};
    const uint32_t buckets[6] = {2, 2, 2, 2, 5, 5};
    for (int i = 0; i < 6; ++i)
    {
        SetContext(table, names[i], &values[i]);
        EXPECT_EQ(capacity[i], table->Capacity()) << i;
        EXPECT_EQ(buckets[i], table->m_HashTableSize) << i;
    }
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(&values[i], GetContext(table, names[i])) << names[i];
    EXPECT_EQ(&values[3], GetContextByHash(table, qeHashString64("factory")));

    // Replacing keeps one entry.
    SetContext(table, "hid", &values[0]);
    EXPECT_EQ(&values[0], GetContext(table, "hid"));
    EXPECT_EQ(6u, table->Size());
    DeleteContextTable(table);
    DeleteContextTable(0);
}

TEST(ContextTable, NullRemoves)
{
    ContextTable* table = NewContextTable();
    // Removing from an empty table, and a name never set, changes nothing.
    SetContext(table, "lua", 0);
    EXPECT_EQ(0u, table->Size());
    int a, b;
    SetContext(table, "lua", &a);
    SetContextByHash(table, qeHashString64("script"), &b);
    SetContext(table, "never", 0);
    EXPECT_EQ(2u, table->Size());

    SetContext(table, "lua", 0);
    EXPECT_EQ(nullptr, GetContext(table, "lua"));
    EXPECT_EQ(&b, GetContext(table, "script"));
    EXPECT_EQ(1u, table->Size());

    // The freed entry is reused without growing.
    SetContext(table, "lua", &a);
    EXPECT_EQ(4u, table->Capacity());
    EXPECT_EQ(&a, GetContext(table, "lua"));
    DeleteContextTable(table);
}

TEST(ContextTable, ParamsForwardToTheTableInTheirCell)
{
    AppInitParams app;
    InitParams params;
    EXPECT_EQ(nullptr, app.GetContexts());
    EXPECT_EQ(nullptr, params.m_Engine);
    // Without a table the forwarders do nothing.
    int a;
    app.SetContext("http_service", &a);
    EXPECT_EQ(nullptr, app.GetContext("http_service"));

    ContextTable* table = NewContextTable();
    *app.m_Contexts = table;
    *params.m_Contexts = table;
    app.SetContext("http_service", &a);
    EXPECT_EQ(&a, params.GetContext("http_service"));
    EXPECT_EQ(&a, params.GetContextByHash(qeHashString64("http_service")));
    EXPECT_EQ(&a, app.GetContextByHash(qeHashString64("http_service")));
    params.SetContext("http_service", 0);
    EXPECT_EQ(nullptr, app.GetContext("http_service"));
    EXPECT_EQ(table, params.GetContexts());
    DeleteContextTable(table);
}
