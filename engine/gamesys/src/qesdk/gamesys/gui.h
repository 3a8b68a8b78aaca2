#pragma once
// The GUI component ("guic"): each component owns one GUI scene built from
// its "guic" resource, runs the scene's script, feeds it messages and input
// and hands its draws to the render context. Code linked into the
// executable can add node kinds of its own (custom node types, looked up by
// the 32-bit hash of their name) and properties of its own to GUI components.
#include <stdint.h>

#include <qesdk/extension/extension.h>
#include <qesdk/gameobject/component.h>
#include <qesdk/gui/gui.h>

namespace qeConfigFile { struct Config; typedef Config* HConfig; }
namespace qeRender     { struct RenderContext; typedef RenderContext* HRenderContext; }
namespace qeGuiYDF     { struct NodeDesc; }

namespace qeGameSystem
{
    // Links the "guic" component type's descriptor (once).
    void RegisterGuiComponentType();

    // The type's create and destroy functions.
    qeGameObject::Result CompGuiNewContext(const qeGameObject::ComponentTypeCreateContext* context, qeGameObject::ComponentType* type);
    qeGameObject::Result CompGuiDeleteContext(const qeGameObject::ComponentTypeCreateContext* context, qeGameObject::ComponentType* type);

    // ------------------------------------------------------------------
    // Custom node types

    struct GuiNodeType;
    struct GuiNodeTypeCreateParams;

    // Handed to every per-node callback.
    struct GuiCustomNodeContext
    {
        void*         m_NodeData;      // what the create or clone callback answered
        void*         m_TypeContext;
        qeGui::HScene m_Scene;
        qeGui::HNode  m_Node;
        uint32_t      m_Type;          // the custom type
    };
    struct GuiNodeTypeCallContext
    {
    };

    typedef int32_t (*GuiNodeTypeCreateFunction)(const GuiNodeTypeCreateParams* params, GuiNodeType* type);
    typedef int32_t (*GuiNodeTypeDestroyFunction)(const GuiNodeTypeCreateParams* params, GuiNodeType* type);

    // Static storage of the registering code.
    struct GuiNodeTypeDescriptor
    {
        GuiNodeTypeDescriptor*     m_Next;
        GuiNodeTypeCreateFunction  m_CreateTypeFunction;
        GuiNodeTypeDestroyFunction m_DestroyTypeFunction;
        GuiNodeType*               m_NodeType;     // made by the last initialisation pass
        const char*                m_Name;
        uint32_t                   m_NameHash;
    };

    typedef void* (*GuiCreateNodeFunction)(const GuiNodeTypeCallContext* call, void* type_context, qeGui::HScene scene,
                                           qeGui::HNode node, uint32_t custom_type);
    typedef void  (*GuiDestroyNodeFunction)(const GuiNodeTypeCallContext* call, const GuiCustomNodeContext* node);
    typedef void* (*GuiCloneNodeFunction)(const GuiNodeTypeCallContext* call, const GuiCustomNodeContext* node);
    typedef void  (*GuiUpdateNodeFunction)(const GuiCustomNodeContext* node, float dt);
    // A custom node's vertices: `streams` points at `stream_count`
    // qeGraphics::VertexAttribute records (position 3, texcoord0 2, color 4,
    // page_index 1 floats) and `out_bytes` at an empty qeArray<uint8_t> to
    // fill with triangles of `vertex_size`-byte vertices. Positions are in
    // the node's unit square (0..1 spans its size); the node's transform and
    // colour are applied afterwards.
    typedef void  (*GuiGetVerticesFunction)(const GuiCustomNodeContext* node, uint32_t stream_count, const void* streams,
                                            uint32_t vertex_size, void* out_bytes);
    typedef void  (*GuiNodeDescFunction)(const GuiNodeTypeCallContext* call, const GuiCustomNodeContext* node,
                                         const qeGuiYDF::NodeDesc* description);

    // Registration before start-up; always 0. Descriptors registered A, B
    // are initialised B, A.
    int32_t RegisterGuiNodeTypeDescriptor(GuiNodeTypeDescriptor* descriptor, const char* name,
                                          GuiNodeTypeCreateFunction create_fn, GuiNodeTypeDestroyFunction destroy_fn);

    // What a create-type function reads.
    qeConfigFile::HConfig    GetGuiNodeTypeConfig(const GuiNodeTypeCreateParams* params);
    qeResource::HFactory     GetGuiNodeTypeFactory(const GuiNodeTypeCreateParams* params);
    qeScript::HContext       GetGuiNodeTypeScriptContext(const GuiNodeTypeCreateParams* params);
    qeExtension::ContextTable* GetGuiNodeTypeContextTable(const GuiNodeTypeCreateParams* params);

    // What a create-type function sets on its record.
    void  SetGuiNodeTypeContext(GuiNodeType* type, void* context);
    void* GetGuiNodeTypeContext(GuiNodeType* type);
    void  SetGuiNodeTypeCreateCallback(GuiNodeType* type, GuiCreateNodeFunction fn);
    void  SetGuiNodeTypeDestroyCallback(GuiNodeType* type, GuiDestroyNodeFunction fn);
    void  SetGuiNodeTypeCloneCallback(GuiNodeType* type, GuiCloneNodeFunction fn);
    void  SetGuiNodeTypeUpdateCallback(GuiNodeType* type, GuiUpdateNodeFunction fn);
    void  SetGuiNodeTypeVerticesCallback(GuiNodeType* type, GuiGetVerticesFunction fn);
    void  SetGuiNodeTypeNodeDescCallback(GuiNodeType* type, GuiNodeDescFunction fn);

    // ------------------------------------------------------------------
    // Property handlers for names the component does not handle itself

    typedef qeGameObject::PropertyResult (*GuiGetPropertyHandler)(qeGui::HScene scene, const qeGameObject::GetPropertyParams& params,
                                                                  qeGameObject::PropertyValue& out_value);
    typedef qeGameObject::PropertyResult (*GuiSetPropertyHandler)(qeGui::HScene scene, const qeGameObject::SetPropertyParams& params);

    int32_t RegisterGuiSetPropertyHandler(uint64_t name_hash, GuiSetPropertyHandler handler);   // 0
    int32_t RegisterGuiGetPropertyHandler(uint64_t name_hash, GuiGetPropertyHandler handler);   // 0
    int32_t UnregisterGuiSetPropertyHandler(uint64_t name_hash);   // 0, or -2 when absent
    int32_t UnregisterGuiGetPropertyHandler(uint64_t name_hash);   // 0, or -7 when absent
}
