// The mount table: prioritised archives, in-memory files and the dependency
// walk over the mounted archives' manifests.
#include "resource/mount.h"

#include <qesdk/resource/manifest.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/log.h>

#include <string.h>

#include "manifest_ydf.h"

namespace qeResource
{
    struct MountFile
    {
        const void* m_Data;   // the caller's bytes
        uint32_t    m_Size;
    };

    struct Mounts
    {
        qeArray<MountInfo>                 m_Mounts;        // highest priority first
        qeHashTable<uint64_t, MountFile>   m_Files;         // in-memory files by path hash
        Archive*                           m_BaseArchive;   // the archive the table was made for
        qeMutex::Mutex                     m_Mutex;
    };

    static const uint32_t MOUNT_LIST_STEP = 2;
    static const uint32_t MOUNT_FILE_STEP = 8;
    static const uint32_t VISITED_STEP    = 32;

    Result ProviderResultToResult(ProviderResult result)
    {
        switch (result)
        {
            case PROVIDER_RESULT_OK:        return RESULT_OK;
            case PROVIDER_RESULT_NOT_FOUND: return RESULT_RESOURCE_NOT_FOUND;
            case PROVIDER_RESULT_IO_ERROR:  return RESULT_IO_ERROR;
            default:                        return RESULT_UNKNOWN_ERROR;
        }
    }

    HMounts NewMounts(Archive* base_archive)
    {
        Mounts* mounts = new Mounts();
        mounts->m_BaseArchive = base_archive;
        mounts->m_Mutex = qeMutex::Create();
        mounts->m_Mounts.SetCapacity(MOUNT_LIST_STEP);
        return mounts;
    }

