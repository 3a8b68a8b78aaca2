/*
 * Keeps a free list per class in one process-wide map, keyed by the hash an object reports through
 * getClassTypeIndex. borrowObject looks a list up with typeid(T).hash_code(), so the two hashes
 * must agree or a returned object is never handed out again.
 */
#include "dragonbones/runtime/base_object.h"

#include <map>
#include <vector>

namespace dragonBones
{
    typedef std::map<size_t, std::vector<BaseObject*>> PoolMap;

    // Never destroyed: pooled objects stay reachable until the process ends.
    static PoolMap& Pools()
    {
        static PoolMap* pools = new PoolMap();
        return *pools;
    }

    static unsigned g_NextHashCode = 0;

    // A reused object keeps the number it was constructed with.
    BaseObject::BaseObject() : hashCode(g_NextHashCode++)
    {
    }

    BaseObject* BaseObject::_takeFromPool(size_t class_hash)
    {
        PoolMap::iterator it = Pools().find(class_hash);
        if (it == Pools().end() || it->second.empty())
            return nullptr;
        BaseObject* object = it->second.back();
        it->second.pop_back();
        return object;
    }

    void BaseObject::returnToPool()
    {
        // Clearing comes first, so a filed object owns no records.
        _onClear();
        Pools()[getClassTypeIndex()].push_back(this);
    }

    void BaseObject::clearPool()
    {
        for (PoolMap::value_type& entry : Pools())
        {
            for (BaseObject* object : entry.second)
                delete object;
            entry.second.clear();
        }
    }

    size_t BaseObject::getPoolSize(size_t class_hash)
    {
        PoolMap::iterator it = Pools().find(class_hash);
        return it == Pools().end() ? 0 : it->second.size();
    }
}
