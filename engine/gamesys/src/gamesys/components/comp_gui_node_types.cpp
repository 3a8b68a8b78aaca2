// Custom GUI node types (descriptors linked before start-up, turned into
// records with callbacks when the GUI component type is made) and the
// process-wide tables of property handlers for names the component does not
// handle itself.
#include <stdlib.h>
#include <string.h>

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "comp_gui_private.h"

namespace qeGameSystem
{
    // Maps custom node type hashes to callback records, and property name hashes to handlers.
    // Descriptors sit in a process-wide linked list; CreateGuiNodeTypes gives each one a zeroed
    // record, lets its create function fill that in through the setters, and enters it in the
    // context's table. The CompGui...CustomNode functions then go from component to world to
    // context, find the record and forward to its callback, treating a missing one as nothing to
    // do. The property handler tables are separate from this and shared by the whole process.
    struct GuiNodeType
    {
        GuiNodeTypeDescriptor* m_Descriptor;
        void*                  m_Context;
        GuiCreateNodeFunction  m_Create;
        GuiDestroyNodeFunction m_Destroy;
        GuiCloneNodeFunction   m_Clone;
        GuiUpdateNodeFunction  m_Update;
        GuiGetVerticesFunction m_GetVertices;
        GuiNodeDescFunction    m_NodeDesc;
    };

    // Head of a list threaded through the descriptors themselves. Nothing here unlinks them, so
    // each has to stay alive as long as the list is used.
    static GuiNodeTypeDescriptor* g_NodeTypeDescriptors = 0;
    // One flag for the process, not one per context: while it is set, CreateGuiNodeTypes returns
    // at once without touching the context it is given.
    static bool g_NodeTypesCreated = false;
    // Set at the first failed lookup and not cleared afterwards, so a missing type used by many
    // nodes is logged once instead of on each call.
    static bool g_NodeTypeLookupFailed = false;

    // Pushes the descriptor at the head, so registering A and then B makes later walks visit B
    // first. The name pointer is kept, not copied, and must outlive the descriptor's use. A
    // descriptor may be linked only once, since linking it again overwrites its m_Next.
    int32_t RegisterGuiNodeTypeDescriptor(GuiNodeTypeDescriptor* descriptor, const char* name,
                                          GuiNodeTypeCreateFunction create_fn, GuiNodeTypeDestroyFunction destroy_fn)
    {
        qeLogDebug("Registered comp_gui node type descriptor %s", name);
        descriptor->m_Name = name;
        descriptor->m_NameHash = qeHashString32(name);
        descriptor->m_CreateTypeFunction = create_fn;
        descriptor->m_DestroyTypeFunction = destroy_fn;
        descriptor->m_NodeType = 0;
        descriptor->m_Next = g_NodeTypeDescriptors;
        g_NodeTypeDescriptors = descriptor;
        return 0;
    }

    qeConfigFile::HConfig      GetGuiNodeTypeConfig(const GuiNodeTypeCreateParams* params)        { return params->m_Config; }
    qeResource::HFactory       GetGuiNodeTypeFactory(const GuiNodeTypeCreateParams* params)       { return params->m_Factory; }
    qeScript::HContext         GetGuiNodeTypeScriptContext(const GuiNodeTypeCreateParams* params) { return params->m_ScriptContext; }
    qeExtension::ContextTable* GetGuiNodeTypeContextTable(const GuiNodeTypeCreateParams* params)  { return params->m_ContextTable; }

    void  SetGuiNodeTypeContext(GuiNodeType* type, void* context)                 { type->m_Context = context; }
    void* GetGuiNodeTypeContext(GuiNodeType* type)                                { return type->m_Context; }
    void  SetGuiNodeTypeCreateCallback(GuiNodeType* type, GuiCreateNodeFunction fn)   { type->m_Create = fn; }
    void  SetGuiNodeTypeDestroyCallback(GuiNodeType* type, GuiDestroyNodeFunction fn) { type->m_Destroy = fn; }
    void  SetGuiNodeTypeCloneCallback(GuiNodeType* type, GuiCloneNodeFunction fn)     { type->m_Clone = fn; }
    void  SetGuiNodeTypeUpdateCallback(GuiNodeType* type, GuiUpdateNodeFunction fn)   { type->m_Update = fn; }
    void  SetGuiNodeTypeVerticesCallback(GuiNodeType* type, GuiGetVerticesFunction fn) { type->m_GetVertices = fn; }
    void  SetGuiNodeTypeNodeDescCallback(GuiNodeType* type, GuiNodeDescFunction fn)   { type->m_NodeDesc = fn; }

