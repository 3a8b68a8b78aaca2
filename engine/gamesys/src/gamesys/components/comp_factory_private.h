#pragma once
// The factory component's world, shared by the component and the "factory"
// Lua module.
#include <qesdk/gamesys/factory.h>
#include <qesdk/ylib/array.h>

namespace qeGameSystem
{
    // One per collection: a fixed array of components (its size is set when
    // the world is made) and the free slots.
    struct FactoryWorld
    {
        FactoryContext*      m_Context;
        qeResource::HFactory m_Factory;
        FactoryComponent*    m_Components;
        uint32_t             m_Capacity;
        qeArray<uint8_t>     m_InUse;       // per slot
        qeArray<uint32_t>    m_FreeSlots;   // the lowest slot on top
    };
}
