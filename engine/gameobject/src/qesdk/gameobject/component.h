#pragma once
// Component types: the records of callbacks through which the game-object
// system drives the components of its instances, their static declaration
// and registration, and the parameter records every callback receives.
//
// A type is named after the resource type of its component files ("scriptc",
// "spritec", ...). Callbacks receive instances as HInstance handles, the type's
// context, the type's world in the instance's collection and, for types that
// store component user data, the address of the instance's user-data word for
// the component (null for types that store none).
#include <stdint.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/ylib/hashtable.h>

namespace qeConfigFile
{
    struct Config;
    typedef Config* HConfig;
}

namespace qeMessage
{
    struct Message;
}

namespace qeResource
{
    struct ResourceType;
    typedef ResourceType* HResourceType;
}

namespace qeGameObject
{
    // Records of other parts of the system, used here through pointers only.
    struct UpdateContext;        // the time step of an update pass
    struct ScriptInputAction;    // one input action offered to the focus stack
    struct Properties;           // a layered property lookup
    struct PropertyVariant;      // a tagged property value
    struct PropertyValue;        // a property read
    struct GetPropertyParams;    // arguments of a property read
    struct SetPropertyParams;    // arguments of a property write
    enum PropertyResult : int32_t;

    // One layer of a property lookup. An all-zero set is an empty layer; a set
    // with a free callback owns its user data.
    struct PropertySet
    {
        int32_t (*m_GetPropertyCallback)(const Properties* properties, uintptr_t user_data, uint64_t id, PropertyVariant* out);
        void    (*m_FreeUserDataCallback)(uintptr_t user_data);
        uintptr_t m_UserData;
    };

    // What an input callback answers.
    enum InputResult
    {
        INPUT_RESULT_IGNORED       = 0,
        INPUT_RESULT_CONSUMED      = 1,
        INPUT_RESULT_UNKNOWN_ERROR = -1000,   // stops the dispatch of the action
    };

    // ------------------------------------------------------------------ callback parameters

    struct CreateWorldParams
    {
        void*    m_Context;
        uint8_t  m_ComponentIndex;          // the type index
        uint32_t m_MaxInstances;            // the collection's requested max_instances
        void**   m_World;                   // where the callback stores the new world
        uint32_t m_MaxComponentInstances;   // 0xFFFFFFFF: no limits given; 0: type not listed; else the limit
    };

    struct DeleteWorldParams
    {
        void* m_Context;
        void* m_World;
    };

    struct CreateComponentParams
    {
        HInstance                   m_Instance;
        float                       m_Position[3];
        float                       m_Rotation[4];
        float                       m_Scale[3];
        PropertySet                 m_PropertySet;
        void*                       m_Resource;         // the component resource
        void*                       m_World;
        void*                       m_Context;
        uintptr_t*                  m_UserData;         // the component's user-data word, or null
        uint16_t                    m_ComponentIndex;   // position within the prototype
    };

    // Destroy, init, final and add-to-update receive the same record.
    struct ComponentParams
    {
        uintptr_t  m_Collection;   // HCollection in a pointer-sized field
        HInstance  m_Instance;
        void*      m_World;
        void*      m_Context;
        uintptr_t* m_UserData;
    };
    typedef ComponentParams DestroyComponentParams;
    typedef ComponentParams InitComponentParams;
    typedef ComponentParams FinalComponentParams;
    typedef ComponentParams AddToUpdateParams;

    struct GetComponentParams
    {
        void*     m_World;
        uintptr_t m_UserData;      // the word's value, not its address
    };

    struct UpdateComponentsParams
    {
        uintptr_t      m_Collection;
        UpdateContext* m_UpdateContext;
        void*          m_World;
        void*          m_Context;
    };

    struct UpdateComponentsResult
    {
        bool m_TransformsUpdated;  // the callback moved instances
    };

    struct RenderComponentsParams
    {
        uintptr_t m_Collection;
        void*     m_World;
        void*     m_Context;
    };

    struct PostUpdateComponentsParams
    {
        uintptr_t m_Collection;
        void*     m_World;
        void*     m_Context;
    };

