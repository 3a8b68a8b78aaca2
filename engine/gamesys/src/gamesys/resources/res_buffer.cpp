// Buffer resources ("bufferc"): the compiled streams become one typed buffer.
// Each stream's values are converted to the stream's width and written
// element by element at the buffer's stride, so streams stay interleaved the
// way the buffer lays them out.
#include <qesdk/gamesys/buffer.h>

#include <stdlib.h>

#include <buffer_ydf.h>

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // Number of source values a stream provides for its value type: the
    // array that type reads; other arrays of the stream are ignored.
    static uint32_t SourceCount(const qeGameSystemYDF::StreamDesc& stream)
    {
        // The 8, 16 and 32 bit types share one 32 bit array per signedness, while the 64 bit types
        // and float have their own. FillStreamData has to pick the same array for each type, or
        // the element count would be worked out from other data than is copied. An unknown type
        // counts as 0 values here and is refused there.
        switch ((qeBuffer::ValueType)stream.m_ValueType)
        {
        case qeBuffer::VALUE_TYPE_UINT8:
        case qeBuffer::VALUE_TYPE_UINT16:
        case qeBuffer::VALUE_TYPE_UINT32:  return stream.m_Ui.m_Count;
        case qeBuffer::VALUE_TYPE_UINT64:  return stream.m_Ui64.m_Count;
        case qeBuffer::VALUE_TYPE_INT8:
        case qeBuffer::VALUE_TYPE_INT16:
        case qeBuffer::VALUE_TYPE_INT32:   return stream.m_I.m_Count;
        case qeBuffer::VALUE_TYPE_INT64:   return stream.m_I64.m_Count;
        case qeBuffer::VALUE_TYPE_FLOAT32: return stream.m_F.m_Count;
        default:                           return 0;
        }
    }

    // Writes value `source` of the stream (or 0 past its array) at `out`.
    template <typename T, typename S>
    static void StoreValue(T* out, const qeYDF::Repeated<S>& values, uint32_t source)
    {
        // A stream shorter than the longest one ends up here for its missing values. They are set
        // to 0 and each is logged, but the build goes on.
        if (source < values.m_Count)
        {
            *out = (T)values[source];
            return;
        }
        *out = 0;
        qeLogError("Trying to get stream data outside of input YDF array.");
    }

    // T is the type stored in the buffer and S the wider type of the source array, which is
    // deduced from the argument. The stride counts values of T, not bytes, because it is added to
    // a T pointer. With value_count 3 and stride 5, value c = 1 of element k = 2 is read from
    // source index 7 and written to slot 11.
    template <typename T, typename S>
    static void FillStream(void* data, uint32_t element_count, uint32_t value_count, uint32_t stride, const qeYDF::Repeated<S>& values)
    {
        T* element = (T*)data;
        for (uint32_t k = 0; k < element_count; ++k, element += stride)
            for (uint32_t c = 0; c < value_count; ++c)
                StoreValue(element + c, values, value_count * k + c);
    }

    // Turns the type known at run time into a FillStream instance. Values are cast without a range
    // check, so 256 in a uint8 stream is stored as 0. A false result means that nothing was
    // written.
    static bool FillStreamData(const qeGameSystemYDF::StreamDesc& stream, void* data, uint32_t element_count, uint32_t value_count,
                               uint32_t stride)
    {
        switch ((qeBuffer::ValueType)stream.m_ValueType)
        {
        case qeBuffer::VALUE_TYPE_UINT8:   FillStream<uint8_t>(data, element_count, value_count, stride, stream.m_Ui); return true;
        case qeBuffer::VALUE_TYPE_UINT16:  FillStream<uint16_t>(data, element_count, value_count, stride, stream.m_Ui); return true;
        case qeBuffer::VALUE_TYPE_UINT32:  FillStream<uint32_t>(data, element_count, value_count, stride, stream.m_Ui); return true;
        case qeBuffer::VALUE_TYPE_UINT64:  FillStream<uint64_t>(data, element_count, value_count, stride, stream.m_Ui64); return true;
        case qeBuffer::VALUE_TYPE_INT8:    FillStream<int8_t>(data, element_count, value_count, stride, stream.m_I); return true;
        case qeBuffer::VALUE_TYPE_INT16:   FillStream<int16_t>(data, element_count, value_count, stride, stream.m_I); return true;
        case qeBuffer::VALUE_TYPE_INT32:   FillStream<int32_t>(data, element_count, value_count, stride, stream.m_I); return true;
        case qeBuffer::VALUE_TYPE_INT64:   FillStream<int64_t>(data, element_count, value_count, stride, stream.m_I64); return true;
        case qeBuffer::VALUE_TYPE_FLOAT32: FillStream<float>(data, element_count, value_count, stride, stream.m_F); return true;
        default:
            qeLogError("Could not build stream data of unknown type.");
            return false;
        }
    }

    // Works in two passes: the first declares the streams and finds the element count, the second
    // fills the created buffer. On success the caller owns the buffer; on failure both outputs
    // stay 0 and everything allocated here is released. The description remains the caller's in
    // either case, so the callers free it themselves when the build fails.
    bool BuildBufferFromYDF(const qeGameSystemYDF::BufferDesc* desc, qeBuffer::HBuffer* out_buffer, uint32_t* out_element_count)
    {
        *out_buffer = 0;
        *out_element_count = 0;
        // The buffer counts its streams in 8 bits.
        const uint32_t stream_count = desc->m_Streams.m_Count;
        if (stream_count > 255)
        {
            qeLogError("Unable to create buffer: %u streams, at most 255 are allowed.", stream_count);
            return false;
        }
        // At least one entry is requested, since calloc may return null for a size of 0 and a
        // description without streams would then look like a failed allocation.
        qeBuffer::StreamDeclaration* declarations =
            (qeBuffer::StreamDeclaration*)calloc(stream_count ? stream_count : 1, sizeof(qeBuffer::StreamDeclaration));
        if (!declarations)
            return false;

        // The longest stream decides the size of the buffer. A stream of 12 values at 3 per
        // element needs 4 elements and one of 8 values at 4 per element needs 2, so the buffer
        // gets 4 and the second stream has its last 2 elements filled with zeros.
        uint32_t element_count = 0;
        for (uint32_t i = 0; i < stream_count; ++i)
        {
            const qeGameSystemYDF::StreamDesc& stream = desc->m_Streams[i];
            qeBuffer::StreamDeclaration& declaration = declarations[i];
            declaration.m_Name = stream.m_NameHash;
            declaration.m_Type = (qeBuffer::ValueType)stream.m_ValueType;
            declaration.m_Count = (uint8_t)stream.m_ValueCount;
            // A value count of 0 (or 256, kept in 8 bits) would divide by zero below.
            if (declaration.m_Count == 0)
            {
                qeLogError("Unable to create buffer: stream '%s' has a value count of %u (1 to 255 are allowed).",
                           stream.m_Name ? stream.m_Name : "", stream.m_ValueCount);
                free(declarations);
                return false;
            }
            // The division drops an incomplete last element: 7 values at 3 per element count as 2.
            // The seventh value is used only if another stream makes the buffer longer.
            uint32_t count = SourceCount(stream) / declaration.m_Count;
            if (count > element_count)
                element_count = count;
            // Streams are found by name below: a second stream of the same
            // name would be filled, with its own type, into the first one.
            for (uint32_t j = 0; j < i; ++j)
            {
                // Hashes are compared, not texts, and only with the declarations before this one,
                // so each pair is checked once.
                if (declarations[j].m_Name == declaration.m_Name)
                {
                    qeLogError("Unable to create buffer: two streams are named '%s'.", stream.m_Name ? stream.m_Name : "");
                    free(declarations);
                    return false;
                }
            }
        }

        qeBuffer::HBuffer buffer = 0;
        // The cast loses nothing because more than 255 streams were refused above.
        qeBuffer::Result result = qeBuffer::Create(element_count, declarations, (uint8_t)stream_count, &buffer);
        if (result != qeBuffer::RESULT_OK)
        {
            qeLogError("Unable to create buffer (%d)", (int)result);
            free(declarations);
            return false;
        }

        // The declarations were filled in the order of the description, so index i names the same
        // stream in both arrays. They have to stay allocated until this loop ends, as their name
        // hashes are the lookup keys.
        for (uint32_t i = 0; i < stream_count; ++i)
        {
            const qeGameSystemYDF::StreamDesc& stream = desc->m_Streams[i];
            void* data = 0;
            uint32_t count = 0, value_count = 0, stride = 0;
            if (qeBuffer::GetStream(buffer, declarations[i].m_Name, &data, &count, &value_count, &stride) != qeBuffer::RESULT_OK)
            {
                qeLogError("Could not get raw bytes from buffer resource.");
                qeBuffer::Destroy(buffer);
                free(declarations);
                return false;
            }
            // The element count passed on is the one the buffer reports, so a short stream is
            // still written over its whole length and no element is left unset.
            if (!FillStreamData(stream, data, count, value_count, stride))
            {
                // The buffer has not been handed out yet, so it has to be destroyed here or
                // nothing would refer to it any more.
                qeBuffer::Destroy(buffer);
                free(declarations);
                return false;
            }
        }
        free(declarations);
        *out_buffer = buffer;
        *out_element_count = element_count;
        return true;
    }

    // Only decodes. The message travels through the preload data to ResBufferCreate, which takes
    // it over and frees it if the create fails.
    qeResource::Result ResBufferPreload(const qeResource::PreloadParams* params)
    {
        qeGameSystemYDF::BufferDesc* desc = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_YDF_ERROR;
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }

    // Points the record at a freshly built buffer and its message.
    static void TakeBuffer(BufferResource* resource, qeGameSystemYDF::BufferDesc* desc, qeBuffer::HBuffer buffer, uint32_t element_count)
    {
        // The old pointers are overwritten without being freed, so a record in use must go through
        // ReleaseContents first. Count and stride are set together with the buffer because the
        // resource size is computed from them.
        resource->m_BufferDesc = desc;
        resource->m_Buffer = buffer;
        resource->m_ElementCount = element_count;
        resource->m_Stride = qeBuffer::GetElementSize(buffer);
    }

    // Frees what the record owns but not the record itself. Both pointers are cleared, so a second
    // call does nothing, and a recreate can fill the same record again.
    static void ReleaseContents(BufferResource* resource)
    {
        if (resource->m_BufferDesc)
            qeYDF::FreeMessage(resource->m_BufferDesc);
        resource->m_BufferDesc = 0;
        if (resource->m_Buffer)
            qeBuffer::Destroy(resource->m_Buffer);
        resource->m_Buffer = 0;
    }

    // Takes over the message from the preload step. The record is attached to the resource only
    // once everything has succeeded; until then each error path has to release the message and, if
    // already built, the buffer.
    qeResource::Result ResBufferCreate(const qeResource::CreateParams* params)
    {
        qeGameSystemYDF::BufferDesc* desc = (qeGameSystemYDF::BufferDesc*)params->m_PreloadData;
        if (!desc)
            return qeResource::RESULT_INVALID_DATA;
        // The factory neither destroys nor frees anything of a failed create.
        qeBuffer::HBuffer buffer = 0;
        uint32_t element_count = 0;
        if (!BuildBufferFromYDF(desc, &buffer, &element_count))
        {
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_INVALID_DATA;
        }
        // The zeroed allocation also sets fields that are not assigned below, and it has to be
        // paired with free, as in ResBufferDestroy.
        BufferResource* resource = (BufferResource*)calloc(1, sizeof(BufferResource));
        if (!resource)
        {
            qeBuffer::Destroy(buffer);
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        TakeBuffer(resource, desc, buffer, element_count);
        resource->m_NameHash = qeHashString64(params->m_Filename ? params->m_Filename : "");
        qeBuffer::GetDataVersion(buffer, &resource->m_DataVersion);
        params->m_Resource->m_Resource = resource;
        // Counts the record and the buffer's values: 100 elements of size 16 add 1600. The decoded
        // message is not included.
        params->m_Resource->m_ResourceSize = (uint32_t)sizeof(BufferResource) + resource->m_ElementCount * resource->m_Stride;
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResBufferDestroy(const qeResource::DestroyParams* params)
    {
        BufferResource* resource = (BufferResource*)params->m_Resource->m_Resource;
        // A resource without a record is accepted and reported as destroyed.
        if (resource)
        {
            ReleaseContents(resource);
            free(resource);
        }
        return qeResource::RESULT_OK;
    }

    // Replaces the contents of the existing record, whose address does not change. The buffer
    // handle does change, so users should read it from the record again after a reload.
    qeResource::Result ResBufferRecreate(const qeResource::RecreateParams* params)
    {
        qeGameSystemYDF::BufferDesc* desc = 0;
        if (!DecodeResourceDesc(params->m_Buffer, params->m_BufferSize, &desc))
            return qeResource::RESULT_YDF_ERROR;
        // Built beside the live buffer: a reload that cannot build keeps the
        // old buffer, message and data.
        qeBuffer::HBuffer buffer = 0;
        uint32_t element_count = 0;
        if (!BuildBufferFromYDF(desc, &buffer, &element_count))
        {
            // Only the new message is freed here; the live record has not been touched yet.
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_INVALID_DATA;
        }
        BufferResource* resource = (BufferResource*)params->m_Resource->m_Resource;
        // This has to come after the last step that can fail and before TakeBuffer, which would
        // otherwise overwrite the only pointers to the old message and buffer.
        ReleaseContents(resource);
        TakeBuffer(resource, desc, buffer, element_count);
        // A user that kept the old handle and version sees a changed buffer.
        qeBuffer::IncreaseDataVersion(buffer);
        // Element count and stride may differ after a reload, so the size is computed anew.
        params->m_Resource->m_ResourceSize = (uint32_t)sizeof(BufferResource) + resource->m_ElementCount * resource->m_Stride;
        return qeResource::RESULT_OK;
    }

    // Static, so that it outlives the call that passes its address on registration.
    static ResourceTypeRegistration g_BufferRegistration;

    // Connects the type with its functions. Preload and create have to be set together, because
    // ResBufferCreate refuses to run without the message that the preload step decodes.
    static qeResource::Result RegisterBufferType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        // The type's context (the graphics context) is not used.
        return qeResource::SetupType(context, type, FindResourceTypeContext(context, type, "graphics"), ResBufferPreload, ResBufferCreate, 0,
                                     ResBufferDestroy, ResBufferRecreate);
    }

    void RegisterBufferResourceType()
    {
        RegisterResourceTypeOnce(&g_BufferRegistration, "bufferc", RegisterBufferType);
    }
}
