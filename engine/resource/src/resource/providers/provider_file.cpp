// The "file" provider: resources as plain files under the folder a file: URI
// names. The host path of a resource is the URI's location, the URI's path and
// the resource path, concatenated.
#include <qesdk/resource/provider.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/sys.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "resource/providers/provider_private.h"

namespace qeResource
{
    static const uint32_t MAX_HOST_PATH = 1024;

    static bool FileCanMount(const qeURI::Parts* uri)
    {
        return strcmp(uri->m_Scheme, "file") == 0;
    }

    static ProviderResult FileMount(const qeURI::Parts* uri, void* base, void** out_data)
    {
        if (!FileCanMount(uri))
            return PROVIDER_RESULT_NOT_SUPPORTED;
        qeURI::Parts* copy = (qeURI::Parts*)malloc(sizeof(qeURI::Parts));
        *copy = *uri;
        *out_data = copy;
        return PROVIDER_RESULT_OK;
    }

    static ProviderResult FileUnmount(void* data)
    {
        free(data);
        return PROVIDER_RESULT_OK;
    }

    // The readable host path of a resource. A path that does not fit the
    // buffer would name another file once cut, so it counts as missing.
    static bool ResolveHostPath(const qeURI::Parts* uri, const char* path, char* out)
    {
        // A folder has no index of path hashes: a lookup by hash alone (no
        // path text) cannot be answered and reads as "not found".
        if (!path)
            return false;
        char host_path[MAX_HOST_PATH];
        int length = snprintf(host_path, sizeof(host_path), "%s%s%s", uri->m_Location, uri->m_Path, path);
        if (length < 0 || (uint32_t)length >= sizeof(host_path))
        {
            qeLogWarning("Resource path too long: %s%s%s", uri->m_Location, uri->m_Path, path);
            return false;
        }
        return qeSys::ResolveResourcePath(out, MAX_HOST_PATH, host_path) == qeSys::RESULT_OK;
    }

    static ProviderResult FromSysResult(qeSys::Result result)
    {
        if (result == qeSys::RESULT_OK)
            return PROVIDER_RESULT_OK;
        if (result == qeSys::RESULT_NOENT)
            return PROVIDER_RESULT_NOT_FOUND;
        return PROVIDER_RESULT_IO_ERROR;
    }

    static ProviderResult FileGetFileSize(void* data, uint64_t path_hash, const char* path, uint32_t* out_size)
    {
        char resolved[MAX_HOST_PATH];
        if (!ResolveHostPath((const qeURI::Parts*)data, path, resolved))
            return PROVIDER_RESULT_NOT_FOUND;
        return FromSysResult(qeSys::GetResourceFileSize(resolved, out_size));
    }

    static ProviderResult FileReadFile(void* data, uint64_t path_hash, const char* path, uint8_t* buffer, uint32_t buffer_size)
    {
        char resolved[MAX_HOST_PATH];
        if (!ResolveHostPath((const qeURI::Parts*)data, path, resolved))
            return PROVIDER_RESULT_NOT_FOUND;
        uint32_t size = 0;
        ProviderResult result = FromSysResult(qeSys::LoadResourceFile(resolved, buffer, buffer_size, &size));
        // Callers size the buffer by a size query made before this read. A
        // file that has shrunk since (an editor saving it during a hot reload)
        // would leave the tail of the buffer holding bytes of whatever was
        // loaded before: the read must fail rather than hand those over.
        if (result == PROVIDER_RESULT_OK && size != buffer_size)
        {
            qeLogWarning("Resource file changed while it was read: %s (%u bytes, %u expected)", resolved, size, buffer_size);
            return PROVIDER_RESULT_IO_ERROR;
        }
        return result;
    }

    static ProviderResult FileReadFilePartial(void* data, uint64_t path_hash, const char* path, uint32_t offset, uint32_t size,
                                              uint8_t* buffer, uint32_t* out_bytes_read)
    {
        *out_bytes_read = 0;
        char resolved[MAX_HOST_PATH];
        if (!ResolveHostPath((const qeURI::Parts*)data, path, resolved))
            return PROVIDER_RESULT_NOT_FOUND;
        return FromSysResult(qeSys::LoadResourcePartial(resolved, offset, size, buffer, out_bytes_read));
    }

    void SetupFileProviderType(ProviderType* type)
    {
        type->m_CanMount = FileCanMount;
        type->m_Mount = FileMount;
        type->m_Unmount = FileUnmount;
        type->m_GetFileSize = FileGetFileSize;
        type->m_ReadFile = FileReadFile;
        type->m_ReadFilePartial = FileReadFilePartial;
    }

    QE_REGISTER_PROVIDER_TYPE(g_FileProviderType, "file", SetupFileProviderType, 0, 0)
}
