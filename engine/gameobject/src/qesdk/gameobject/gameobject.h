#pragma once
// The game-object system: the one register of component types and
// collections, the collections (worlds of game objects) addressed by versioned
// 32-bit handles, and their instances addressed by versioned 64-bit handles.
//
// Handles:
// - HCollection: slot version in bits 16..31, slot index in bits 0..15; 0 is
//   none. A slot gets a new version each time it is taken, so the handle of a
//   deleted collection never resolves again, even when its slot is reused.
// - HInstance: instance version in bits 32..63, collection slot in bits 20..31,
//   instance index in bits 0..19; 0 is none and a version of 0 never resolves.
//   Instance versions come from a counter per collection slot that keeps
//   counting across the collections that use the slot.
// Every operation that takes a handle treats a handle that does not resolve
// as stale and answers with its neutral value (null, 0, false, or the result
// named with it), without a log line.
//
// Everything here runs on the main thread, except where a comment says that a
// mutex guards it.
#include <stdint.h>
#include <qesdk/extension/extension.h>
#include <qesdk/ylib/vmath.h>

namespace qeResource
{
    struct Factory;
    typedef Factory* HFactory;
}

namespace qeScript
{
    struct Context;
    typedef Context* HContext;
}

namespace qeGameObject
{
    // Results of the game-object operations. There is no text form.
    enum Result
    {
        RESULT_OK                     = 0,
        RESULT_OUT_OF_RESOURCES       = -1,
        RESULT_ALREADY_REGISTERED     = -2,
        RESULT_IDENTIFIER_IN_USE      = -3,
        RESULT_IDENTIFIER_ALREADY_SET = -4,
        RESULT_COMPONENT_NOT_FOUND    = -5,
        RESULT_MAX_DEPTH_REACHED      = -6,
        RESULT_INVALID_OPERATION      = -7,
        RESULT_TYPE_NOT_FOUND         = -8,
        RESULT_INVALID_INSTANCE       = -16,
        RESULT_UNKNOWN_ERROR          = -1000,
    };

    struct Register;
    typedef Register* HRegister;
    struct Collection;
    struct Instance;
    struct Prototype;

    typedef uint32_t HCollection;
    typedef uint64_t HInstance;
    // HInstance already carries the slot's version, so every instance
    // operation detects a stale handle: the checked handle is the same type.
    typedef HInstance CheckedInstanceHandle;

    const uint32_t INVALID_INSTANCE_INDEX  = 0xFFFFFFFF;
    const uint32_t MAX_HIERARCHICAL_DEPTH  = 128;         // depths 0..127, one level array each
    const uint32_t MAX_COMPONENT_TYPES     = 255;
    const uint32_t MAX_COLLECTIONS         = 4096;        // collection slots (12 bits of an HInstance)
    const uint32_t MAX_INSTANCES           = 0x100000;    // instances per collection (20 bits of an HInstance)
    const uint32_t DEFAULT_MAX_INSTANCES   = 1024;
    const uint32_t DEFAULT_INPUT_STACK_CAPACITY = 16;

    // One entry of a collection resource's per-type limits: the type's name
    // hash (e.g. of "goc" or "spritec") and its maximum count.
    struct ComponentTypeCount
    {
        uint64_t m_NameHash;
        uint32_t m_MaxCount;
    };

    // ------------------------------------------------------------------ register

    HRegister  NewRegister();                                                     // the one register; null (logged) when one exists
    void       DeleteRegister(HRegister regist);                                  // deletes every collection, then the register
    void       DeleteAllCollections(HRegister regist);                            // deletes every collection, keeps the register
    Result     SetCollectionDefaultCapacity(HRegister regist, uint32_t capacity); // 1..MAX_INSTANCES, else RESULT_INVALID_OPERATION
    uint32_t   GetCollectionDefaultCapacity(HRegister regist);                    // instance capacity the collection loader asks for
    void       SetInputStackDefaultCapacity(HRegister regist, uint32_t capacity); // input-focus stack capacity of new collections
    uint32_t   GetInputStackDefaultCapacity(HRegister regist);
    void       SetContextTable(HRegister regist, qeExtension::ContextTable* table); // the engine's named contexts
    qeExtension::ContextTable* GetContextTable(HRegister regist);
    void       InitializeScriptModule(qeScript::HContext context);                // remembers the script context of the game objects
    bool       PostUpdateRegister(HRegister regist);                              // deletes collections marked for deletion, and retired idle ones; true

