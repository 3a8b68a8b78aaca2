#pragma once
// Scene-node inspection: the records through which tools walk a running
// collection. A node names a collection, a game object, a component or a
// part of a component (a GUI node, say); a component type's scene-node
// property function (ComponentType::m_SceneNodePropertiesFunction, called
// as fn(iterator, node)) starts a property walk over its component's node,
// and IterateNextSceneNodeProperty then yields one property at a time.
#include <stdint.h>

#include <qesdk/gameobject/gameobject.h>

namespace qeGameObject
{
    struct ComponentType;

    enum SceneNodeType : uint32_t
    {
        SCENE_NODE_TYPE_COLLECTION   = 0,
        SCENE_NODE_TYPE_GAMEOBJECT   = 1,
        SCENE_NODE_TYPE_COMPONENT    = 2,
        SCENE_NODE_TYPE_SUBCOMPONENT = 3,   // a part of a component; m_Component is the owner's
    };

    // Kinds of a property value (the numbers tools read).
    enum SceneNodePropertyType : uint32_t
    {
        SCENE_NODE_PROPERTY_TYPE_NUMBER  = 0,
        SCENE_NODE_PROPERTY_TYPE_HASH    = 1,
        SCENE_NODE_PROPERTY_TYPE_URL     = 2,
        SCENE_NODE_PROPERTY_TYPE_VECTOR3 = 3,
        SCENE_NODE_PROPERTY_TYPE_VECTOR4 = 4,
        SCENE_NODE_PROPERTY_TYPE_QUAT    = 5,
        SCENE_NODE_PROPERTY_TYPE_BOOLEAN = 6,
        SCENE_NODE_PROPERTY_TYPE_TEXT    = 7,
    };

    struct SceneNode
    {
        SceneNodeType        m_Type;
        HCollection          m_Collection;
        HInstance            m_Instance;
        void*                m_World;           // component and sub-component nodes
        void*                m_Component;       // the component (also of a sub-component)
        const ComponentType* m_ComponentType;
        uint64_t             m_NodeId;          // a sub-component's own handle or id
    };

    struct SceneNodeProperty
    {
        uint64_t              m_NameHash;
        SceneNodePropertyType m_Type;
        union
        {
            double      m_Number;
            uint64_t    m_Hash;
            float       m_V4[4];     // vector3 (x, y, z), vector4 and quat
            bool        m_Bool;
            const char* m_Text;      // URL and text: valid until the next step
        } m_Value;
    };

    struct SceneNodePropertyIterator;
    typedef bool (*SceneNodePropertyNextFn)(SceneNodePropertyIterator* iterator);

    // The walk's state: the current property, the node and a position the
    // component's next function owns.
    struct SceneNodePropertyIterator
    {
        SceneNodeProperty       m_Property;
        const SceneNode*        m_Node;
        uint32_t                m_Index;
        SceneNodePropertyNextFn m_Next;
    };

    struct SceneNodeIterator;
    typedef bool (*SceneNodeNextFn)(SceneNodeIterator* iterator);

    // A walk over the children of a node (ComponentType::m_SceneNodeChildrenFunction,
    // called as fn(iterator, node), starts it): each successful m_NextFn
    // call puts the next child in m_Node.
    struct SceneNodeIterator
    {
        SceneNode        m_Node;
        const SceneNode* m_Parent;
        uint64_t         m_Next;      // a position the component's next function owns
        SceneNodeNextFn  m_NextFn;
    };

    // Starts a walk over a component node with its type's property function;
    // false when the type has none.
    bool StartSceneNodeProperties(SceneNodePropertyIterator* iterator, const SceneNode* node);
    // Moves to the next property (in iterator->m_Property); false at the end.
    bool IterateNextSceneNodeProperty(SceneNodePropertyIterator* iterator);
}
