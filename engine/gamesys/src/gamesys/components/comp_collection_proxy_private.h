#pragma once
// The records behind the collection proxy's opaque types, shared by the
// component, its resource and its Lua module.
#include <qesdk/gamesys/collection_proxy.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ylib/array.h>

namespace qeGameSystem
{
    // Bits of CollectionProxyComponent::m_IndexAndState above the 16-bit component index.
    const uint32_t PROXY_COMPONENT_INDEX_MASK  = 0xFFFF;
    const uint32_t PROXY_INITIALIZED           = 1u << 16;
    const uint32_t PROXY_ENABLED               = 1u << 17;
    const uint32_t PROXY_ENABLE_REQUESTED      = 1u << 18;
    const uint32_t PROXY_UNLOAD_NOTIFY_PENDING = 1u << 19;
    const uint32_t PROXY_ADDED_TO_UPDATE       = 1u << 20;
    const uint32_t PROXY_LOADING               = 1u << 21;
    const uint32_t PROXY_IN_USE                = 1u << 22;   // the slot holds a component
    const uint32_t PROXY_FINALIZED_WITH_OWNER  = 1u << 23;   // its collection was finalized by the owner's final: the owner's next init initializes it again

    struct CollectionProxyComponent
    {
        qeMessage::URL           m_UnloadNotifyURL;
        CollectionProxyResource* m_Resource;
        void*                    m_CollectionResource;   // the loaded "collectionc" resource, or null
        qeGameObject::HInstance  m_Owner;
        uint32_t                 m_TimeStepMode;
        float                    m_TimeStepFactor;
        float                    m_AccumulatedTime;
        uint32_t                 m_IndexAndState;
        qeResource::HPreloader   m_Preloader;
        qeMessage::URL           m_LoadSender;
        qeMessage::URL           m_LoadReceiver;
        uint32_t                 m_FunctionRef;          // context reference + 2; 0: none
        CollectionProxyCallback  m_NativeCallback;
        void*                    m_NativeUserData;
        char*                    m_PathOverride;         // owned; replaces the description's collection
        CollectionProxyContext*  m_Context;
        CollectionProxyWorld*    m_World;
    };

    struct CollectionProxyWorld
    {
        CollectionProxyContext*        m_Context;
        CollectionProxyComponent*      m_Components;   // m_Capacity records
        uint32_t                       m_Capacity;
        qeArray<uint32_t>              m_FreeSlots;    // free slot indices (a stack)
    };
}
