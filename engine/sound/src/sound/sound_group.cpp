// Mixing groups: gains with ramp-or-jump, mute, and the level history that
// the RMS and peak queries walk.
#include <math.h>
#include <string.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/memory.h>
#include "sound/sound_private.h"

namespace qeSound
{
    // Keeps the mixing groups in a fixed array, with a map from name hash to array index. Setters
    // and queries take the sound lock, look up the group and work on its entry.
    // RecordGroupLevelsNoLock turns each group's mix buffer into one entry of a history ring and
    // clears the buffer, and the RMS and peak queries read that ring backwards. Gains are kept
    // twice: as given, for reading back, and as a scale for mixing.
    SoundGroup* FindGroup(SoundSystem* sound, uint64_t group_hash)
    {
        uint32_t* slot = sound->m_GroupMap.Get(group_hash);
        return slot ? &sound->m_Groups[*slot] : 0;
    }

    Result AddGroup(const char* name)
    {
        SoundSystem* sound = GetSoundSystem();
        SoundLock lock(sound);
        uint64_t hash = qeHashString64(name);
        // Adding an existing name succeeds and changes nothing, so its gain, mute state and
        // history are kept.
        if (sound->m_GroupMap.Get(hash))
            return RESULT_OK;
        if (sound->m_GroupCount >= MAX_GROUPS)
            return RESULT_OUT_OF_GROUPS;

        uint32_t index = sound->m_GroupCount++;
        SoundGroup* group = &sound->m_Groups[index];
        // Zeroing marks the whole history as empty, since an entry with no frames ends a walk, and
        // clears the buffer pointers before GrowChannels sees them.
        memset(group, 0, sizeof(*group));
        group->m_NameHash = hash;
        group->m_RawGain = 1.0f;
        float scale = 1.0f;
        GetScaleFromGain(1.0f, &scale);
        // All three values start equal, so a new group does not begin with a ramp.
        group->m_Gain.m_Previous = scale;
        group->m_Gain.m_Current = scale;
        group->m_Gain.m_Target = scale;
        group->m_Muted = false;
        GrowChannels(group->m_MixBuffer, sound->m_FrameCount, 0);
        sound->m_GroupMap.Put(hash, index);
        return RESULT_OK;
    }

    // An instance is audible to a gain change when it is in use (playing or
    // still holding frames) in the group with a gain above zero.
    static bool HasAudibleInstance(SoundSystem* sound, uint64_t group_hash)
    {
        for (uint32_t i = 0; i < sound->m_Instances.Size(); ++i)
        {
            const SoundInstance* instance = &sound->m_Instances[i];
            // Free slots are skipped first, because their other fields say nothing about a live
            // sound.
            if (instance->m_Index == FREE_SLOT)
                continue;
            bool in_use = (instance->m_Flags & FLAG_PLAYING) || instance->m_FrameCount > 0;
            if (in_use && instance->m_Group == group_hash && instance->m_Gain.m_Previous != 0.0f)
                return true;
        }
        return false;
    }

    Result SetGroupGain(uint64_t group_hash, float gain)
    {
        SoundSystem* sound = GetSoundSystem();
        SoundLock lock(sound);
        SoundGroup* group = FindGroup(sound, group_hash);
        if (!group)
            return RESULT_NO_SUCH_GROUP;
        bool ramp = HasAudibleInstance(sound, group_hash);
        float scale = gain;
        GetScaleFromGain(gain, &scale);
        if (!ramp)
        {
            // With nothing audible the scale jumps at once. Otherwise only the target changes, and
            // the difference between it and the old values is left for a ramp, which avoids a
            // click.
            group->m_Gain.m_Previous = scale;
            group->m_Gain.m_Current = scale;
        }
        group->m_Gain.m_Target = scale;
        group->m_RawGain = gain;
        return RESULT_OK;
    }

    Result GetGroupGain(uint64_t group_hash, float* gain)
    {
        SoundSystem* sound = GetSoundSystem();
        SoundLock lock(sound);
        SoundGroup* group = FindGroup(sound, group_hash);
        if (!group)
            return RESULT_NO_SUCH_GROUP;
        *gain = group->m_RawGain;
        return RESULT_OK;
    }

    Result GetGroups(uint32_t* count, uint64_t* hashes)
    {
        SoundSystem* sound = GetSoundSystem();
        SoundLock lock(sound);
        // On entry the count is the capacity of hashes, and on return the number written. The
        // caller must provide room for all groups.
        QE_ASSERT(*count >= sound->m_GroupCount);
        for (uint32_t i = 0; i < sound->m_GroupCount; ++i)
            hashes[i] = sound->m_Groups[i].m_NameHash;
        *count = sound->m_GroupCount;
        return RESULT_OK;
    }

    // Walks the history back from the newest entry until `window` seconds of
    // frames are covered (again round the ring when the window is longer).
    template <typename Visit>
    static void WalkHistory(SoundSystem* sound, const SoundGroup* group, float window, Visit visit)
    {
        // A script's window may be huge, infinite or NaN: saturate before
        // converting so the frame count stays defined.
        int32_t remaining = SaturateToInt32((double)((float)sound->m_MixRate * window));
        // m_HistoryIndex is the slot to be written next, so the newest entry is the one before it.
        // Adding LEVEL_HISTORY before the modulo keeps index 0 from wrapping below zero.
        uint32_t index = (group->m_HistoryIndex + LEVEL_HISTORY - 1) % LEVEL_HISTORY;
        while (remaining > 0)
        {
            const LevelEntry* entry = &group->m_History[index];
            visit(entry);
            // An entry without frames would never reduce the remaining count, so the walk must
            // stop here or it could loop for ever.
            if (entry->m_FrameCount == 0)
                break;
            // Entries are counted whole, so the window is rounded up. At 48000 Hz, 0.5 seconds is
            // 24000 frames; with 1024 frames per entry the walk takes 24 entries, or 24576 frames.
            remaining -= entry->m_FrameCount;
            index = (index + LEVEL_HISTORY - 1) % LEVEL_HISTORY;
        }
    }

