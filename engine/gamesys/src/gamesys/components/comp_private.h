#pragma once
// Helpers every drawing component shares: per-component render-constant
// overrides (hashed for batching, applied to draw objects), material
// constants and vectors exposed as properties.
#include <stdint.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gameobject/scene_node.h>
#include <qesdk/render/material.h>
#include <qesdk/resource/resource.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_constants.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/vmath.h>

namespace qeGameObject
{
    struct ComponentTypeCreateContext;
    struct SceneNodePropertyIterator;
    struct SceneNodeProperty;
}

namespace qeGameSystem
{
    // The engine's render context for a component type being created: the
    // "render" entry of the named context table, else of the type contexts.
    qeRender::HRenderContext GetTypeRenderContext(const qeGameObject::ComponentTypeCreateContext* create_context);

    // The address of a component: its collection's socket, its game
    // object's id and the component's id at `component_index` of the
    // object; false (cleared) when the object or socket is gone.
    bool GetComponentURL(qeGameObject::HInstance instance, uint32_t component_index, qeMessage::URL* out);

    // Starts a scene-node property walk over a component node with the
    // type's step function; false for any other kind of node.
    bool StartComponentPropertyWalk(void* iterator, void* node, bool (*next)(qeGameObject::SceneNodePropertyIterator* iterator));
    // One step of such a walk: a vector of `count` floats (3: vector3, 4:
    // vector4), or a boolean.
    void SetSceneNodeVector(qeGameObject::SceneNodeProperty& property, const char* name, const float* values, uint32_t count);
    void SetSceneNodeBoolean(qeGameObject::SceneNodeProperty& property, const char* name, bool value);

    // The constant overrides of one component. A constant's value hash is
    // remembered so that setting the values it already has does not make
    // the set dirty (and its batching key stays stable).
    struct RenderConstantSet
    {
        qeArray<qeRender::HConstant>     m_Constants;       // owned, in order of first setting
        qeHashTable<uint64_t, uint32_t>  m_ValueHashes;     // name hash -> hash of the last-set values
        qeRender::HNamedConstantBuffer   m_ConstantBuffer;  // owned; what draws of the component point at
        bool                             m_Dirty;
    };

    // Names under which a component exposes one vector: the whole, x, y, z
    // and, for a Vector3, the ".xy" alias or, for a Vector4, ".w".
    struct VectorPropertyNames
    {
        uint64_t m_Whole;
        uint64_t m_X;
        uint64_t m_Y;
        uint64_t m_Z;
        uint64_t m_Fourth;
        uint8_t  m_ReadOnly : 1;
    };

    const uint32_t NO_ELEMENT_INDEX = 0xFFFFFFFF;

    // Name hashes components compare property ids and resource types
    // against (computed at static initialisation).
    extern const uint64_t PROP_MATERIAL, PROP_MATERIALS, PROP_TEXTURES, PROP_IMAGE, PROP_FONT, PROP_FONTS,
                          PROP_TILE_SOURCE, PROP_ANIMATION, PROP_SPRITE;
    extern const uint64_t PROP_TEXTURE[16];   // "texture0" .. "texture15"
    extern const uint64_t EXT_HASH_COLLECTIONFACTORYC, EXT_HASH_COLLISIONOBJECTC, EXT_HASH_FACTORYC, EXT_HASH_FONTC,
                          EXT_HASH_MATERIALC, EXT_HASH_BUFFERC, EXT_HASH_MODELC, EXT_HASH_TEXTUREC, EXT_HASH_TEXTURESETC,
                          EXT_HASH_TILEMAPC, EXT_HASH_RENDERTARGETC, EXT_HASH_COLLECTIONPROXYC;

    // Resource slots as properties. The slot always holds one reference of
    // its own; every failure keeps the old resource.
    qeGameObject::PropertyResult GetResourcePathProperty(qeResource::HFactory factory, void* resource, qeGameObject::PropertyValue& out_value); // RESOURCE_NOT_FOUND when unknown
    qeGameObject::PropertyResult SetResourceFromProperty(qeResource::HFactory factory, const qeGameObject::PropertyVariant& variant, uint64_t ext_hash, void** in_out_resource);
    qeGameObject::PropertyResult SetResourceFromPropertyOfTypes(qeResource::HFactory factory, const qeGameObject::PropertyVariant& variant,
                                                                const uint64_t* ext_hashes, uint32_t ext_count, void** in_out_resource);

