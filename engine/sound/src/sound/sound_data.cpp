// Sound data resources ("wavc", "oggc", "opusc"): the bytes a file or a
// script gave, kept until the resource is destroyed or replaced.
#include <qesdk/sound/sound_data.h>

#include <stdlib.h>
#include <string.h>

namespace qeSound
{
    // A copy of `size` bytes; a 1-byte block for none, so that an empty
    // sound is still a valid object.
    static bool CopyBytes(const void* data, uint32_t size, SoundDataResource* out)
    {
        uint8_t* copy = (uint8_t*)malloc(size ? size : 1);
        if (!copy)
            return false;
        // An empty sound may come with a null pointer, which must not be passed to memcpy even for
        // zero bytes.
        if (size)
            memcpy(copy, data, size);
        out->m_Data = copy;
        out->m_DataSize = size;
        return true;
    }

    qeResource::Result ResSoundDataCreate(const qeResource::CreateParams* params)
    {
        // A null buffer is accepted only together with size 0, which creates an empty sound.
        if (!params->m_Buffer && params->m_BufferSize > 0)
            return qeResource::RESULT_INVAL;
        SoundDataResource* sound = (SoundDataResource*)calloc(1, sizeof(SoundDataResource));
        if (!sound || !CopyBytes(params->m_Buffer, params->m_BufferSize, sound))
        {
            // Either allocation may have failed: sound is null after the first, and free accepts
            // that. After the second only the zeroed header exists.
            free(sound);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        // The recorded file size is never below the number of bytes held: a file size of 0 with a
        // 400-byte buffer is stored as 400.
        sound->m_FileSize = params->m_FileSize > params->m_BufferSize ? params->m_FileSize : params->m_BufferSize;
        params->m_Resource->m_Resource = sound;
        params->m_Resource->m_ResourceSize = sound->m_DataSize + (uint32_t)sizeof(SoundDataResource);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResSoundDataDestroy(const qeResource::DestroyParams* params)
    {
        SoundDataResource* sound = (SoundDataResource*)params->m_Resource->m_Resource;
        if (sound)
            free(sound->m_Data);
        free(sound);
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResSoundDataRecreate(const qeResource::RecreateParams* params)
    {
        SoundDataResource* sound = (SoundDataResource*)params->m_Resource->m_Resource;
        if (!sound || !params->m_Buffer)
            return qeResource::RESULT_INVAL;
        SoundDataResource fresh = {0, 0, 0};
        // The new bytes are copied before the old ones are released, so running out of memory
        // leaves the existing sound intact.
        if (!CopyBytes(params->m_Buffer, params->m_BufferSize, &fresh))
            return qeResource::RESULT_OUT_OF_MEMORY;
        // Only the contents are swapped. The SoundDataResource keeps its address, so pointers to
        // it remain valid, while a saved copy of the old m_Data pointer does not.
        free(sound->m_Data);
        sound->m_Data = fresh.m_Data;
        sound->m_DataSize = fresh.m_DataSize;
        sound->m_FileSize = params->m_FileSize > fresh.m_DataSize ? params->m_FileSize : fresh.m_DataSize;
        params->m_Resource->m_ResourceSize = sound->m_DataSize + (uint32_t)sizeof(SoundDataResource);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result RegisterSoundDataType(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        return qeResource::SetupType(context, type, 0, 0, ResSoundDataCreate, 0, ResSoundDataDestroy, ResSoundDataRecreate);
    }

    struct Registration
    {
        // Raw storage that RegisterTypeDescriptor receives as a TypeDescriptor, hence the explicit
        // alignment.
        alignas(16) uint8_t m_Descriptor[qeResource::TYPE_DESCRIPTOR_SIZE];
        bool                m_Registered;
    };

    // Linking a descriptor twice would make the global list a loop.
    static void RegisterOnce(Registration* registration, const char* extension)
    {
        if (registration->m_Registered)
            return;
        registration->m_Registered = true;
        qeResource::RegisterTypeDescriptor((qeResource::TypeDescriptor*)registration->m_Descriptor, qeResource::TYPE_DESCRIPTOR_SIZE,
                                           extension, RegisterSoundDataType, 0);
    }

    // Static storage starts zeroed, so m_Registered is false before the first call, and the
    // descriptors last as long as the program, as entries of a global list must.
    static Registration g_Wav, g_Ogg, g_Opus;
}

namespace qeGameSystem
{
    // Each of the three functions may be called repeatedly; calls after the first do nothing. The
    // shared helper does not lock, so first calls for one type must not overlap.
    void RegisterWavResourceType()  { qeSound::RegisterOnce(&qeSound::g_Wav, "wavc"); }
    void RegisterOggResourceType()  { qeSound::RegisterOnce(&qeSound::g_Ogg, "oggc"); }
    void RegisterOpusResourceType() { qeSound::RegisterOnce(&qeSound::g_Opus, "opusc"); }
}
