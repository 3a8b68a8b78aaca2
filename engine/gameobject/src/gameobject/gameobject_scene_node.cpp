// Scene-node property walks: the component type's function starts the walk
// and installs its next function; stepping only calls that function.
#include <qesdk/gameobject/scene_node.h>

#include <string.h>

#include <qesdk/gameobject/component.h>

namespace qeGameObject
{
    bool StartSceneNodeProperties(SceneNodePropertyIterator* iterator, const SceneNode* node)
    {
        memset((void*)iterator, 0, sizeof(*iterator));
        if (!node || !node->m_ComponentType || !node->m_ComponentType->m_SceneNodePropertiesFunction ||
            (node->m_Type != SCENE_NODE_TYPE_COMPONENT && node->m_Type != SCENE_NODE_TYPE_SUBCOMPONENT))
            return false;
        iterator->m_Node = node;
        return node->m_ComponentType->m_SceneNodePropertiesFunction(iterator, (void*)node);
    }

    bool IterateNextSceneNodeProperty(SceneNodePropertyIterator* iterator)
    {
        return iterator->m_Next ? iterator->m_Next(iterator) : false;
    }
}
