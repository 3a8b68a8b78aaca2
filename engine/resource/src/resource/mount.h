#pragma once
// The mount table: the archives the resource factory reads through, each with
// a name and a priority, searched from the highest priority down, plus files a
// program placed in memory, searched last. The first mount that has a file
// serves it; a mount that fails with anything but "not found" decides the
// result and hides the file in the mounts below it.
//
// Every operation holds the table's recursive mutex for its whole duration, so
// provider calls on one archive never overlap (the main thread and the
// asynchronous loader share the table).
#include <stdint.h>
#include <qesdk/resource/provider.h>
#include <qesdk/resource/resource.h>
#include <qesdk/resource/resource_result.h>
#include <qesdk/ylib/mutex.h>

namespace qeResource
{
    struct MountInfo
    {
        uint64_t m_NameHash;   // 64-bit hash of the mount's name
        Archive* m_Archive;
        int32_t  m_Priority;   // higher is searched first
    };

    // Lifetime
    HMounts NewMounts(Archive* base_archive);                                   // empty table with its mutex
    void    DeleteMounts(HMounts mounts);                                       // unmounts every listed archive, frees everything

    // Mounts
    Result  AddMount(HMounts mounts, uint64_t name_hash, Archive* archive, int32_t priority); // OK; INVAL when the name is taken
    Result  RemoveMount(HMounts mounts, Archive* archive);                      // removes the entry, does not unmount; RESOURCE_NOT_FOUND when absent
    Result  RemoveMountByName(HMounts mounts, uint64_t name_hash);              // unmounts and removes; RESOURCE_NOT_FOUND when absent
    Result  RemoveMountAt(HMounts mounts, uint32_t index);                      // removes the entry, does not unmount; RESOURCE_NOT_FOUND past the end
    void    UnmountAll(HMounts mounts);                                         // unmounts every archive, empties the list; keeps the file table
    void    SortMounts(HMounts mounts);                                         // highest priority first
    uint32_t GetNumMounts(HMounts mounts);
    Result  GetMountByIndex(HMounts mounts, uint32_t index, MountInfo* out_info); // OK; INVAL past the end
    Result  GetMountByName(HMounts mounts, uint64_t name_hash, MountInfo* out_info); // OK; INVAL when unknown
    qeMutex::Mutex GetMountsMutex(HMounts mounts);

    // Files: every mount in order, then the in-memory files
    Result  GetMountResourceSize(HMounts mounts, uint64_t path_hash, const char* path, uint32_t* out_size);          // OK, RESOURCE_NOT_FOUND, IO_ERROR or UNKNOWN_ERROR
    Result  ReadMountResource(HMounts mounts, uint64_t path_hash, const char* path, void* buffer, uint32_t buffer_size); // whole file; INVAL when an in-memory file does not fit
    Result  ReadMountResourcePartial(HMounts mounts, uint64_t path_hash, const char* path, uint32_t offset, uint32_t size,
                                     void* buffer, uint32_t* out_bytes_read);                                       // a window, cut at the end of the file
    Result  ResourceExists(HMounts mounts, uint64_t path_hash);                                                     // OK when some mount or the file table has it

    // In-memory files (bytes are not copied and must outlive the entry)
    Result  AddMountFile(HMounts mounts, uint64_t path_hash, uint32_t size, const void* data);   // OK; ALREADY_REGISTERED when present
    Result  RemoveMountFile(HMounts mounts, uint64_t path_hash);                                 // OK; RESOURCE_NOT_FOUND when absent
    Result  GetMountFileSize(HMounts mounts, uint64_t path_hash, uint32_t* out_size);            // OK; RESOURCE_NOT_FOUND when absent
    Result  ReadMountFile(HMounts mounts, uint64_t path_hash, void* buffer, uint32_t buffer_size); // OK, INVAL or RESOURCE_NOT_FOUND
    Result  ReadMountFilePartial(HMounts mounts, uint64_t path_hash, uint32_t offset, uint32_t size, void* buffer,
                                 uint32_t* out_bytes_read);                                      // OK or RESOURCE_NOT_FOUND

    // Dependencies listed by the mounts' manifests (always RESOURCE_NOT_FOUND: only the reports count)
    Result  GetMountsDependencies(HMounts mounts, const GetDependenciesParams* params, FGetDependency callback, void* user_data);

    // Provider result -> resource result
    Result  ProviderResultToResult(ProviderResult result);                      // OK, RESOURCE_NOT_FOUND, IO_ERROR or UNKNOWN_ERROR
}