    struct ComponentMessageParams
    {
        HInstance           m_Instance;
        void*               m_World;
        void*               m_Context;
        uintptr_t*          m_UserData;
        qeMessage::Message* m_Message;
    };

    struct ComponentInputParams
    {
        HInstance          m_Instance;
        ScriptInputAction* m_InputAction;
        void*              m_Context;
        uintptr_t*         m_UserData;
    };

    struct ComponentOnReloadParams
    {
        HInstance  m_Instance;
        void*      m_Resource;     // the reloaded resource
        void*      m_World;
        void*      m_Context;
        uintptr_t* m_UserData;
    };

    struct SetPropertiesParams
    {
        HInstance   m_Instance;
        PropertySet m_PropertySet;
        uintptr_t*  m_UserData;
    };

    // A property read of one component (the type's get-property callback).
    struct GetPropertyParams
    {
        void*            m_Context;
        void*            m_World;
        HInstance        m_Instance;
        uint64_t         m_PropertyId;
        uintptr_t*       m_UserData;
        PropertyOptions* m_Options;    // the element to read inside an array or map property
    };

    // A property write of one component (the type's set-property callback).
    struct SetPropertyParams
    {
        void*            m_Context;
        void*            m_World;
        HInstance        m_Instance;
        uint64_t         m_PropertyId;
        uintptr_t*       m_UserData;
        PropertyVariant  m_Value;
        PropertyOptions* m_Options;
    };

    typedef Result         (*ComponentNewWorld)(const CreateWorldParams* params);
    typedef Result         (*ComponentDeleteWorld)(const DeleteWorldParams* params);
    typedef Result         (*ComponentCreate)(const CreateComponentParams* params);
    typedef Result         (*ComponentDestroy)(const DestroyComponentParams* params);
    typedef Result         (*ComponentInit)(const InitComponentParams* params);
    typedef Result         (*ComponentFinal)(const FinalComponentParams* params);
    typedef Result         (*ComponentAddToUpdate)(const AddToUpdateParams* params);
    typedef void*          (*ComponentGet)(const GetComponentParams* params);
    typedef Result         (*ComponentsUpdate)(const UpdateComponentsParams* params, UpdateComponentsResult* result);
    typedef Result         (*ComponentsRender)(const RenderComponentsParams* params);
    typedef Result         (*ComponentsPostUpdate)(const PostUpdateComponentsParams* params);
    typedef Result         (*ComponentOnMessage)(const ComponentMessageParams* params);
    typedef InputResult    (*ComponentOnInput)(const ComponentInputParams* params);
    typedef void           (*ComponentOnReload)(const ComponentOnReloadParams* params);
    typedef Result         (*ComponentSetProperties)(const SetPropertiesParams* params);
    typedef PropertyResult (*ComponentGetProperty)(const GetPropertyParams* params, PropertyValue* out_value);
    typedef PropertyResult (*ComponentSetProperty)(const SetPropertyParams* params);
    // Iteration over a component's scene nodes; stored for tools, never called here.
    typedef bool           (*ComponentSceneNodeFunction)(void* iterator, void* node);

    // Flag bits of ComponentType::m_Flags above the 16-bit type index.
    const uint32_t COMPONENT_TYPE_INDEX_MASK               = 0xFFFF;
    const uint32_t COMPONENT_TYPE_STORES_USER_DATA         = 1u << 16;
    const uint32_t COMPONENT_TYPE_REQUIRES_WORLD_TRANSFORM = 1u << 17;