    void UnmountAll(HMounts mounts)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        for (uint32_t i = 0; i < mounts->m_Mounts.Size(); ++i)
            UnmountArchive(mounts->m_Mounts[i].m_Archive);
        mounts->m_Mounts.SetSize(0);
    }

    void DeleteMounts(HMounts mounts)
    {
        if (!mounts)
            return;
        UnmountAll(mounts);
        mounts->m_Files.Clear();
        qeMutex::Destroy(mounts->m_Mutex);
        delete mounts;
    }

    void SortMounts(HMounts mounts)
    {
        // Insertion sort: the list holds a handful of entries. Entries of equal
        // priority keep their relative order, though callers may not rely on it.
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        MountInfo* list = mounts->m_Mounts.Begin();
        uint32_t count = mounts->m_Mounts.Size();
        for (uint32_t i = 1; i < count; ++i)
        {
            MountInfo item = list[i];
            uint32_t j = i;
            while (j > 0 && list[j - 1].m_Priority < item.m_Priority)
            {
                list[j] = list[j - 1];
                --j;
            }
            list[j] = item;
        }
    }

    Result AddMount(HMounts mounts, uint64_t name_hash, Archive* archive, int32_t priority)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        for (uint32_t i = 0; i < mounts->m_Mounts.Size(); ++i)
        {
            if (mounts->m_Mounts[i].m_NameHash == name_hash)
            {
                qeLogError("Mount with name already exists: '%s'", qeHashReverseSafe64(name_hash));
                return RESULT_INVAL;
            }
        }
        if (mounts->m_Mounts.Full())
            mounts->m_Mounts.OffsetCapacity(MOUNT_LIST_STEP);
        MountInfo info = {name_hash, archive, priority};
        mounts->m_Mounts.Push(info);
        SortMounts(mounts);
        return RESULT_OK;
    }

    Result RemoveMountAt(HMounts mounts, uint32_t index)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        if (index >= mounts->m_Mounts.Size())
            return RESULT_RESOURCE_NOT_FOUND;
        mounts->m_Mounts.EraseSwap(index);
        SortMounts(mounts);
        return RESULT_OK;
    }

    Result RemoveMount(HMounts mounts, Archive* archive)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        for (uint32_t i = 0; i < mounts->m_Mounts.Size(); ++i)
        {
            if (mounts->m_Mounts[i].m_Archive == archive)
                return RemoveMountAt(mounts, i);
        }
        return RESULT_RESOURCE_NOT_FOUND;
    }

    Result RemoveMountByName(HMounts mounts, uint64_t name_hash)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        for (uint32_t i = 0; i < mounts->m_Mounts.Size(); ++i)
        {
            if (mounts->m_Mounts[i].m_NameHash == name_hash)
            {
                Archive* archive = mounts->m_Mounts[i].m_Archive;
                RemoveMountAt(mounts, i);
                UnmountArchive(archive);
                return RESULT_OK;
            }
        }
        return RESULT_RESOURCE_NOT_FOUND;
    }

    uint32_t GetNumMounts(HMounts mounts)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        return mounts->m_Mounts.Size();
    }

    Result GetMountByIndex(HMounts mounts, uint32_t index, MountInfo* out_info)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        if (index >= mounts->m_Mounts.Size())
            return RESULT_INVAL;
        *out_info = mounts->m_Mounts[index];
        return RESULT_OK;
    }

    Result GetMountByName(HMounts mounts, uint64_t name_hash, MountInfo* out_info)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        for (uint32_t i = 0; i < mounts->m_Mounts.Size(); ++i)
        {
            if (mounts->m_Mounts[i].m_NameHash == name_hash)
            {
                *out_info = mounts->m_Mounts[i];
                return RESULT_OK;
            }
        }
        return RESULT_INVAL;
    }

    qeMutex::Mutex GetMountsMutex(HMounts mounts)
    {
        return mounts->m_Mutex;
    }

    // ------------------------------------------------------------------ in-memory files

    Result AddMountFile(HMounts mounts, uint64_t path_hash, uint32_t size, const void* data)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        if (mounts->m_Files.Get(path_hash))
            return RESULT_ALREADY_REGISTERED;
        if (mounts->m_Files.Full())
        {
            uint32_t capacity = mounts->m_Files.Capacity() + MOUNT_FILE_STEP;
            uint32_t table_size = capacity * 2 / 3;
            mounts->m_Files.SetCapacity(table_size ? table_size : 1, capacity);
        }
        MountFile file = {data, size};
        mounts->m_Files.Put(path_hash, file);
        return RESULT_OK;
    }

    Result RemoveMountFile(HMounts mounts, uint64_t path_hash)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        if (!mounts->m_Files.Get(path_hash))
            return RESULT_RESOURCE_NOT_FOUND;
        mounts->m_Files.Erase(path_hash);
        return RESULT_OK;
    }

    Result GetMountFileSize(HMounts mounts, uint64_t path_hash, uint32_t* out_size)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        const MountFile* file = mounts->m_Files.Get(path_hash);
        if (!file)
            return RESULT_RESOURCE_NOT_FOUND;
        *out_size = file->m_Size;
        return RESULT_OK;
    }

    Result ReadMountFile(HMounts mounts, uint64_t path_hash, void* buffer, uint32_t buffer_size)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        const MountFile* file = mounts->m_Files.Get(path_hash);
        if (!file)
            return RESULT_RESOURCE_NOT_FOUND;
        if (buffer_size < file->m_Size)
            return RESULT_INVAL;
        if (file->m_Size)
            memcpy(buffer, file->m_Data, file->m_Size);
        return RESULT_OK;
    }

    Result ReadMountFilePartial(HMounts mounts, uint64_t path_hash, uint32_t offset, uint32_t size, void* buffer,
                                uint32_t* out_bytes_read)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        const MountFile* file = mounts->m_Files.Get(path_hash);
        if (!file)
            return RESULT_RESOURCE_NOT_FOUND;
        uint32_t start = offset < file->m_Size ? offset : file->m_Size;
        uint32_t available = file->m_Size - start;
        uint32_t count = size < available ? size : available;
        if (count)
            memcpy(buffer, (const uint8_t*)file->m_Data + start, count);
        *out_bytes_read = count;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ files through the mounts

    // The operations below ask every mount in list order. NOT_FOUND moves on;
    // any other answer ends the search.

    Result GetMountResourceSize(HMounts mounts, uint64_t path_hash, const char* path, uint32_t* out_size)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        for (uint32_t i = 0; i < mounts->m_Mounts.Size(); ++i)
        {
            ProviderResult result = GetArchiveFileSize(mounts->m_Mounts[i].m_Archive, path_hash, path, out_size);
            if (result != PROVIDER_RESULT_NOT_FOUND)
                return ProviderResultToResult(result);
        }
        return GetMountFileSize(mounts, path_hash, out_size);
    }

    Result ReadMountResource(HMounts mounts, uint64_t path_hash, const char* path, void* buffer, uint32_t buffer_size)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        for (uint32_t i = 0; i < mounts->m_Mounts.Size(); ++i)
        {
            ProviderResult result = ReadArchiveFile(mounts->m_Mounts[i].m_Archive, path_hash, path, (uint8_t*)buffer, buffer_size);
            if (result != PROVIDER_RESULT_NOT_FOUND)
                return ProviderResultToResult(result);
        }
        return ReadMountFile(mounts, path_hash, buffer, buffer_size);
    }

    Result ReadMountResourcePartial(HMounts mounts, uint64_t path_hash, const char* path, uint32_t offset, uint32_t size,
                                    void* buffer, uint32_t* out_bytes_read)
    {
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);
        *out_bytes_read = 0;
        for (uint32_t i = 0; i < mounts->m_Mounts.Size(); ++i)
        {
            ProviderResult result = ReadArchiveFilePartial(mounts->m_Mounts[i].m_Archive, path_hash, path, offset, size,
                                                           (uint8_t*)buffer, out_bytes_read);
            if (result != PROVIDER_RESULT_NOT_FOUND)
                return ProviderResultToResult(result);
        }
        return ReadMountFilePartial(mounts, path_hash, offset, size, buffer, out_bytes_read);
    }

    Result ResourceExists(HMounts mounts, uint64_t path_hash)
    {
        // Only the hash is known here, so providers are asked without a path text.
        uint32_t size = 0;
        return GetMountResourceSize(mounts, path_hash, 0, &size);
    }

    // ------------------------------------------------------------------ dependencies

    struct DependencyWalk
    {
        HMounts                       m_Mounts;
        const GetDependenciesParams*  m_Params;
        FGetDependency                m_Callback;
        void*                         m_UserData;
        qeHashTable<uint64_t, bool>   m_Visited;   // path hash -> some mount can serve it
    };

    // One resource whose dependencies are being walked. Its list of
    // dependencies (from the manifest of one mount) is the range
    // [m_ListStart, m_ListEnd) of the walk's shared list; the walks below it
    // append their lists after that range and drop them when they end.
    struct WalkFrame
    {
        uint64_t  m_UrlHash;
        HManifest m_Manifest;       // the manifest the list came from
        uint32_t  m_NextMount;      // the mount to ask once the list is done
        uint32_t  m_ListStart;
        uint32_t  m_ListEnd;
        uint32_t  m_Next;           // next position in the list
        uint32_t  m_HashLength;
        bool      m_AppendedSelf;   // the requested path was appended for this resource
    };

    static void Report(DependencyWalk* walk, uint64_t url_hash, const uint8_t* digest, uint32_t digest_length, bool missing)
    {
        GetDependenciesResult result;
        result.m_UrlHash = url_hash;
        result.m_HashDigest = digest;
        result.m_HashDigestLength = digest_length;
        result.m_Missing = missing;
        walk->m_Callback(walk->m_UserData, &result);
    }

    // Makes room for `room` more elements, at least doubling the capacity
    // (from 16), so that a walk that pushes one element at a time does not
    // copy its arrays at every push.
    template <typename T>
    static void GrowToFit(qeArray<T>& array, uint32_t room)
    {
        if (array.Remaining() < room)
            array.OffsetCapacity((int32_t)(array.Capacity() > 16 ? array.Capacity() : 16));
    }

    static void PushFrame(qeArray<WalkFrame>& frames, uint64_t url_hash, uint32_t list_end)
    {
        WalkFrame frame;
        memset(&frame, 0, sizeof(frame));
        frame.m_UrlHash = url_hash;
        frame.m_ListStart = list_end;
        frame.m_ListEnd = list_end;
        frame.m_Next = list_end;
        GrowToFit(frames, 1);
        frames.Push(frame);
    }

    // Gives the frame the list of the next mount whose manifest lists its
    // resource; false when no mount is left.
    static bool LoadNextList(DependencyWalk* walk, WalkFrame* frame, qeArray<uint64_t>& list)
    {
        HMounts mounts = walk->m_Mounts;
        while (frame->m_NextMount < mounts->m_Mounts.Size())
        {
            Archive* archive = mounts->m_Mounts[frame->m_NextMount++].m_Archive;
            HManifest manifest = 0;
            if (GetArchiveManifest(archive, &manifest) != PROVIDER_RESULT_OK || !manifest)
                continue;
            list.SetSize(frame->m_ListStart);
            // GetDependants grows the list by exactly what it appends; grow
            // it geometrically first so that a long chain of short lists
            // does not copy the whole list at every step.
            GrowToFit(list, 16);
            if (GetDependants(manifest, frame->m_UrlHash, list) != RESULT_OK)
                continue;
            if (walk->m_Params->m_IncludeRequestedUrl && !frame->m_AppendedSelf)
            {
                GrowToFit(list, 1);
                list.Push(frame->m_UrlHash);
                frame->m_AppendedSelf = true;
            }
            frame->m_Manifest = manifest;
            frame->m_HashLength = GetResourceHashLength(manifest);
            frame->m_ListEnd = list.Size();
            frame->m_Next = frame->m_ListStart;
            return true;
        }
        return false;
    }

    // Depth first, in the order of each manifest's lists: a dependency is
    // reported, then (when recursive) its own dependencies are walked before
    // the next dependency of the same list. Iterative, with an explicit stack
    // of frames, so that a long chain of dependencies cannot exhaust the
    // native stack.
    static void WalkDependencies(DependencyWalk* walk, uint64_t url_hash)
    {
        HMounts mounts = walk->m_Mounts;
        const GetDependenciesParams* params = walk->m_Params;
        QE_MUTEX_SCOPED_LOCK(mounts->m_Mutex);

        qeArray<WalkFrame> frames;
        qeArray<uint64_t> list;
        PushFrame(frames, url_hash, 0);
        while (!frames.Empty())
        {
            // Frames move when the stack grows: take the address anew each time.
            WalkFrame* frame = &frames.Back();
            if (frame->m_Next >= frame->m_ListEnd)
            {
                if (!LoadNextList(walk, frame, list))
                {
                    list.SetSize(frame->m_ListStart);
                    frames.Pop();
                }
                continue;
            }

            uint64_t dependency = list[frame->m_Next++];
            if (walk->m_Visited.Get(dependency))
                continue;
            bool exists = true;
            if (params->m_OnlyMissing)
                exists = ResourceExists(mounts, dependency) == RESULT_OK;
            if (walk->m_Visited.Full())
            {
                // Doubling: a fixed step would rehash the whole set every few
                // entries, quadratic in the size of a long walk.
                uint32_t capacity = walk->m_Visited.Capacity() * 2 + VISITED_STEP;
                walk->m_Visited.SetCapacity(capacity * 2 / 3, capacity);
            }
            walk->m_Visited.Put(dependency, exists);
            if (params->m_OnlyMissing && exists)
                continue;

            const qeResourceYDF::ResourceEntry* entry = FindManifestEntry(frame->m_Manifest, dependency);
            if (!entry)
            {
                qeLogError("Couldn't get entry for dependency %016llx in manifest from %016llx",
                           (unsigned long long)dependency, (unsigned long long)frame->m_UrlHash);
                Report(walk, dependency, 0, 0, !exists);
                continue;
            }
            // A manifest whose digest is shorter than its algorithm's length
            // must not have readers run past the digest.
            uint32_t hash_length = frame->m_HashLength;
            uint32_t digest_length = entry->m_Hash.m_Data.m_Count < hash_length ? entry->m_Hash.m_Data.m_Count : hash_length;
            Report(walk, dependency, entry->m_Hash.m_Data.m_Data, digest_length, !exists);
            if (params->m_Recursive && entry->m_Dependants.m_Count > 0)
                PushFrame(frames, dependency, frame->m_ListEnd);
        }
    }

    Result GetMountsDependencies(HMounts mounts, const GetDependenciesParams* params, FGetDependency callback, void* user_data)
    {
        DependencyWalk walk;
        walk.m_Mounts = mounts;
        walk.m_Params = params;
        walk.m_Callback = callback;
        walk.m_UserData = user_data;
        WalkDependencies(&walk, params->m_UrlHash);
        return RESULT_RESOURCE_NOT_FOUND;
    }
}
