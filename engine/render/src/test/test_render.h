/*
 * Runs the render code against a device made of plain memory. FillFakeTable overwrites entries of
 * a device table with the Fake functions, InstallFakeDevice registers an adapter with that table
 * and installs it, and RenderTest does so before it creates a render context for a test. The fakes
 * keep their state in the one object returned by Device(). Buffer handles are pointers to heap
 * objects on its lists, so a test can cast a handle back and read the bytes. TearDown deletes the
 * context first and then expects both lists to be empty, so a test has to delete the buffers it
 * makes.
 */
#pragma once
// Shared fixture of the render tests: a fake graphics device whose uniform
// buffers are byte vectors and whose constant uploads are recorded, so the
// render context can be driven without a GPU.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render.h>
#include <qesdk/render/render_constants.h>
#include <qetest/log_capture.h>

#include "graphics/graphics_private.h"
#include "graphics/graphics_vertices_private.h"
#include "render/render_private.h"

namespace qeRenderTest
{
    using namespace qeGraphics;

    struct FakeUniformBuffer
    {
        uint32_t             m_LayoutHash;
        std::vector<uint8_t> m_Bytes;
        // Set and binding are -1 while the buffer is not enabled; FakeEnableUniformBuffer stores
        // real values and FakeDisableUniformBuffer puts -1 back.
        int32_t              m_Set;
        int32_t              m_Binding;
        uint32_t             m_Uploads;
    };

    struct ConstantUpload
    {
        bool                  m_Matrix;      // SetConstantM4
        // Counts vectors or matrices, not floats: m_Values holds 4 floats per vector or 16 per
        // matrix, so a matrix upload with a count of 2 has 32 values.
        int32_t               m_Count;
        HUniformLocation      m_Location;
        std::vector<float>    m_Values;
    };

    // A vertex or index buffer: its bytes and how they were written.
    struct FakeBuffer
    {
        bool                 m_Index;
        std::vector<uint8_t> m_Bytes;
        uint32_t             m_Usage;
        // Creation is not counted, even when it is given data, so both counters start at 0 and
        // show later writes only.
        uint32_t             m_DataCalls;
        uint32_t             m_SubDataCalls;
    };

    struct FakeDevice
    {
        std::vector<FakeBuffer*>        m_Buffers;
        std::vector<FakeUniformBuffer*> m_UniformBuffers;
        std::vector<ConstantUpload>     m_Uploads;
        uint32_t                        m_Invalidations = 0;
        uint32_t                        m_Disables = 0;
        bool                            m_RefuseUniformBuffers = false;
    };

    // The static lives in an inline function, so the test files that include this header share one
    // device, and its state outlasts a single test.
    inline FakeDevice& Device()
    {
        static FakeDevice device;
        return device;
    }