    // Returns 0 on success or when the types already exist, otherwise the first failing create
    // function's result. After a failure the flag stays clear, so a later call starts again from
    // the whole list.
    int32_t CreateGuiNodeTypes(const GuiNodeTypeCreateParams* params, GuiComponentContext* context)
    {
        if (g_NodeTypesCreated)
            return 0;
        for (GuiNodeTypeDescriptor* descriptor = g_NodeTypeDescriptors; descriptor; descriptor = descriptor->m_Next)
        {
            GuiNodeType* type = (GuiNodeType*)calloc(1, sizeof(GuiNodeType));
            type->m_Descriptor = descriptor;
            // Stored before the create function runs, so that the clean-up below also finds the
            // record of the type that failed.
            descriptor->m_NodeType = type;
            int32_t result = descriptor->m_CreateTypeFunction(params, type);
            if (result != 0)
            {
                qeLogError("Failed to register custom gui node type: %s", descriptor->m_Name);
                // Records of this pass are freed with the type's destruction,
                // which finds the flag clear: free them here instead.
                for (GuiNodeTypeDescriptor* d = g_NodeTypeDescriptors; d; d = d->m_Next)
                {
                    free(d->m_NodeType);
                    d->m_NodeType = 0;
                    // Descriptors after the failed one got no record in this pass. With a list of
                    // C, B, A and a failure at B, the records of C and B are freed and the loop
                    // stops before A.
                    if (d == descriptor)
                        break;
                }
                // Entries made earlier in this pass point at records that were just freed.
                context->m_CustomNodeTypes.Clear();
                return result;
            }
            qeHashTable<uint32_t, GuiNodeType*>& table = context->m_CustomNodeTypes;
            // Grows only for a new key; a hash that is already in the table needs no further room.
            if (!table.Get(descriptor->m_NameHash) && table.Full())
            {
                uint32_t capacity = table.Capacity() + 4;
                // Integer division, with at least one bucket: capacity 4 gives 1 bucket, capacity
                // 8 gives 2.
                uint32_t buckets = capacity / 3 > 1 ? capacity / 3 : 1;
                table.SetCapacity(buckets, capacity);
            }
            table.Put(descriptor->m_NameHash, type);
        }
        g_NodeTypesCreated = true;
        return 0;
    }

    // Needs the context whose table was filled by CreateGuiNodeTypes. A destroy function that
    // fails is only logged: its record is freed all the same, and the result is still 0.
    int32_t DestroyGuiNodeTypes(const GuiNodeTypeCreateParams* params, GuiComponentContext* context)
    {
        if (!g_NodeTypesCreated)
            return 0;
        for (GuiNodeTypeDescriptor* descriptor = g_NodeTypeDescriptors; descriptor; descriptor = descriptor->m_Next)
        {
            // The destroy function is optional and runs while the record still exists, so it can
            // fetch the type's context from it and release it.
            if (descriptor->m_DestroyTypeFunction && descriptor->m_DestroyTypeFunction(params, descriptor->m_NodeType) != 0)
                qeLogError("Failed to unregister custom gui node type: %s", descriptor->m_Name);
            free(descriptor->m_NodeType);
            descriptor->m_NodeType = 0;
        }
        context->m_CustomNodeTypes.Clear();
        // The descriptors stay linked, so the types can be created again later from the same list.
        g_NodeTypesCreated = false;
        return 0;
    }