    // One component type. Function slots are null when unset.
    struct ComponentType
    {
        qeResource::HResourceType  m_ResourceType;
        const char*                m_Name;                  // the extension, e.g. "scriptc"
        uint64_t                   m_NameHash;              // recomputed from m_Name at registration
        void*                      m_Context;
        ComponentNewWorld          m_NewWorldFunction;
        ComponentDeleteWorld       m_DeleteWorldFunction;
        ComponentCreate            m_CreateFunction;
        ComponentDestroy           m_DestroyFunction;
        ComponentInit              m_InitFunction;
        ComponentFinal             m_FinalFunction;
        ComponentAddToUpdate       m_AddToUpdateFunction;
        ComponentGet               m_GetFunction;
        ComponentsUpdate           m_FixedUpdateFunction;
        ComponentsUpdate           m_UpdateFunction;
        ComponentsUpdate           m_LateUpdateFunction;
        ComponentsRender           m_RenderFunction;
        ComponentsPostUpdate       m_PostUpdateFunction;
        ComponentOnMessage         m_OnMessageFunction;
        ComponentOnInput           m_OnInputFunction;
        ComponentOnReload          m_OnReloadFunction;
        ComponentSetProperties     m_SetPropertiesFunction;
        ComponentGetProperty       m_GetPropertyFunction;
        ComponentSetProperty       m_SetPropertyFunction;
        ComponentSceneNodeFunction m_SceneNodeChildrenFunction;
        ComponentSceneNodeFunction m_SceneNodePropertiesFunction;
        uint32_t                   m_Flags;                 // type index (bits 0..15) and COMPONENT_TYPE_* bits
        int16_t                    m_UpdateOrder;           // ascending; 0 unless set

        void  SetContext(void* context)                          { m_Context = context; }
        void* GetContext() const                                 { return m_Context; }
        void  SetNewWorldFunction(ComponentNewWorld fn)          { m_NewWorldFunction = fn; }
        void  SetDeleteWorldFunction(ComponentDeleteWorld fn)    { m_DeleteWorldFunction = fn; }
        void  SetCreateFunction(ComponentCreate fn)              { m_CreateFunction = fn; }
        void  SetDestroyFunction(ComponentDestroy fn)            { m_DestroyFunction = fn; }
        void  SetInitFunction(ComponentInit fn)                  { m_InitFunction = fn; }
        void  SetFinalFunction(ComponentFinal fn)                { m_FinalFunction = fn; }
        void  SetAddToUpdateFunction(ComponentAddToUpdate fn)    { m_AddToUpdateFunction = fn; }
        void  SetGetComponentFunction(ComponentGet fn)           { m_GetFunction = fn; }
        void  SetFixedUpdateFunction(ComponentsUpdate fn)        { m_FixedUpdateFunction = fn; }
        void  SetUpdateFunction(ComponentsUpdate fn)             { m_UpdateFunction = fn; }
        void  SetLateUpdateFunction(ComponentsUpdate fn)         { m_LateUpdateFunction = fn; }
        void  SetRenderFunction(ComponentsRender fn)             { m_RenderFunction = fn; }
        void  SetPostUpdateFunction(ComponentsPostUpdate fn)     { m_PostUpdateFunction = fn; }
        void  SetOnMessageFunction(ComponentOnMessage fn)        { m_OnMessageFunction = fn; }
        void  SetOnInputFunction(ComponentOnInput fn)            { m_OnInputFunction = fn; }
        void  SetOnReloadFunction(ComponentOnReload fn)          { m_OnReloadFunction = fn; }
        void  SetSetPropertiesFunction(ComponentSetProperties fn){ m_SetPropertiesFunction = fn; }
        void  SetGetPropertyFunction(ComponentGetProperty fn)    { m_GetPropertyFunction = fn; }
        void  SetSetPropertyFunction(ComponentSetProperty fn)    { m_SetPropertyFunction = fn; }
        void  SetSceneNodeChildrenFunction(ComponentSceneNodeFunction fn)   { m_SceneNodeChildrenFunction = fn; }
        void  SetSceneNodePropertiesFunction(ComponentSceneNodeFunction fn) { m_SceneNodePropertiesFunction = fn; }
        void  SetUpdateOrder(int16_t order)                      { m_UpdateOrder = order; }
        void  SetStoresComponentUserData(bool on)                { SetFlag(COMPONENT_TYPE_STORES_USER_DATA, on); }
        void  SetRequiresWorldTransforms(bool on)                { SetFlag(COMPONENT_TYPE_REQUIRES_WORLD_TRANSFORM, on); }
        bool  StoresComponentUserData() const                    { return (m_Flags & COMPONENT_TYPE_STORES_USER_DATA) != 0; }
        bool  RequiresWorldTransforms() const                    { return (m_Flags & COMPONENT_TYPE_REQUIRES_WORLD_TRANSFORM) != 0; }
        uint32_t GetTypeIndex() const                            { return m_Flags & COMPONENT_TYPE_INDEX_MASK; }

