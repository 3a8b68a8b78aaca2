#pragma once
// The output-device contract: a device type is a static record of
// operations, linked into the registry by RegisterDevice before start-up and
// opened by name. The update thread calls it outside the sound mutex.
#include <stdint.h>
#include <qesdk/sound/sound.h>

namespace qeSound
{
    struct OpenDeviceParams
    {
        uint32_t m_BufferCount;   // 3 with the sound thread, else 4
        uint32_t m_FrameCount;    // "sound.sample_frame_count"; 0 = unset. A device may ignore both.
    };

    // Filled by a device into a zeroed record.
    struct DeviceInfo
    {
        uint32_t m_MixRate;                  // output frames per second
        uint32_t m_FrameCount;               // frames per buffer the device wants; 0 = no preference
        uint32_t m_Reserved;                 // set to 0 by the device, not read
        uint8_t  m_NonInterleaved : 1;       // one block per channel
        uint8_t  m_FloatOutput : 1;          // float samples
        uint8_t  m_NormalizedFloat : 1;      // floats in ±1.0 instead of ±32768
    };

    typedef void* HDevice;

    struct DeviceType
    {
        const char* m_Name;
        Result      (*m_Open)(const OpenDeviceParams* params, HDevice* device);
        void        (*m_Close)(HDevice device);
        // RESULT_DEVICE_LOST or RESULT_INIT_ERROR: the device must be reopened;
        // other failures drop the buffer.
        Result      (*m_Queue)(HDevice device, const void* buffer, uint32_t frame_count);
        uint32_t    (*m_FreeBufferSlots)(HDevice device);
        uint32_t    (*m_GetAvailableFrames)(HDevice device);   // optional (null)
        void        (*m_DeviceInfo)(HDevice device, DeviceInfo* info);
        void        (*m_Start)(HDevice device);
        void        (*m_Stop)(HDevice device);
        DeviceType* m_Next;
    };

    Result RegisterDevice(DeviceType* type);   // links at the head; RESULT_OK
    // The first type from the head named exactly `name`: *type is set and its
    // Open's result returned; RESULT_DEVICE_NOT_FOUND when none has the name.
    Result OpenDevice(const char* name, const OpenDeviceParams* params, DeviceType** type, HDevice* device);
}