    // ------------------------------------------------------------------ collections

    // Creates a collection named `name` (its sockets take the name). The
    // counts are the optional per-type limits of a collection resource (null
    // or count 0: none). 0 on failure (logged, except when all slots are taken).
    HCollection NewCollection(const char* name, qeResource::HFactory factory, HRegister regist, uint32_t max_instances,
                              const ComponentTypeCount* counts, uint32_t count_count);
    void        MarkCollectionForDeletion(HCollection collection);                // deleted by the next PostUpdateRegister
    void        DeleteCollection(HCollection collection);                         // deletes it now (finalizes and deletes its instances)
    HCollection FindCollectionByNameHash(HRegister regist, uint64_t name_hash);   // first in creation order, or 0

    uint64_t             GetCollectionSocket(HCollection collection);             // messages to its components (0 when stale; for a collection a replacement took down, the socket of the one under its name)
    uint64_t             GetCollectionFrameSocket(HCollection collection);        // the "_frame" socket (0 when stale)
    qeResource::HFactory GetCollectionFactory(HCollection collection);
    HRegister            GetCollectionRegister(HCollection collection);
    void*                GetCollectionWorld(HCollection collection, uint32_t type_index);       // the type's world, or null
    void*                GetComponentTypeContext(HCollection collection, uint32_t type_index);  // the type's context, or null
    int32_t              FindComponentTypeIndex(HCollection collection, uint64_t type_name_hash); // -1 when none
    uint32_t             GetCollectionCapacity(HCollection collection);           // instance capacity (0 when stale)

    // Resources created at run time for a collection and released with it.
    void TrackRuntimeResource(HCollection collection, uint64_t path_hash);        // listed once
    void UntrackRuntimeResource(HCollection collection, uint64_t path_hash);      // removed from every collection's list
    bool IsRuntimeResourceTracked(HCollection collection, uint64_t path_hash);    // listed by this collection

    // ------------------------------------------------------------------ instances

    HInstance            CreateInstance(HCollection collection, const char* prototype_path); // null path: no components; 0 on failure
    bool                 IsInstanceAlive(HInstance instance);
    HCollection          GetInstanceCollection(HInstance instance);               // 0 when stale
    qeResource::HFactory GetInstanceFactory(HInstance instance);                  // null when stale
    uint64_t             GetInstanceId(HInstance instance);                       // 0 when stale
    HInstance            FindInstanceById(HCollection collection, uint64_t id);   // 0 when unknown or stale
    uint32_t             GetVersionFromHandle(HInstance instance);                // bits 32..63
    uint32_t             GetInstanceCount(HCollection collection);                // instances alive (0 when stale)

    // Identifiers
    Result   SetIdentifier(HCollection collection, HInstance instance, uint64_t id);      // names an unnamed instance
    Result   SetIdentifier(HCollection collection, HInstance instance, const char* id);   // the same with the hash of the text
    uint64_t GetAbsoluteIdentifier(HInstance instance, const char* id);           // "/..." as a whole, else relative to the instance's path
    uint64_t GenerateUniqueInstanceId();                                          // hash of "/instance<n>", n counting from 0

    // Indices that factories reserve for the instances they create.
    uint32_t AcquireInstanceIndex(HCollection collection);                        // INVALID_INSTANCE_INDEX when stale or exhausted
    void     AssignInstanceIndex(uint32_t index, HInstance instance);             // stored in the instance; given back at deletion
    void     ReleaseInstanceIndex(uint32_t index, HCollection collection);        // gives an unused reserved index back