    // Returns null for an unknown type, which callers have to check.
    GuiNodeType* FindGuiNodeType(GuiComponentContext* context, uint32_t custom_type)
    {
        // The table has no capacity until a first type is entered, so Get is skipped in that case.
        GuiNodeType** found = context->m_CustomNodeTypes.Capacity() ? context->m_CustomNodeTypes.Get(custom_type) : 0;
        if (found)
            return *found;
        if (!g_NodeTypeLookupFailed)
        {
            g_NodeTypeLookupFailed = true;
            qeLogError("Couldn't find gui node type: %u", custom_type);
        }
        return 0;
    }

    // The component must already have its world, and the world its context, since both are
    // followed without a check.
    static GuiNodeType* TypeOf(void* component, uint32_t custom_type)
    {
        return FindGuiNodeType(((GuiComponent*)component)->m_World->m_Context, custom_type);
    }

    // Takes a record that is already looked up and not null. The node's custom data and type hash
    // are read from the scene here because the caller does not pass them.
    void CallGuiNodeTypeNodeDesc(GuiNodeType* type, qeGui::HScene scene, qeGui::HNode node, const qeGuiYDF::NodeDesc* description)
    {
        if (!type->m_NodeDesc)
            return;
        // Both contexts live on the stack, so a callback must not keep pointers to them after it
        // returns.
        GuiNodeTypeCallContext call;
        GuiCustomNodeContext context = {qeGui::GetNodeCustomData(scene, node), type->m_Context, scene, node,
                                        qeGui::GetNodeCustomType(scene, node)};
        type->m_NodeDesc(&call, &context, description);
    }

    void CallGuiNodeTypeVertices(GuiNodeType* type, qeGui::HScene scene, qeGui::HNode node, qeArray<uint8_t>* out_bytes)
    {
        if (!type->m_GetVertices)
            return;
        GuiCustomNodeContext context = {qeGui::GetNodeCustomData(scene, node), type->m_Context, scene, node,
                                        qeGui::GetNodeCustomType(scene, node)};
        // The type is told the attribute count, the attributes and the stride, so the bytes it
        // writes can match the GuiVertex layout.
        const qeGraphics::VertexAttributeInfos& layout = GetGuiVertexAttributeInfos();
        type->m_GetVertices(&context, layout.m_NumInfos, layout.m_Infos, layout.m_VertexStride, out_bytes);
    }

    // The returned pointer is the type's own data for the node. Null stands for an unknown type,
    // for one without a create callback, or for whatever null means to the callback itself.
    void* CompGuiCreateCustomNode(void* component, qeGui::HScene scene, qeGui::HNode node, uint32_t custom_type)
    {
        GuiNodeType* type = TypeOf(component, custom_type);
        if (!type || !type->m_Create)
            return 0;
        GuiNodeTypeCallContext call;
        return type->m_Create(&call, type->m_Context, scene, node, custom_type);
    }

    // Returns what the clone callback makes from the data passed in. A type without that callback
    // gives null; the data is not shared as a fallback.
    void* CompGuiCloneCustomNode(void* component, qeGui::HScene scene, qeGui::HNode node, uint32_t custom_type, void* data)
    {
        GuiNodeType* type = TypeOf(component, custom_type);
        if (!type || !type->m_Clone)
            return 0;
        GuiNodeTypeCallContext call;
        GuiCustomNodeContext context = {data, type->m_Context, scene, node, custom_type};
        return type->m_Clone(&call, &context);
    }

    // Only forwards to the type: the data is not freed here, so releasing it is up to the destroy
    // callback.
    void CompGuiDestroyCustomNode(void* component, qeGui::HScene scene, qeGui::HNode node, uint32_t custom_type, void* data)
    {
        GuiNodeType* type = TypeOf(component, custom_type);
        if (!type || !type->m_Destroy)
            return;
        GuiNodeTypeCallContext call;
        GuiCustomNodeContext context = {data, type->m_Context, scene, node, custom_type};
        type->m_Destroy(&call, &context);
    }