    // The payload of a message of the generated type T, or null when the
    // message is another type or too short to hold one.
    template <typename T>
    const T* MessagePayload(const qeMessage::Message* message)
    {
        if (!message->m_Descriptor || message->m_Id != T::m_YDFDescriptor->m_NameHash || message->m_DataSize < sizeof(T))
            return 0;
        return (const T*)message->m_Data;
    }

    RenderConstantSet* NewRenderConstantSet();
    void     DeleteRenderConstantSet(RenderConstantSet* set);       // deletes every constant and the buffer
    bool     FindRenderConstant(RenderConstantSet* set, uint64_t name_hash, qeRender::HConstant* out_constant);
    uint32_t GetRenderConstantCount(RenderConstantSet* set);
    qeRender::HConstant GetRenderConstantAt(RenderConstantSet* set, uint32_t index);
    // One element (0..3) or, with NO_ELEMENT_INDEX, a whole Vector4 (or a
    // matrix for a user-matrix constant) at an array index; a constant the
    // set lacks starts as the material's.
    void     SetRenderConstantElement(RenderConstantSet* set, qeRender::HMaterial material, uint64_t name_hash, uint32_t array_index,
                                      uint32_t element_index, const qeGameObject::PropertyVariant& variant);
    void     SetRenderConstantValues(RenderConstantSet* set, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count);
    bool     RemoveRenderConstant(RenderConstantSet* set, uint64_t name_hash);   // true (and dirty) when the name was set
    void     CopyRenderConstantSet(RenderConstantSet* destination, const RenderConstantSet* source); // nothing when either is null
    void     HashRenderConstantSet(RenderConstantSet* set, qeHashState32* state);  // feeds names and values; clears dirty
    bool     IsRenderConstantSetDirty(RenderConstantSet* set);
    void     ApplyRenderConstantSet(qeRender::DrawObject* draw_object, RenderConstantSet* set);

    // Component callbacks of the material-constant properties.
    typedef bool (*FindOverrideConstantFn)(void* user_data, uint64_t name_hash, qeRender::HConstant* out_constant);
    typedef void (*SetOverrideConstantFn)(void* user_data, uint64_t name_hash, uint32_t array_index, uint32_t element_index,
                                          const qeGameObject::PropertyVariant& variant);

    qeGameObject::PropertyResult GetConstantProperty(qeRender::HMaterial material, uint64_t property_id, uint32_t array_index,
                                                     qeGameObject::PropertyValue& out_value, bool want_live_pointer,
                                                     FindOverrideConstantFn find_override, void* user_data);
    qeGameObject::PropertyResult SetConstantProperty(qeRender::HMaterial material, uint64_t property_id, const qeGameObject::PropertyVariant& variant,
                                                     uint32_t array_index, SetOverrideConstantFn setter, void* user_data);

    qeGameObject::PropertyResult GetVector3Property(qeGameObject::PropertyValue& out_value, uint64_t property_id, const qeVMath::Vector3& value, const VectorPropertyNames& names);
    qeGameObject::PropertyResult SetVector3Property(uint64_t property_id, const qeGameObject::PropertyVariant& variant, qeVMath::Vector3* value, const VectorPropertyNames& names);
    qeGameObject::PropertyResult GetVector4Property(qeGameObject::PropertyValue& out_value, uint64_t property_id, const qeVMath::Vector4& value, const VectorPropertyNames& names);
    qeGameObject::PropertyResult SetVector4Property(uint64_t property_id, const qeGameObject::PropertyVariant& variant, qeVMath::Vector4* value, const VectorPropertyNames& names);

    // A scene-node property of `count` floats (vector3, vector4 or quat).
    void SetNodeVector(qeGameObject::SceneNodeProperty& p, const char* name, qeGameObject::SceneNodePropertyType type,
                       const float* values, uint32_t count);
}
