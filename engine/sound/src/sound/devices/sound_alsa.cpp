// The ALSA output device. The stream is opened non-blocking: the update
// waits in FreeBufferSlots (at most 250 ms) and never blocks in Queue, which
// writes what fits and drops the rest.
#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <qesdk/sound/sound_alsa.h>
#include <qesdk/sound/sound_device.h>
#include <qesdk/ylib/log.h>

namespace qeSound
{
    namespace
    {
        // Plays interleaved 16-bit stereo through ALSA behind a table of device callbacks. Open
        // configures the PCM and keeps the rate and period that ALSA granted; after that the wait,
        // the space query and the queue call work on the same PCM. Underruns are recovered where
        // they are noticed, while errors treated as a loss set m_Lost. From then on the wait and
        // the space query answer as if there were room, which leads the caller on to Queue and its
        // RESULT_DEVICE_LOST. After Stop, Start has to run before more frames are queued.
        const char* const PCM_NAME = "default";
        const unsigned int PREFERRED_RATE = 48000;
        // Used when the caller gives no frame count; about 21 ms at 48000 Hz.
        const snd_pcm_uframes_t DEFAULT_PERIOD = 1024;
        const int WAIT_MILLIS = 250;

        // Created by AlsaOpen and freed by AlsaClose. m_Lost goes from false to true and is not
        // cleared again, so getting sound back takes a new open.
        struct AlsaDevice
        {
            snd_pcm_t*        m_Pcm;
            uint32_t          m_Rate;
            snd_pcm_uframes_t m_PeriodFrames;
            bool              m_Lost;   // the PCM is gone; only Stop and Close still reach it
        };

        // ALSA prints its own complaints to standard error (several lines
        // for a missing card); they belong in the log's detail instead.
        void AlsaErrorHandler(const char* file, int line, const char* function, int err, const char* format, ...)
        {
            char text[512];
            va_list args;
            va_start(args, format);
            vsnprintf(text, sizeof(text), format, args);
            va_end(args);
            // An err of 0 means the message carries no error code, so there is no error text to
            // add.
            if (err)
                qeLogDebug("ALSA %s:%d (%s): %s: %s", file, line, function, text, snd_strerror(err));
            else
                qeLogDebug("ALSA %s:%d (%s): %s", file, line, function, text);
        }

        // Underruns (-EPIPE) are left out on purpose: they are handled with snd_pcm_recover and
        // the device lives on. The parameter is long so that int results and frame counts can both
        // be passed.
        bool IsLoss(long err)
        {
            return err == -ENODEV || err == -EBADFD || err == -ESTRPIPE;
        }

        // Logged once per device: a lost PCM fails every later call as well.
        void MarkLost(AlsaDevice* device, const char* step, long err)
        {
            if (!device->m_Lost)
                qeLogError("ALSA device lost in %s (%s)", step, snd_strerror((int)err));
            device->m_Lost = true;
        }