    inline HUniformBuffer FakeNewUniformBuffer(HContext, uint32_t layout_hash, uint32_t size)
    {
        if (Device().m_RefuseUniformBuffers)
            return 0;
        FakeUniformBuffer* b = new FakeUniformBuffer;
        b->m_LayoutHash = layout_hash;
        b->m_Bytes.assign(size, 0);
        b->m_Set = b->m_Binding = -1;
        b->m_Uploads = 0;
        Device().m_UniformBuffers.push_back(b);
        return (HUniformBuffer) b;
    }
    inline void FakeDeleteUniformBuffer(HContext, HUniformBuffer buffer)
    {
        // Looks the handle up by address before freeing it. A handle that is not on the list, such
        // as one deleted twice, fails the test instead of reaching delete.
        std::vector<FakeUniformBuffer*>& v = Device().m_UniformBuffers;
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == (FakeUniformBuffer*) buffer)
            {
                delete v[i];
                v.erase(v.begin() + i);
                return;
            }
        ADD_FAILURE() << "deleting an unknown uniform buffer";
    }
    inline void FakeSetUniformBuffer(HContext, HUniformBuffer buffer, uint32_t offset, uint32_t size, const void* data)
    {
        FakeUniformBuffer* b = (FakeUniformBuffer*) buffer;
        // ASSERT_LE returns from the function when it fails, so the copy below is skipped: offset
        // 12 with size 8 ends at 20 and is refused by a 16-byte buffer.
        ASSERT_LE(offset + size, b->m_Bytes.size());
        memcpy(b->m_Bytes.data() + offset, data, size);
        b->m_Uploads++;
    }
    inline void FakeEnableUniformBuffer(HContext, HUniformBuffer buffer, uint32_t binding, uint32_t set)
    {
        FakeUniformBuffer* b = (FakeUniformBuffer*) buffer;
        b->m_Set = (int32_t) set;
        b->m_Binding = (int32_t) binding;
    }
    inline void FakeDisableUniformBuffer(HContext, HUniformBuffer buffer)
    {
        FakeUniformBuffer* b = (FakeUniformBuffer*) buffer;
        b->m_Set = b->m_Binding = -1;
        Device().m_Disables++;
    }
    inline void FakeSetConstantV4(HContext, const qeVMath::Vector4* data, int32_t count, HUniformLocation location)
    {
        ConstantUpload u;
        u.m_Matrix = false;
        u.m_Count = count;
        u.m_Location = location;
        u.m_Values.assign((const float*) data, (const float*) data + 4 * count);
        Device().m_Uploads.push_back(u);
    }
    inline void FakeSetConstantM4(HContext, const qeVMath::Matrix4* data, int32_t count, HUniformLocation location)
    {
        ConstantUpload u;
        u.m_Matrix = true;
        u.m_Count = count;
        u.m_Location = location;
        u.m_Values.assign((const float*) data, (const float*) data + 16 * count);
        Device().m_Uploads.push_back(u);
    }
    inline void FakeInvalidateGraphicsHandles(HContext)
    {
        Device().m_Invalidations++;
    }

    inline FakeBuffer* FakeNewBuffer(bool index, uint32_t size, const void* data, BufferUsage usage)
    {
        FakeBuffer* b = new FakeBuffer;
        b->m_Index = index;
        // Starts zeroed, so a buffer made with null data has its full size and reads as 0 until it
        // is written.
        b->m_Bytes.assign(size, 0);
        if (data && size)
            memcpy(b->m_Bytes.data(), data, size);
        b->m_Usage = usage;
        b->m_DataCalls = b->m_SubDataCalls = 0;
        Device().m_Buffers.push_back(b);
        return b;
    }
    inline void FakeDeleteBuffer(void* buffer)
    {
        std::vector<FakeBuffer*>& v = Device().m_Buffers;
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == (FakeBuffer*) buffer)
            {
                delete v[i];
                v.erase(v.begin() + i);
                return;
            }
        ADD_FAILURE() << "deleting an unknown buffer";
    }
    inline void FakeSetBufferData(void* buffer, uint32_t size, const void* data, BufferUsage usage)
    {
        FakeBuffer* b = (FakeBuffer*) buffer;
        // Replaces the whole store: the buffer takes the new size even with null data, and old
        // bytes do not survive. FakeSetBufferSubData, by contrast, writes inside the existing
        // size.
        b->m_Bytes.assign(size, 0);
        if (data && size)
            memcpy(b->m_Bytes.data(), data, size);
        b->m_Usage = usage;
        b->m_DataCalls++;
    }
    inline void FakeSetBufferSubData(void* buffer, uint32_t offset, uint32_t size, const void* data)
    {
        FakeBuffer* b = (FakeBuffer*) buffer;
        ASSERT_LE(offset + size, b->m_Bytes.size());
        memcpy(b->m_Bytes.data() + offset, data, size);
        b->m_SubDataCalls++;
    }
    // Vertex and index buffers share one list and one set of helpers; the first argument, kept in
    // m_Index, is what tells them apart.
    inline HVertexBuffer FakeNewVertexBuffer(HContext, uint32_t size, const void* data, BufferUsage usage) { return (HVertexBuffer) FakeNewBuffer(false, size, data, usage); }
    inline HIndexBuffer FakeNewIndexBuffer(HContext, uint32_t size, const void* data, BufferUsage usage) { return (HIndexBuffer) FakeNewBuffer(true, size, data, usage); }
    inline void FakeDeleteVertexBuffer(HVertexBuffer buffer) { FakeDeleteBuffer(buffer); }
    inline void FakeDeleteIndexBuffer(HIndexBuffer buffer) { FakeDeleteBuffer(buffer); }
    inline void FakeSetVertexBufferData(HVertexBuffer buffer, uint32_t size, const void* data, BufferUsage usage) { FakeSetBufferData(buffer, size, data, usage); }
    inline void FakeSetIndexBufferData(HIndexBuffer buffer, uint32_t size, const void* data, BufferUsage usage) { FakeSetBufferData(buffer, size, data, usage); }
    inline void FakeSetVertexBufferSubData(HVertexBuffer buffer, uint32_t offset, uint32_t size, const void* data) { FakeSetBufferSubData(buffer, offset, size, data); }
    inline void FakeSetIndexBufferSubData(HIndexBuffer buffer, uint32_t offset, uint32_t size, const void* data) { FakeSetBufferSubData(buffer, offset, size, data); }
    // Freed by qeGraphics::DeleteVertexDeclaration like a real one.
    inline HVertexDeclaration FakeNewVertexDeclaration(HContext, HVertexStreamDeclaration)
    {
        // Zeroed memory whatever stream declaration is passed. It is not put on a Device() list,
        // so the leak checks in TearDown do not cover it.
        return (HVertexDeclaration) calloc(1, sizeof(VertexDeclaration));
    }

    inline bool FakeSupported() { return true; }
    inline HContext FakeGetContext() { return (HContext) 0; }
    // Takes the table by value and overwrites the entries named here; the others keep what the
    // caller passed in. A test can therefore call this first and put its own functions on top.
    inline DeviceTable FillFakeTable(DeviceTable table)
    {
        table.m_NewUniformBuffer = FakeNewUniformBuffer;
        table.m_DeleteUniformBuffer = FakeDeleteUniformBuffer;
        table.m_SetUniformBuffer = FakeSetUniformBuffer;
        table.m_EnableUniformBuffer = FakeEnableUniformBuffer;
        table.m_DisableUniformBuffer = FakeDisableUniformBuffer;
        table.m_SetConstantV4 = FakeSetConstantV4;
        table.m_SetConstantM4 = FakeSetConstantM4;
        table.m_InvalidateGraphicsHandles = FakeInvalidateGraphicsHandles;
        table.m_NewVertexBuffer = FakeNewVertexBuffer;
        table.m_DeleteVertexBuffer = FakeDeleteVertexBuffer;
        table.m_SetVertexBufferData = FakeSetVertexBufferData;
        table.m_SetVertexBufferSubData = FakeSetVertexBufferSubData;
        table.m_NewIndexBuffer = FakeNewIndexBuffer;
        table.m_DeleteIndexBuffer = FakeDeleteIndexBuffer;
        table.m_SetIndexBufferData = FakeSetIndexBufferData;
        table.m_SetIndexBufferSubData = FakeSetIndexBufferSubData;
        table.m_NewVertexDeclaration = FakeNewVertexDeclaration;
        return table;
    }

    // The fake device with no window: cameras read zero window sizes (taken
    // as 1) and scale 1.
    inline qePlatform::HWindow FakeNoWindow(HContext) { return 0; }
    inline DeviceTable FillWindowlessFakeTable(DeviceTable table)
    {
        table = FillFakeTable(table);
        table.m_GetWindow = FakeNoWindow;
        return table;
    }

    // Installs the fake device under an adapter family of choice.
    // Installs the fake device as the adapter of `family`, its table filled
    // by `fill` (FillFakeTable or a test's own on top of it).
    inline void InstallFakeDevice(AdapterFamily family, FillDeviceTableFn fill = FillFakeTable)
    {
        // Static because the registry is handed an address that has to stay valid after this
        // returns. The array is indexed with the numeric family below, so its order has to match
        // the values of AdapterFamily.
        static GraphicsAdapter adapters[9] = {
            GraphicsAdapter(ADAPTER_FAMILY_NONE), GraphicsAdapter(ADAPTER_FAMILY_NULL), GraphicsAdapter(ADAPTER_FAMILY_OPENGL),
            GraphicsAdapter(ADAPTER_FAMILY_OPENGLES), GraphicsAdapter(ADAPTER_FAMILY_VULKAN), GraphicsAdapter(ADAPTER_FAMILY_VENDOR),
            GraphicsAdapter(ADAPTER_FAMILY_WEBGPU), GraphicsAdapter(ADAPTER_FAMILY_DIRECTX), GraphicsAdapter(ADAPTER_FAMILY_METAL),
        };
        // Clears earlier registrations first, as a previous test may have added an adapter of the
        // same family with another fill function.
        ResetAdapterRegistryForTesting();
        AddAdapter(&adapters[(int) family], FakeSupported, fill, FakeGetContext, 1);
        ASSERT_TRUE(InstallAdapter(family));
        ASSERT_EQ(family, GetInstalledAdapterFamily());
    }

    // A render context over the fake device (no script context).
    class RenderTest : public ::testing::Test
    {
    protected:
        // SetUp reads these two hooks, so a derived fixture changes the back end or the draw call
        // limit by overriding them.
        virtual AdapterFamily Family() { return ADAPTER_FAMILY_OPENGL; }
        virtual uint32_t MaxDrawCalls() { return 1024; }

        void SetUp() override
        {
            // The device outlives a test, so records and counters are reset here. The two buffer
            // lists are not, since TearDown has already required them to be empty.
            Device().m_Uploads.clear();
            Device().m_Invalidations = 0;
            Device().m_Disables = 0;
            Device().m_RefuseUniformBuffers = false;
            // Has to come before NewRenderContext, which already creates buffers through the
            // installed table.
            InstallFakeDevice(Family());
            qeRender::RenderContextParams params;
            params.m_MaxDrawCalls = MaxDrawCalls();
            params.m_MaxCharacters = 8192;
            params.m_MaxBatches = 128;
            m_Context = qeRender::NewRenderContext(GraphicsContext(), params);
            ASSERT_NE(m_Context, nullptr);
        }
        void TearDown() override
        {
            if (m_Context)
            {
                EXPECT_EQ(qeRender::RESULT_OK, qeRender::DeleteRenderContext(m_Context, 0));
            }
            EXPECT_TRUE(Device().m_UniformBuffers.empty()) << "the context leaked a uniform buffer";
            EXPECT_TRUE(Device().m_Buffers.empty()) << "a vertex or index buffer was leaked";
            ResetAdapterRegistryForTesting();
        }

        // A non-null handle to give to NewRenderContext; the fakes here ignore their context
        // argument, so what it points to does not matter to them.
        static HContext GraphicsContext() { return (HContext) &Device(); }

        qeRender::HRenderContext m_Context = 0;
    };
}
