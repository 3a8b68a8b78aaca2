#pragma once
// Property containers and the layered property lookup.
//
// A property container is one self-contained block of typed values keyed by
// 64-bit ids: built once (from compiled declarations, a Lua table or by hand
// through a builder), then only read, merged, cloned and serialised into
// message payloads. Its only position-dependent data are the pointers of its
// header, so copying it is a byte copy plus a rebase of those pointers.
//
// A Properties object stacks up to three property sets (layers 0, 1, 2) and
// answers a lookup with the first layer that knows the id. A set whose free
// callback is DestroyPropertyContainer owns its container; DeleteProperties
// frees every layer's user data that way.
//
// Main thread only.
#include <stdint.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/message.h>

namespace qeGameObjectYDF
{
    struct PropertyDeclarations;
}

namespace qeGameObject
{
    struct PropertyContainer;
    struct PropertyContainerBuilder;
    struct Properties;

    // Size of a container's header; the smallest container (no entries) is this large.
    const uint32_t PROPERTY_CONTAINER_HEADER_SIZE = 72;

    // The counts that size a container. N, its number of entries, is the sum of
    // the nine entry counts; the two byte counts hold each text's length + 1.
    struct PropertyContainerParameters
    {
        uint32_t m_NumberCount;
        uint32_t m_HashCount;
        uint32_t m_URLStringCount;
        uint32_t m_URLStringSize;     // bytes of the URL texts, NULs included
        uint32_t m_URLCount;
        uint32_t m_Vector3Count;
        uint32_t m_Vector4Count;
        uint32_t m_QuatCount;
        uint32_t m_BoolCount;
        uint32_t m_TextCount;
        uint32_t m_TextSize;          // bytes of the texts, NULs included
    };

    // Maps a path text of the owner to an instance id hash.
    typedef uint64_t (*PropertiesResolvePathCallback)(uintptr_t user_data, const char* path, uint32_t path_size);
    // Fills the address of the instance that owns the properties.
    typedef void     (*PropertiesGetURLCallback)(uintptr_t user_data, qeMessage::URL* out_url);

    // What a Properties object keeps of its owner. A script passes its Lua
    // state as the user data: URL texts stored in containers are resolved
    // through it, relative to the script instance current at the time.
    struct NewPropertiesParams
    {
        PropertiesResolvePathCallback m_ResolvePathCallback;   // kept for the owner
        uintptr_t                     m_ResolvePathUserData;   // first argument of both callbacks
        PropertiesGetURLCallback      m_GetURLCallback;
    };

    // Building. Each push appends one entry; the number of pushes of each kind
    // must match the parameters (nothing grows; more is an assertion).
    PropertyContainerBuilder* CreatePropertyContainerBuilder(const PropertyContainerParameters& params); // null when the block cannot be had
    void PushNumber(PropertyContainerBuilder* builder, uint64_t id, float value);
    void PushHash(PropertyContainerBuilder* builder, uint64_t id, uint64_t value);
    void PushURL(PropertyContainerBuilder* builder, uint64_t id, const qeMessage::URL& value);
    void PushVector3(PropertyContainerBuilder* builder, uint64_t id, const float* values);       // 3 floats
    void PushVector4(PropertyContainerBuilder* builder, uint64_t id, const float* values);       // 4 floats
    void PushQuat(PropertyContainerBuilder* builder, uint64_t id, const float* values);          // 4 floats (x, y, z, w)
    void PushBool(PropertyContainerBuilder* builder, uint64_t id, bool value);
    void PushURLString(PropertyContainerBuilder* builder, uint64_t id, const char* text);         // resolved when read
    void PushText(PropertyContainerBuilder* builder, uint64_t id, const char* text, uint32_t length); // length bytes, then a NUL
    PropertyContainer* CreatePropertyContainer(PropertyContainerBuilder* builder);               // frees the builder, returns its container

    // Making and freeing containers
    PropertyContainer* CreatePropertyContainerFromYDF(const qeGameObjectYDF::PropertyDeclarations* decls); // null (logged) for a bad index
    PropertyContainer* ClonePropertyContainer(const PropertyContainer* container);               // null when the block cannot be had
    PropertyContainer* MergePropertyContainer(const PropertyContainer* base, const PropertyContainer* overrides); // overrides first, then base's other ids
    void               DestroyPropertyContainer(uintptr_t container);                            // null: nothing (a PropertySet free callback)
    uint32_t           GetPropertyContainerMemSize(const PropertyContainer* container);          // the block's size
    uint32_t           GetPropertyContainerCount(const PropertyContainer* container);            // its number of entries

    // Serialised form: the block with its pointers made relative to its start.
    void               PropertyContainerSerialize(const PropertyContainer* container, uint8_t* buffer, uint32_t buffer_size); // buffer_size >= the mem size (asserted)
    PropertyContainer* AllocPropertyContainer(uint32_t size);                                    // zeroed block of max(size, 72) bytes, m_MemSize set
    // Copies a serialised container into a block from AllocPropertyContainer
    // at least buffer_size large (asserted); the block keeps its own size. The
    // bytes come from messages: their stored size must fit buffer_size, and the
    // layout and every entry must lie inside it, else the payload is refused
    // with a logged error and the block is left an empty container.
    bool               PropertyContainerDeserialize(const uint8_t* buffer, uint32_t buffer_size, PropertyContainer* out);

    // Reading
    int32_t PropertyContainerGetProperty(const Properties* properties, uintptr_t container, uint64_t id, PropertyVariant* out); // the get callback of containers
    bool    PropertyContainerResolveURL(const Properties* properties, const char* text, qeMessage::URL* out_url); // text relative to the owner
    void    PropertyContainerPrint(const PropertyContainer* container);                        // debugging aid, to standard output

    // Layered lookup
    Properties* NewProperties(const NewPropertiesParams& params);                              // all three layers empty
    void        SetPropertySet(Properties* properties, uint32_t layer, const PropertySet& set); // layer 0..2
    int32_t     GetLayeredProperty(const Properties* properties, uint64_t id, PropertyVariant* out); // first answer other than NOT_FOUND; logged when none
    void        DeleteProperties(Properties* properties);                                      // frees each layer's user data (0, 1, 2), then the object

    // Resources that property values name (loaded with a description, released with it)
    qeResource::Result LoadPropertyResources(qeResource::HFactory factory, const char* const* paths, uint32_t count,
                                             qeArray<void*>& out_resources);                   // all or nothing (logged)
    void               UnloadPropertyResources(qeResource::HFactory factory, qeArray<void*>& resources); // releases, empties and frees the array
}