    private:
        void SetFlag(uint32_t bit, bool on)                      { m_Flags = on ? (m_Flags | bit) : (m_Flags & ~bit); }
    };

    // ------------------------------------------------------------------ static declaration

    // What the engine hands to every create-type and destroy-type function.
    struct ComponentTypeCreateContext
    {
        qeExtension::ContextTable**  m_ContextTable;   // the cell holding the engine's named context table
        qeConfigFile::HConfig        m_Config;
        qeResource::HFactory         m_Factory;
        HRegister                    m_Register;
        qeScript::HContext           m_Script;
        qeHashTable<uint64_t, void*> m_Contexts;       // "graphics", "render", "gui_scriptc", "guic" by name hash

        qeExtension::ContextTable* GetContextTable() const { return m_ContextTable ? *m_ContextTable : 0; }
    };

    typedef Result (*ComponentTypeCreateFunction)(const ComponentTypeCreateContext* context, ComponentType* type);
    typedef Result (*ComponentTypeDestroyFunction)(const ComponentTypeCreateContext* context, ComponentType* type);

    // The static registration node of one component type (QE_DECLARE_COMPONENT_TYPE).
    struct ComponentTypeDescriptor
    {
        ComponentTypeDescriptor*     m_Next;
        ComponentTypeCreateFunction  m_CreateTypeFunction;
        ComponentTypeDestroyFunction m_DestroyTypeFunction;
        const char*                  m_Name;          // the resource extension
        uint16_t                     m_TypeIndex;     // filled when the type is created
    };

    // Static registration
    void   AddComponentTypeDescriptor(ComponentTypeDescriptor* descriptor, const char* name,
                                      ComponentTypeCreateFunction create_fn, ComponentTypeDestroyFunction destroy_fn); // links at the head
    ComponentTypeDescriptor* GetFirstComponentTypeDescriptor();                      // head of the list (last declared)
    Result CreateRegisteredComponentTypes(const ComponentTypeCreateContext* context);  // one type per descriptor, in list order
    Result DestroyRegisteredComponentTypes(const ComponentTypeCreateContext* context); // every descriptor's destroy-type function; 0

    // Stand-in types of subsystems not built yet: every callback set, each
    // doing nothing (worlds of their own, components without state, no
    // properties); a caller clears the slots its type must not have.
    void   SetupInertComponentType(ComponentType* type, void* context);

    // The register's types
    Result         RegisterComponentType(HRegister regist, const ComponentType* type);                   // copies the record in
    ComponentType* FindComponentType(HRegister regist, qeResource::HResourceType resource_type, uint32_t* out_index); // or null
    // The same lookup under the name the physics integration uses.
    inline ComponentType* FindComponentTypeByResourceType(HRegister regist, qeResource::HResourceType resource_type, uint32_t* out_index)
    {
        return FindComponentType(regist, resource_type, out_index);
    }
    uint32_t       GetComponentTypeCount(HRegister regist);
    ComponentType* GetComponentTypeAt(HRegister regist, uint32_t index);                                  // null past the count
    uint32_t       GetComponentTypeOrderAt(HRegister regist, uint32_t position);                          // type index at an update position
    Result         SetComponentTypeUpdateOrder(HRegister regist, qeResource::HResourceType resource_type, int16_t order);
    void           SortComponentTypes(HRegister regist);                                                  // ascending update order

    // Applies a "gameobject.update_order" list (comma-separated extensions):
    // each listed type gets its position as update order, then the types are
    // sorted. Unknown extensions are logged and skipped.
    void           ApplyComponentTypeUpdateOrder(HRegister regist, qeResource::HFactory factory, const char* list);
}

// Declares a component type for the extension `name` and links its descriptor
// from a static initialiser. In a static library an object file is linked only
// when something names one of its symbols, so the executable must refer to
// `symbol` (or link the library whole).
#define QE_DECLARE_COMPONENT_TYPE(symbol, name, create_fn, destroy_fn)                                  \
    qeGameObject::ComponentTypeDescriptor symbol;                                                         \
    [[maybe_unused]] static const bool symbol##_Registered =                                             \
        (qeGameObject::AddComponentTypeDescriptor(&symbol, name, create_fn, destroy_fn), true);