    // Hierarchy
    Result    SetParent(HInstance child, HInstance parent);                       // parent 0: makes the child a root
    HInstance GetParent(HInstance instance);                                      // 0 for roots and stale handles
    uint32_t  GetDepth(HInstance instance);                                       // 0 for roots and stale handles
    uint32_t  GetChildCount(HInstance instance);                                  // direct children
    bool      IsChildOf(HInstance child, HInstance parent);                       // direct children only

    // Bones (instances standing for the bones of a model)
    void SetBone(HInstance instance, bool bone);                                  // also marks the identifier generated
    bool IsBone(HInstance instance);

    // ------------------------------------------------------------------ transforms
    //
    // Local transforms are relative to the parent. Setters change the local
    // transform only and mark the collection's world transforms dirty; world
    // getters answer with the last recomputation (UpdateCollectionTransforms,
    // which the update passes, message dispatch and init run when needed).
    // The local uniform scale is the smallest scale component, the world
    // uniform scale the largest.

    void                   SetInstancePosition(HInstance instance, const qeVMath::Vector3& position);
    qeVMath::Vector3       GetInstancePosition(HInstance instance);                // (0, 0, 0) when stale
    void                   SetInstanceRotation(HInstance instance, const qeVMath::Quat& rotation); // taken as given
    qeVMath::Quat          GetInstanceRotation(HInstance instance);                // identity when stale
    void                   SetInstanceScale(HInstance instance, float scale);      // all three components
    void                   SetInstanceScaleXY(HInstance instance, float x, float y); // z unchanged
    void                   SetInstanceScale3(HInstance instance, const qeVMath::Vector3& scale);
    qeVMath::Vector3       GetInstanceScale(HInstance instance);                   // (1, 1, 1) when stale
    float                  GetInstanceUniformScale(HInstance instance);            // smallest component (1 when stale)
    qeVMath::Vector3       GetInstanceWorldPosition(HInstance instance);           // column 3 of the world matrix
    qeVMath::Quat          GetInstanceWorldRotation(HInstance instance);           // of the world matrix, scale divided out
    qeVMath::Vector3       GetInstanceWorldScale(HInstance instance);              // lengths of the world matrix's columns 0-2
    float                  GetInstanceWorldUniformScale(HInstance instance);       // largest of those lengths
    const qeVMath::Matrix4* GetInstanceWorldMatrix(HInstance instance);            // the stored matrix; a static identity when stale
    qeVMath::Transform     GetInstanceWorldTransform(HInstance instance);          // the world matrix decomposed
    void                   UpdateCollectionTransforms(HCollection collection);     // recomputes every world matrix now

    // Writes bone transforms (depth first) into the bone instances starting at
    // `first_bone` and its siblings; the first transform is put under
    // `component_transform` when one is given. Answers how many were used.
    uint32_t SetBoneTransforms(HInstance first_bone, const qeVMath::Transform* component_transform,
                               const qeVMath::Transform* transforms, uint32_t count);

    // ------------------------------------------------------------------ script code running

    // A component that calls script code of an instance (its script, a GUI
    // scene's script) brackets the call with these. What a replacement made
    // from inside that code rebuilds or deletes (the instance's record and
    // components, its collection) then outlives the call: it is retired and
    // goes at the next post-update.
    typedef Instance* HRunningScript;
    HRunningScript EnterInstanceScript(HInstance instance);                      // null for a stale handle
    void           LeaveInstanceScript(HRunningScript running);                  // null: nothing

    // ------------------------------------------------------------------ components of an instance

    Result GetComponentIdAt(HInstance instance, uint32_t index, uint64_t* out_id);              // id at a prototype position
    Result GetComponentIndex(HInstance instance, uint64_t component_id, uint16_t* out_index);   // first component with the id
    Result GetComponent(HInstance instance, uint64_t component_id, uint32_t* out_type_index,
                        void** out_component, void** out_world);                               // out_world may be null
}