        // Leaves in *rate and *period what ALSA settled on, which may differ from the request. The
        // calls form a chain: a failure makes err negative, which skips the remaining calls, and
        // step names the call for the log. Access, format, channels, rate and sizes must be set
        // before snd_pcm_hw_params installs them, and the software parameters come after it.
        bool Configure(snd_pcm_t* pcm, const OpenDeviceParams* params, unsigned int* rate, snd_pcm_uframes_t* period)
        {
            snd_pcm_hw_params_t* hw = 0;
            snd_pcm_sw_params_t* sw = 0;
            const char* step = "snd_pcm_hw_params_malloc";
            int err = snd_pcm_hw_params_malloc(&hw);
            if (err >= 0)
                err = snd_pcm_sw_params_malloc(&sw);
            // A count of 0 selects 3 periods; with the default period that asks for 3072 frames,
            // or 64 ms at 48000 Hz.
            unsigned int periods = params->m_BufferCount ? params->m_BufferCount : 3;
            *rate = PREFERRED_RATE;
            *period = params->m_FrameCount ? params->m_FrameCount : DEFAULT_PERIOD;
            if (err >= 0 && (err = snd_pcm_hw_params_any(pcm, hw)) < 0)
                step = "snd_pcm_hw_params_any";
            if (err >= 0 && (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
                step = "snd_pcm_hw_params_set_access";
            if (err >= 0 && (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0)
                step = "snd_pcm_hw_params_set_format";
            if (err >= 0 && (err = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0)
                step = "snd_pcm_hw_params_set_channels";
            // The "near" calls write the closest supported value back through the pointer, so the
            // request can change here.
            if (err >= 0 && (err = snd_pcm_hw_params_set_rate_near(pcm, hw, rate, 0)) < 0)
                step = "snd_pcm_hw_params_set_rate_near";
            if (err >= 0 && (err = snd_pcm_hw_params_set_period_size_near(pcm, hw, period, 0)) < 0)
                step = "snd_pcm_hw_params_set_period_size_near";
            if (err >= 0 && (err = snd_pcm_hw_params_set_periods_near(pcm, hw, &periods, 0)) < 0)
                step = "snd_pcm_hw_params_set_periods_near";
            if (err >= 0 && (err = snd_pcm_hw_params(pcm, hw)) < 0)
                step = "snd_pcm_hw_params";
            // Read back once the configuration is installed, because the thresholds below and
            // AlsaDevice need the final values.
            if (err >= 0 && (err = snd_pcm_hw_params_get_period_size(hw, period, 0)) < 0)
                step = "snd_pcm_hw_params_get_period_size";
            if (err >= 0 && (err = snd_pcm_hw_params_get_rate(hw, rate, 0)) < 0)
                step = "snd_pcm_hw_params_get_rate";
            // The stream starts as soon as its first period is written.
            if (err >= 0 && (err = snd_pcm_sw_params_current(pcm, sw)) < 0)
                step = "snd_pcm_sw_params_current";
            if (err >= 0 && (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, *period)) < 0)
                step = "snd_pcm_sw_params_set_start_threshold";
            // Lets snd_pcm_wait wake when a whole period is free instead of for a few frames.
            if (err >= 0 && (err = snd_pcm_sw_params_set_avail_min(pcm, sw, *period)) < 0)
                step = "snd_pcm_sw_params_set_avail_min";
            if (err >= 0 && (err = snd_pcm_sw_params(pcm, sw)) < 0)
                step = "snd_pcm_sw_params";
            // Runs on success and failure alike; the tests cover a block that was not allocated.
            if (sw)
                snd_pcm_sw_params_free(sw);
            if (hw)
                snd_pcm_hw_params_free(hw);
            if (err < 0)
            {
                qeLogError("Failed to configure ALSA device '%s' in %s: %s", PCM_NAME, step, snd_strerror(err));
                return false;
            }
            if (*rate == 0 || *period < 4)
            {
                qeLogError("Failed to configure ALSA device '%s': %u Hz, %u frames per period", PCM_NAME, *rate, (unsigned)*period);
                return false;
            }
            return true;
        }

        // *out stays null unless the whole setup succeeds. The message handler is installed before
        // the PCM is opened, so complaints about a missing card already reach the log.
        Result AlsaOpen(const OpenDeviceParams* params, HDevice* out)
        {
            snd_lib_error_set_handler(AlsaErrorHandler);
            *out = 0;
            snd_pcm_t* pcm = 0;
            int err = snd_pcm_open(&pcm, PCM_NAME, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
            if (err < 0)
            {
                qeLogError("Failed to open device '%s' through ALSA: %s", PCM_NAME, snd_strerror(err));
                return RESULT_INIT_ERROR;
            }
            unsigned int rate = 0;
            snd_pcm_uframes_t period = 0;
            AlsaDevice* device = 0;
            if (Configure(pcm, params, &rate, &period))
                device = (AlsaDevice*)calloc(1, sizeof(AlsaDevice));
            // Either the configuration or the allocation failed. No device owns the PCM yet, so it
            // must be closed here.
            if (!device)
            {
                snd_pcm_close(pcm);
                return RESULT_INIT_ERROR;
            }
            device->m_Pcm = pcm;
            device->m_Rate = rate;
            device->m_PeriodFrames = period;
            qeLogInfo("ALSA device '%s': %u Hz, %u frames per period", PCM_NAME, rate, (unsigned)period);
            *out = device;
            return RESULT_OK;
        }

        void AlsaClose(HDevice handle)
        {
            AlsaDevice* device = (AlsaDevice*)handle;
            if (!device)
                return;
            snd_pcm_close(device->m_Pcm);
            free(device);
        }

        // Frames the PCM can take now; an underrun is recovered first.
        snd_pcm_sframes_t Available(AlsaDevice* device, const char* step)
        {
            snd_pcm_sframes_t avail = snd_pcm_avail_update(device->m_Pcm);
            // On success snd_pcm_recover has prepared the PCM again, and the space is asked for
            // anew because avail still holds the error. If recovery fails, the caller gets -EPIPE,
            // which does not count as a loss.
            if (avail == -EPIPE && snd_pcm_recover(device->m_Pcm, (int)avail, 1) == 0)
                avail = snd_pcm_avail_update(device->m_Pcm);
            if (avail < 0 && IsLoss(avail))
                MarkLost(device, step, avail);
            return avail;
        }

        // Answers 0 or 1 rather than a real count. 0 covers the timeout as well as errors that are
        // not a loss, so the caller can try again later.
        uint32_t AlsaFreeBufferSlots(HDevice handle)
        {
            AlsaDevice* device = (AlsaDevice*)handle;
            // A lost device answers at once so the update queues and learns of it.
            if (device->m_Lost)
                return 1;
            int ready = snd_pcm_wait(device->m_Pcm, WAIT_MILLIS);
            // A recovered PCM starts with an empty buffer, so there is room without a second wait.
            if (ready == -EPIPE)
                return snd_pcm_recover(device->m_Pcm, ready, 1) == 0 ? 1 : 0;
            if (ready < 0 && IsLoss(ready))
            {
                MarkLost(device, "FreeBufferSlots", ready);
                return 1;
            }
            return ready > 0 ? 1 : 0;
        }

        uint32_t AlsaGetAvailableFrames(HDevice handle)
        {
            AlsaDevice* device = (AlsaDevice*)handle;
            if (device->m_Lost)
                return (uint32_t)device->m_PeriodFrames;
            snd_pcm_sframes_t avail = Available(device, "GetAvailableFrames");
            // Checked again because Available may have marked the loss just now. One period is
            // reported so that the caller still goes on to queue.
            if (device->m_Lost)
                return (uint32_t)device->m_PeriodFrames;
            if (avail <= 0)
                return 0;
            return avail > 0xFFFFFFFF ? 0xFFFFFFFFu : (uint32_t)avail;
        }

        // Takes interleaved 16-bit stereo, 4 bytes per frame. Dropped frames do not change the
        // result: with room for 700 of 1024 frames, 700 are offered to ALSA and the call returns
        // RESULT_OK.
        Result AlsaQueue(HDevice handle, const void* frames, uint32_t frame_count)
        {
            AlsaDevice* device = (AlsaDevice*)handle;
            if (device->m_Lost)
                return RESULT_DEVICE_LOST;
            snd_pcm_sframes_t avail = Available(device, "Queue/avail");
            if (device->m_Lost)
                return RESULT_DEVICE_LOST;
            if (avail < 0)
                return RESULT_OUT_OF_BUFFERS;
            // What does not fit now is dropped, as a full device would.
            snd_pcm_uframes_t n = (snd_pcm_uframes_t)avail < frame_count ? (snd_pcm_uframes_t)avail : frame_count;
            if (n == 0)
                return RESULT_OK;
            snd_pcm_sframes_t written = snd_pcm_writei(device->m_Pcm, frames, n);
            // An underrun can still occur between the space check and the write. It gets one
            // recovery and one retry from the first frame, since the failed call took none.
            if (written == -EPIPE && snd_pcm_recover(device->m_Pcm, (int)written, 1) == 0)
                written = snd_pcm_writei(device->m_Pcm, frames, n);
            // -EAGAIN means the buffer had no room after all, which is treated like frames that
            // did not fit.
            if (written >= 0 || written == -EAGAIN)
                return RESULT_OK;
            if (IsLoss(written))
            {
                MarkLost(device, "Queue/writei", written);
                return RESULT_DEVICE_LOST;
            }
            return RESULT_OUT_OF_BUFFERS;
        }

        // Reports the granted rate and period, which the caller should mix for, not the preferred
        // ones.
        void AlsaDeviceInfo(HDevice handle, DeviceInfo* info)
        {
            AlsaDevice* device = (AlsaDevice*)handle;
            info->m_MixRate = device->m_Rate;
            info->m_FrameCount = (uint32_t)device->m_PeriodFrames;
            info->m_Reserved = 0;
        }

        // Only prepares the PCM; playback begins by itself when the queued frames reach the start
        // threshold set in Configure.
        void AlsaStart(HDevice handle)
        {
            AlsaDevice* device = (AlsaDevice*)handle;
            if (device->m_Lost)
                return;
            int err = snd_pcm_prepare(device->m_Pcm);
            if (err < 0 && IsLoss(err))
                MarkLost(device, "Start", err);
            else if (err < 0)
                qeLogError("Failed to start ALSA device '%s': %s", PCM_NAME, snd_strerror(err));
        }

        // Throws away frames still waiting to play. It also runs on a lost device, where an error
        // is expected and therefore not logged. snd_pcm_drop leaves the PCM unprepared, hence the
        // need for AlsaStart before the next write.
        void AlsaStop(HDevice handle)
        {
            AlsaDevice* device = (AlsaDevice*)handle;
            int err = snd_pcm_drop(device->m_Pcm);
            if (err < 0 && !device->m_Lost && IsLoss(err))
                MarkLost(device, "Stop", err);
            else if (err < 0 && !device->m_Lost)
                qeLogError("Failed to stop ALSA device '%s': %s", PCM_NAME, snd_strerror(err));
        }

        // The initializers are positional, so their order must match the fields of DeviceType.
        DeviceType g_AlsaDevice = {PCM_NAME, AlsaOpen, AlsaClose, AlsaQueue, AlsaFreeBufferSlots, AlsaGetAvailableFrames,
                                   AlsaDeviceInfo, AlsaStart, AlsaStop, 0};
    }

    // Hands over the table's address on the first call; later calls do nothing, so the device is
    // not registered twice.
    void RegisterAlsaDevice()
    {
        static bool registered = false;
        if (!registered)
            RegisterDevice(&g_AlsaDevice);
        registered = true;
    }
}
