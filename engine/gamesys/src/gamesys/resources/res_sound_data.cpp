// Sound data resources ("wavc", "oggc", "opusc"), held whole or streamed in
// chunks through the chunk cache all streamed sounds share.
//
// Stream reads run on the sound thread, chunk arrivals and the resource
// callbacks on the main thread: the shared mutex guards the cache, the table
// of streamed records and every record's read-pending flag.
#include <qesdk/gamesys/sound_resources.h>

#include <stdlib.h>
#include <string.h>

#include <qesdk/resource/chunk_cache.h>
#include <qesdk/resource/streamer.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/mutex.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    static const uint32_t FILE_SIZE_MASK = 0x7FFFFFFFu;
    static const uint32_t READ_PENDING = 0x80000000u;

    struct SoundDataContext
    {
        qeMutex::Mutex                 m_Mutex;
        qeResource::HFactory           m_Factory;
        qeResource::ChunkCache*        m_Cache;
        uint32_t                       m_CacheSize;
        uint32_t                       m_ChunkSize;
        // The streamed records by path hash. A chunk arrives with the path
        // hash only: its record may have been destroyed (and another loaded
        // at the same path) since the read was asked for.
        qeArray<SoundDataResource*>    m_Streamed;
        uint64_t                       m_RetiredCount;   // makes the cache keys of retired streams
    };

    static SoundDataContext* g_Context = 0;

    void NewSoundDataContext()
    {
        if (g_Context)
            return;
        g_Context = new SoundDataContext();
        g_Context->m_Mutex = qeMutex::Create();
        g_Context->m_Factory = 0;
        g_Context->m_Cache = 0;
        g_Context->m_CacheSize = SOUND_DEFAULT_CACHE_SIZE;
        g_Context->m_ChunkSize = SOUND_DEFAULT_CHUNK_SIZE;
        g_Context->m_RetiredCount = 0;
    }

    void DeleteSoundDataContext()
    {
        if (!g_Context)
            return;
        qeMutex::Destroy(g_Context->m_Mutex);
        qeResource::ChunkCache::Delete(g_Context->m_Cache);
        delete g_Context;
        g_Context = 0;
    }

    void SetSoundDataChunkSize(uint32_t size)
    {
        if (!g_Context)
            return;
        // Reads round offsets down to whole chunks.
        if (size == 0)
        {
            qeLogWarning("sound.stream_chunk_size must be above 0, keeping %u", g_Context->m_ChunkSize);
            return;
        }
        g_Context->m_ChunkSize = size;
    }

    void SetSoundDataCacheSize(uint32_t size)
    {
        if (g_Context)
            g_Context->m_CacheSize = size;
    }

    uint32_t GetSoundDataChunkSize()
    {
        return g_Context ? g_Context->m_ChunkSize : 0;
    }

    bool DetectSoundFormat(const void* buffer, uint32_t size, qeSoundCodec::Format* out_format)
    {
        const uint8_t* bytes = (const uint8_t*)buffer;
        if (!bytes || size < 3)
            return false;
        if (memcmp(bytes, "Ogg", 3) == 0)
        {
            // One segment on the first page puts the first packet at byte 28.
            if (size < 35 || bytes[26] != 1)
                return false;
            if (memcmp(bytes + 29, "vorbis", 6) == 0)
                *out_format = qeSoundCodec::FORMAT_VORBIS;
            else if (memcmp(bytes + 28, "Opus", 4) == 0)
                *out_format = qeSoundCodec::FORMAT_OPUS;
            else
                return false;
            return true;
        }
        if (size < 11 || memcmp(bytes + 8, "WAV", 3) != 0)
            return false;
        *out_format = qeSoundCodec::FORMAT_WAV;
        return true;
    }

    // Under the context's mutex.
    static SoundDataResource* FindStreamed(SoundDataContext* context, uint64_t path_hash)
    {
        for (uint32_t i = 0; i < context->m_Streamed.Size(); ++i)
            if (context->m_Streamed[i]->m_PathHash == path_hash)
                return context->m_Streamed[i];
        return 0;
    }

    // Under the context's mutex. A chunk that cannot fit even after evicting
    // is dropped: reads of that part keep answering partial data.
    static void PutChunk(SoundDataContext* context, uint64_t path_hash, uint32_t offset, const void* data, uint32_t size)
    {
        qeResource::ChunkCache* cache = context->m_Cache;
        if (!qeResource::ChunkCache::CanFit(cache, size) && !qeResource::ChunkCache::Evict(cache, size))
        {
            qeLogError("Cannot fit sound data chunk of size %u. Update the sound.stream_cache_size to larger size\n", size);
            return;
        }
        qeResource::ChunkCacheChunk chunk = {(void*)data, offset, size};
        qeResource::ChunkCache::Put(cache, path_hash, offset == 0, &chunk);
    }

    // Under the context's mutex: a cached chunk starts exactly at offset.
    static bool IsChunkAt(SoundDataContext* context, uint64_t path_hash, uint32_t offset)
    {
        qeResource::ChunkCacheChunk chunk;
        return context->m_Cache && qeResource::ChunkCache::Get(context->m_Cache, path_hash, offset, &chunk) && chunk.m_Offset == offset;
    }

    // Under the context's mutex: where a read must start so that the bytes
    // at `position` (not cached) arrive. Chunks start at multiples of the
    // chunk size, except after a cached chunk that ends short of the next
    // multiple: the pinned first chunk is as long as the preload, which may
    // be shorter than a chunk, and its rest is read from its end.
    static uint32_t MissingChunkOffset(SoundDataContext* context, uint64_t path_hash, uint32_t position)
    {
        uint32_t at = position - position % context->m_ChunkSize;
        qeResource::ChunkCacheChunk chunk;
        while (at < position && context->m_Cache && qeResource::ChunkCache::Get(context->m_Cache, path_hash, at, &chunk) &&
               chunk.m_Offset + chunk.m_Size > at && chunk.m_Offset + chunk.m_Size <= position)
            at = chunk.m_Offset + chunk.m_Size;
        return at;
    }

    static_assert(sizeof(void*) >= sizeof(uint64_t), "the path hash travels as the streamer's user data");

    static void ChunkArrived(qeResource::HFactory, void* user_data, qeResource::Result result, uint32_t offset, uint32_t size,
                             const uint8_t* data)
    {
        SoundDataContext* context = g_Context;
        if (!context)
            return;
        uint64_t path_hash = (uint64_t)(uintptr_t)user_data;
        qeMutex::ScopedLock lock(context->m_Mutex);
        // Nothing streams at this path any more (destroyed, or reloaded whole).
        SoundDataResource* record = FindStreamed(context, path_hash);
        if (!record)
            return;
        if (result == qeResource::RESULT_OK && size > 0 && !IsChunkAt(context, path_hash, offset))
            PutChunk(context, path_hash, offset, data, size);
        record->m_FileSize &= FILE_SIZE_MASK;
    }

    static qeSound::Result StreamRead(void* user_context, uint32_t offset, uint32_t size, void* out, uint32_t* out_read)
    {
        SoundDataResource* record = (SoundDataResource*)user_context;
        SoundDataContext* context = record->m_Context;
        *out_read = 0;
        qeMutex::ScopedLock lock(context->m_Mutex);
        uint32_t file_size = record->m_FileSize & FILE_SIZE_MASK;
        if (offset >= file_size)
            return qeSound::RESULT_END_OF_STREAM;
        uint32_t c = context->m_ChunkSize;
        uint32_t first = offset - offset % c;

        uint32_t position = offset;
        uint32_t copied = 0;
        qeResource::ChunkCacheChunk chunk;
        while (copied < size && context->m_Cache && qeResource::ChunkCache::Get(context->m_Cache, record->m_PathHash, position, &chunk))
        {
            uint32_t in_chunk = chunk.m_Offset + chunk.m_Size - position;
            uint32_t take = in_chunk < size - copied ? in_chunk : size - copied;
            memcpy((uint8_t*)out + copied, (const uint8_t*)chunk.m_Data + (position - chunk.m_Offset), take);
            copied += take;
            position += take;
        }
        *out_read = copied;

        // Bytes missing before the end are asked for where they start: were
        // "next" (the pinned first chunk, after the last) checked instead, an
        // uncached last chunk would never be requested. A whole read asks
        // for the chunk after the one it ended in.
        uint32_t at;
        if (copied < size && position < file_size)
        {
            at = MissingChunkOffset(context, record->m_PathHash, position);
        }
        else
        {
            uint32_t e = position - position % c;
            at = e == first ? e + c : e;
            // A short first chunk leaves a gap before the next multiple.
            if (position > 0 && context->m_Cache && qeResource::ChunkCache::Get(context->m_Cache, record->m_PathHash, position - 1, &chunk) &&
                chunk.m_Offset + chunk.m_Size < at)
                at = chunk.m_Offset + chunk.m_Size;
            if (at >= file_size)
                at = 0;
        }
        bool cached = context->m_Cache && qeResource::ChunkCache::Get(context->m_Cache, record->m_PathHash, at, &chunk);
        if (!cached && !(record->m_FileSize & READ_PENDING) && context->m_Factory)
        {
            if (qeResource::StreamResourceChunk(context->m_Factory, record->m_Path, at, c, ChunkArrived,
                                                (void*)(uintptr_t)record->m_PathHash) == qeResource::RESULT_OK)
                record->m_FileSize |= READ_PENDING;
        }
        return qeSound::RESULT_PARTIAL_DATA;
    }

    // The record stops streaming: out of the table, its chunks gone.
    static void StopStreaming(SoundDataResource* record)
    {
        SoundDataContext* context = record->m_Context;
        qeMutex::ScopedLock lock(context->m_Mutex);
        for (uint32_t i = 0; i < context->m_Streamed.Size(); ++i)
            if (context->m_Streamed[i] == record)
            {
                context->m_Streamed.EraseSwap(i);
                break;
            }
        if (context->m_Cache)
            qeResource::ChunkCache::RemoveChunks(context->m_Cache, record->m_PathHash);
    }

    static void FreeRecord(SoundDataResource* record)
    {
        StopStreaming(record);
        free(record->m_Path);
        free(record);
    }

    static bool IsStreamed(SoundDataResource* record)
    {
        SoundDataContext* context = record->m_Context;
        qeMutex::ScopedLock lock(context->m_Mutex);
        for (uint32_t i = 0; i < context->m_Streamed.Size(); ++i)
            if (context->m_Streamed[i] == record)
                return true;
        return false;
    }

    static void ReleaseRetiredStream(void* context)
    {
        FreeRecord((SoundDataResource*)context);
    }

    // The record's streamed data is about to be replaced: sounds still
    // playing it keep reading its file, through a record of its own (with
    // a cache key of its own) that goes with the data's last reference.
    // Called without the context's mutex: the sound calls take the sound
    // system's lock, which the mixer holds while it reads through ours.
    static void RetireStream(SoundDataResource* record)
    {
        if (!IsStreamed(record))
            return;
        SoundDataContext* context = record->m_Context;
        SoundDataResource* retired = (SoundDataResource*)calloc(1, sizeof(SoundDataResource));
        retired->m_SoundData = record->m_SoundData;
        retired->m_Format = record->m_Format;
        retired->m_Context = context;
        retired->m_Path = strdup(record->m_Path);
        retired->m_FileSize = record->m_FileSize & FILE_SIZE_MASK;
        {
            qeMutex::ScopedLock lock(context->m_Mutex);
            // A new key for each retired record: no text, so not recorded.
            uint64_t key[2] = {record->m_PathHash, ++context->m_RetiredCount};
            retired->m_PathHash = qeHashBufferNoReverse64(key, sizeof(key));
            context->m_Streamed.GrowFor(1, 8, 0xFFFFFFFFu);
            context->m_Streamed.Push(retired);
        }
        qeSound::SetSoundDataCallback(retired->m_SoundData, StreamRead, retired);
        qeSound::SetSoundDataReleaseCallback(retired->m_SoundData, ReleaseRetiredStream);
    }

    // The buffer becomes the pinned first chunk and the record reads the rest
    // through the cache.
    static void StartStreaming(SoundDataResource* record, const void* buffer, uint32_t size)
    {
        SoundDataContext* context = record->m_Context;
        qeMutex::ScopedLock lock(context->m_Mutex);
        if (!context->m_Cache)
            context->m_Cache = qeResource::ChunkCache::New(context->m_CacheSize);
        PutChunk(context, record->m_PathHash, 0, buffer, size);
        context->m_Streamed.GrowFor(1, 8, 0xFFFFFFFFu);
        context->m_Streamed.Push(record);
    }

    static qeSound::Result NewData(SoundDataResource* record, bool streamed, const void* buffer, uint32_t size, qeSoundCodec::Format format,
                                   qeSound::HSoundData* out)
    {
        if (streamed)
            return qeSound::NewStreamingSoundData(StreamRead, record, format, out, record->m_PathHash);
        return qeSound::NewSoundData(buffer, size, format, out, record->m_PathHash);
    }

    qeResource::Result ResSoundDataCreate(const qeResource::CreateParams* params)
    {
        qeSoundCodec::Format format;
        if (!DetectSoundFormat(params->m_Buffer, params->m_BufferSize, &format))
        {
            qeLogError("Failed to detect sound type for: %s", params->m_Filename ? params->m_Filename : "");
            return qeResource::RESULT_INVALID_DATA;
        }
        NewSoundDataContext();
        SoundDataContext* context = g_Context;
        if (!context->m_Factory)
            context->m_Factory = params->m_Factory;

        SoundDataResource* record = (SoundDataResource*)calloc(1, sizeof(SoundDataResource));
        const char* path = params->m_Filename ? params->m_Filename : "";
        record->m_Path = strdup(path);
        record->m_PathHash = params->m_Resource->m_NameHash;
        record->m_FileSize = params->m_FileSize & FILE_SIZE_MASK;
        record->m_Context = context;
        record->m_Format = format;

        if (params->m_IsBufferPartial)
            StartStreaming(record, params->m_Buffer, params->m_BufferSize);
        if (NewData(record, params->m_IsBufferPartial, params->m_Buffer, params->m_BufferSize, format, &record->m_SoundData) !=
            qeSound::RESULT_OK)
        {
            FreeRecord(record);
            return qeResource::RESULT_OUT_OF_RESOURCES;
        }
        params->m_Resource->m_Resource = record;
        params->m_Resource->m_ResourceSize =
            params->m_IsBufferPartial ? params->m_BufferSize : qeSound::GetSoundResourceSize(record->m_SoundData);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResSoundDataDestroy(const qeResource::DestroyParams* params)
    {
        SoundDataResource* record = (SoundDataResource*)params->m_Resource->m_Resource;
        qeSound::SetSoundDataCallback(record->m_SoundData, 0, 0);
        qeSound::Result result = qeSound::DeleteSoundData(record->m_SoundData);
        FreeRecord(record);
        return result == qeSound::RESULT_OK ? qeResource::RESULT_OK : qeResource::RESULT_INVAL;
    }

    qeResource::Result ResSoundDataRecreate(const qeResource::RecreateParams* params)
    {
        SoundDataResource* record = (SoundDataResource*)params->m_Resource->m_Resource;
        qeSoundCodec::Format format;
        if (!DetectSoundFormat(params->m_Buffer, params->m_BufferSize, &format))
        {
            qeLogError("Failed to detect sound type for: %s", params->m_Filename ? params->m_Filename : record->m_Path);
            return qeResource::RESULT_INVALID_DATA;
        }
        // New bytes are held whole. A hot reload of a streamed type is handed
        // only the file's first part: held whole, the sound would end there,
        // so it streams the new file instead. Either way the record's old
        // chunks go; sounds playing the old data keep it (see RetireStream).
        bool streamed = params->m_IsBufferPartial;
        qeSound::HSoundData sound_data = 0;
        if (NewData(record, streamed, params->m_Buffer, params->m_BufferSize, format, &sound_data) != qeSound::RESULT_OK)
            return qeResource::RESULT_OUT_OF_RESOURCES;
        qeSound::HSoundData previous = record->m_SoundData;
        RetireStream(record);
        StopStreaming(record);
        if (streamed)
            StartStreaming(record, params->m_Buffer, params->m_BufferSize);
        qeSound::DeleteSoundData(previous);
        record->m_SoundData = sound_data;
        record->m_Format = format;
        record->m_FileSize = (streamed ? params->m_FileSize : params->m_BufferSize) & FILE_SIZE_MASK;
        params->m_Resource->m_ResourceSize = streamed ? params->m_BufferSize : qeSound::GetSoundResourceSize(sound_data);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterSoundDataType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        NewSoundDataContext();
        return qeResource::SetupType(context, type, g_Context, 0, ResSoundDataCreate, 0, ResSoundDataDestroy, ResSoundDataRecreate);
    }

    static qeResource::Result DeregisterSoundDataType(qeResource::TypeRegisterContext*, qeResource::HResourceType)
    {
        DeleteSoundDataContext();
        return qeResource::RESULT_OK;
    }

    static ResourceTypeRegistration g_Wav, g_Ogg, g_Opus;

    void RegisterWavResourceType()  { RegisterResourceTypeOnce(&g_Wav, "wavc", RegisterSoundDataType, DeregisterSoundDataType); }
    void RegisterOggResourceType()  { RegisterResourceTypeOnce(&g_Ogg, "oggc", RegisterSoundDataType, DeregisterSoundDataType); }
    void RegisterOpusResourceType() { RegisterResourceTypeOnce(&g_Opus, "opusc", RegisterSoundDataType, DeregisterSoundDataType); }
}