    void CompGuiUpdateCustomNode(void* component, qeGui::HScene scene, qeGui::HNode node, uint32_t custom_type, void* data, float dt)
    {
        GuiNodeType* type = TypeOf(component, custom_type);
        if (!type || !type->m_Update)
            return;
        GuiCustomNodeContext context = {data, type->m_Context, scene, node, custom_type};
        type->m_Update(&context, dt);
    }

    // ------------------------------------------------------------------ property handlers

    static qeHashTable<uint64_t, GuiSetPropertyHandler> g_SetHandlers;
    // Kept apart from the set handlers, so a name may have a handler for reading, for writing or
    // for both.
    static qeHashTable<uint64_t, GuiGetPropertyHandler> g_GetHandlers;

    // Adds a handler under the hash, making room first when needed. Works on a table that was
    // never sized, so registration may come before PrepareGuiPropertyHandlers.
    template <typename T>
    static void Register(qeHashTable<uint64_t, T>& table, uint64_t name_hash, T handler)
    {
        // The capacity test comes first so that Get is not called on an unsized table. A full
        // table grows only when the name is new.
        if (table.Capacity() == 0 || (table.Full() && !table.Get(name_hash)))
        {
            uint32_t capacity = table.Capacity() + 8;
            // About two buckets for every three entries: growing from 0 to 8 entries gives 5
            // buckets, from 8 to 16 gives 10.
            uint32_t buckets = 2 * capacity / 3 > 1 ? 2 * capacity / 3 : 1;
            table.SetCapacity(buckets, capacity);
        }
        table.Put(name_hash, handler);
    }

    // Returns 0 after removing the entry, or the caller's absent code when there is none, which
    // includes a table that was never sized.
    template <typename T>
    static int32_t Unregister(qeHashTable<uint64_t, T>& table, uint64_t name_hash, int32_t absent)
    {
        if (table.Capacity() == 0 || !table.Get(name_hash))
            return absent;
        table.Erase(name_hash);
        return 0;
    }

    int32_t RegisterGuiSetPropertyHandler(uint64_t name_hash, GuiSetPropertyHandler handler)
    {
        Register(g_SetHandlers, name_hash, handler);
        return 0;
    }

    int32_t RegisterGuiGetPropertyHandler(uint64_t name_hash, GuiGetPropertyHandler handler)
    {
        Register(g_GetHandlers, name_hash, handler);
        return 0;
    }

    // The two tables report a missing handler with different codes, so a caller has to compare
    // with the one for its own table.
    int32_t UnregisterGuiSetPropertyHandler(uint64_t name_hash) { return Unregister(g_SetHandlers, name_hash, -2); }
    int32_t UnregisterGuiGetPropertyHandler(uint64_t name_hash) { return Unregister(g_GetHandlers, name_hash, -7); }

    // Null means that no handler is registered for the name; a lookup before any registration is
    // allowed and gives null too.
    GuiGetPropertyHandler FindGuiGetPropertyHandler(uint64_t name_hash)
    {
        GuiGetPropertyHandler* found = g_GetHandlers.Capacity() ? g_GetHandlers.Get(name_hash) : 0;
        return found ? *found : 0;
    }

    GuiSetPropertyHandler FindGuiSetPropertyHandler(uint64_t name_hash)
    {
        GuiSetPropertyHandler* found = g_SetHandlers.Capacity() ? g_SetHandlers.Get(name_hash) : 0;
        return found ? *found : 0;
    }

    void PrepareGuiPropertyHandlers()
    {
        // Handlers registered before the type was made stay.
        if (g_SetHandlers.Capacity() == 0)
            g_SetHandlers.SetCapacity(4, 8);
        if (g_GetHandlers.Capacity() == 0)
            g_GetHandlers.SetCapacity(4, 8);
    }

    // Empties both tables whoever filled them, so handlers registered before the type was made
    // also have to be registered again.
    void ClearGuiPropertyHandlers()
    {
        g_SetHandlers.Clear();
        g_GetHandlers.Clear();
    }

    uint32_t GetGuiSetPropertyHandlerCapacity()
    {
        return g_SetHandlers.Capacity();
    }
}
