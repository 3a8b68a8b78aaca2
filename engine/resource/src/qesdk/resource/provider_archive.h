#pragma once
// The "archive" provider: a manifest with the archive index and data files
// beside it, joined into one table from resource path hash to archive entry.
// It mounts URIs of the schemes "archive" and "qeanif" whose path names the
// manifest ("archive:/data/game.qeanifest" mounts /data/game.arci and
// /data/game.arcd), and the built-in resources from three buffers in memory.
#include <stdint.h>
#include <qesdk/resource/archive.h>
#include <qesdk/resource/provider.h>

namespace qeResource
{
    // Provider data over three caller buffers that must outlive the mount: OK, INVALID (manifest) or IO_ERROR (index).
    ProviderResult MountArchiveFromMemory(const void* manifest_buffer, uint32_t manifest_size,
                                          const void* index_buffer, uint32_t index_size,
                                          const void* data_buffer, uint32_t data_size, void** out_data);
    // Loads "<location><path>.arci" with its ".arcd" (no manifest): OK or ERROR_UNKNOWN.
    ProviderResult LoadArchiveFromUri(const qeURI::Parts* uri, HArchiveIndexContainer* out_container);
}