    // RMS: sqrt of the mean square over the frames walked; peak: sqrt of
    // the largest square. Both in 0..1 of the 16-bit scale.
    static Result MeasureGroupLevels(uint64_t group_hash, float window, bool peak, float* left, float* right)
    {
        SoundSystem* sound = GetSoundSystem();
        SoundLock lock(sound);
        SoundGroup* group = FindGroup(sound, group_hash);
        if (!group)
            return RESULT_NO_SUCH_GROUP;
        *left = 0.0f;
        *right = 0.0f;
        // The outputs are already zero here, so a system with no current frames reports silence
        // and success.
        if (sound->m_CurrentFrameCount == 0)
            return RESULT_OK;
        float sum[2] = {0.0f, 0.0f};
        float largest[2] = {0.0f, 0.0f};
        uint32_t total = 0;
        WalkHistory(sound, group, window, [&](const LevelEntry* entry) {
            for (uint32_t c = 0; c < 2; ++c)
            {
                // The squares are summed over entries and divided by the total frame count later,
                // so entries of different length carry their proper weight.
                sum[c] += entry->m_SumSquare[c];
                largest[c] = fmaxf(largest[c], entry->m_MaxSquare[c]);
            }
            total += entry->m_FrameCount;
        });
        if (peak)
        {
            *left = sqrtf(largest[0]) / 32767.0f;
            *right = sqrtf(largest[1]) / 32767.0f;
        }
        else if (total > 0)   // no frames counted (nothing mixed yet, an empty window): silence, not 0 / 0
        {
            *left = sqrtf(sum[0] / (float)total) / 32767.0f;
            *right = sqrtf(sum[1] / (float)total) / 32767.0f;
        }
        return RESULT_OK;
    }

    Result GetGroupRMS(uint64_t group_hash, float window, float* left, float* right)
    {
        return MeasureGroupLevels(group_hash, window, false, left, right);
    }

    Result GetGroupPeak(uint64_t group_hash, float window, float* left, float* right)
    {
        return MeasureGroupLevels(group_hash, window, true, left, right);
    }

    // Takes no lock itself, so the caller must hold it.
    void RecordGroupLevelsNoLock(SoundSystem* sound, uint32_t frame_count)
    {
        for (uint32_t g = 0; g < sound->m_GroupCount; ++g)
        {
            SoundGroup* group = &sound->m_Groups[g];
            if (!group->m_MixBuffer[0])
                continue;
            // Never reads beyond the allocated size of the mix buffer, even if the caller passes a
            // larger count.
            uint32_t n = frame_count < sound->m_FrameCount ? frame_count : sound->m_FrameCount;
            float gain = group->m_Gain.m_Current;
            LevelEntry* entry = &group->m_History[group->m_HistoryIndex];
            for (uint32_t c = 0; c < 2; ++c)
            {
                float sum = 0.0f;
                float largest = 0.0f;
                const float* samples = group->m_MixBuffer[c];
                for (uint32_t i = 0; i < n; ++i)
                {
                    // Levels are measured after the group gain, using its current value for the
                    // whole block and not the ramp within it.
                    float s = gain * samples[i];
                    sum += s * s;
                    largest = fmaxf(largest, s * s);
                }
                entry->m_SumSquare[c] = sum;
                entry->m_MaxSquare[c] = largest;
                // The mixing kernels add to their outputs, so the frames just measured have to be
                // zeroed before the next block is mixed.
                memset(group->m_MixBuffer[c], 0, n * sizeof(float));
            }
            entry->m_FrameCount = (uint16_t)n;
            group->m_HistoryIndex = (group->m_HistoryIndex + 1) % LEVEL_HISTORY;
        }
    }

    Result SetGroupMute(uint64_t group_hash, bool mute)
    {
        SoundSystem* sound = GetSoundSystem();
        // Without a sound system muting counts as done, and IsGroupMuted answers false.
        if (!sound)
            return RESULT_OK;
        SoundLock lock(sound);
        SoundGroup* group = FindGroup(sound, group_hash);
        if (!group)
            return RESULT_NO_SUCH_GROUP;
        group->m_Muted = mute;
        return RESULT_OK;
    }

    bool IsGroupMuted(uint64_t group_hash)
    {
        SoundSystem* sound = GetSoundSystem();
        if (!sound)
            return false;
        SoundLock lock(sound);
        SoundGroup* group = FindGroup(sound, group_hash);
        return group && group->m_Muted;
    }

    Result ToggleGroupMute(uint64_t group_hash)
    {
        // An unknown group reads as not muted, and SetGroupMute then returns RESULT_NO_SUCH_GROUP.
        return SetGroupMute(group_hash, !IsGroupMuted(group_hash));
    }

    // Does not lock, which lets AddGroup and SetGroupGain call it while they hold the lock.
    // Without a sound system the gain is passed through unchanged.
    Result GetScaleFromGain(float gain, float* scale)
    {
        SoundSystem* sound = GetSoundSystem();
        *scale = (!sound || sound->m_UseLinearGain) ? gain : GainToScale(gain);
        return RESULT_OK;
    }
}
