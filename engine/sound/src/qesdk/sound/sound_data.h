#pragma once
// Sound data resources: "wavc", "oggc" and "opusc" files kept as the bytes
// they were made from, so that scripts can create and replace sound data at
// run time. Nothing decodes or plays them on this build; the object holds
// the bytes given so far and the size of the whole file.
#include <stdint.h>

#include <qesdk/resource/resource.h>

namespace qeSound
{
    // The object of a sound data resource.
    struct SoundDataResource
    {
        uint8_t* m_Data;       // the bytes given (the whole file, or its first part)
        uint32_t m_DataSize;
        uint32_t m_FileSize;   // the whole file's size
    };

    qeResource::Result ResSoundDataCreate(const qeResource::CreateParams* params);
    qeResource::Result ResSoundDataDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResSoundDataRecreate(const qeResource::RecreateParams* params);
}

namespace qeGameSystem
{
    // Link the types into the engine's registration list (once each).
    void RegisterWavResourceType();
    void RegisterOggResourceType();
    void RegisterOpusResourceType();
}
