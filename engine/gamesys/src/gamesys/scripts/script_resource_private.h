#pragma once
// What the two halves of the "resource" module share: the module state, the
// readers of table fields and the tracking of created resources.
#include <stdint.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/graphics/graphics_types.h>
#include <qesdk/resource/resource.h>
#include <qesdk/script/script.h>

namespace qeGameSystem
{
    struct ResourceModule
    {
        qeResource::HFactory m_Factory;
        qeGraphics::HContext m_GraphicsContext;
    };
    extern ResourceModule g_ResourceModule;

    // Fields of the table at `table`: nil gives the default when `optional`;
    // a value of another kind (or nil when required) raises "Wrong type for
    // table attribute '%s'. Expected %s, got %s". A numeric string counts as
    // a number.
    int64_t TableInteger(lua_State* L, int table, const char* key, bool optional, int64_t default_value);
    double  TableNumber(lua_State* L, int table, const char* key, bool optional, double default_value);
    bool    TableBoolean(lua_State* L, int table, const char* key, bool optional, bool default_value);

    // qeResource::SetResource, naming the resource in the factory's messages
    // by the path the script gave (`path`, or null).
    qeResource::Result SetResourceNamed(uint64_t path_hash, const char* path, const void* data, uint32_t size);

    // Adds the atlas, buffer and sound functions to the table on top of the stack.
    void RegisterResourceDataFunctions(lua_State* L);
}
