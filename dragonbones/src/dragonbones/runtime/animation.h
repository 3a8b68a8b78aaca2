#pragma once
// The animation side of an armature: animation states that play the
// armature's animation data, fade in and out, and are blended into the bone
// poses, slot displays and mesh deforms at every advance.
//
// Blending: states are taken layer by layer from the highest. Within a
// layer the values are the states' weighted sum; a layer whose weights add
// up to w leaves 1 - w of the blend to the layers below it. Translation and
// rotation blend towards zero, scale towards one, so a blend that does not
// add up to 1 leans towards the setup pose.
//
// Events (start, loopComplete, complete, fadeIn, fadeInComplete, fadeOut,
// fadeOutComplete and frameEvent) are queued on the runtime object while
// the armature's proxy listens to them, and dispatched at its next advance.
#include <string>
#include <vector>

#include "dragonbones/runtime/base_object.h"
#include "dragonbones/runtime/data.h"

namespace dragonBones
{
    class Armature;

    class AnimationState
    {
    public:
        std::string          name;
        std::string          group;
        int                  layer = 0;
        unsigned             playTimes = 0;      // 0: forever
        float                timeScale = 1.0f;   // multiplies the time the state advances by
        const AnimationData* animationData = nullptr;

        float getWeight() const { return _weight; }
        float getCurrentTime() const;            // seconds into the current play
        bool  isPlaying() const { return !_stopped && !_completed; }
        bool  isCompleted() const { return _completed; }
        bool  isFadingOut() const { return _fadeState < 0; }
        void  stop() { _stopped = true; }

        // Engine-side bookkeeping of the animation.
        double _position = 0.0;     // seconds since the start, all plays together
        float  _duration = 0.0f;    // seconds of one play
        float  _weight = 0.0f;
        float  _fadeTotal = 0.0f;   // seconds of the running fade
        float  _fadeElapsed = 0.0f;
        float  _fadeFrom = 0.0f;    // the weight a fade-out starts from
        int    _fadeState = 1;      // 1 fading in, 0 steady, -1 fading out
        bool   _started = false;
        bool   _stopped = false;
        bool   _completed = false;
    };

    class Animation : public BaseObject
    {
        DRAGONBONES_CLASS_TYPE(Animation)
    public:
        const std::vector<std::string>& getAnimationNames() const;
        bool hasAnimation(const std::string& animation_name) const;

        // A new state at time 0. `play_times` < 0 takes the data's count.
        // Fade-out mode 3 fades the states of the same layer and group out
        // over `fade_in_time`; other modes leave them playing. Null for an
        // unknown animation.
        AnimationState* fadeIn(const std::string& animation_name, float fade_in_time = -1.0f, int play_times = -1, int layer = 0,
                               const std::string& group = "", int fade_out_mode = 3);
        // The most recently added state of the name stops advancing and keeps
        // its pose; the empty name stops every state.
        void stop(const std::string& animation_name);
        void reset();                                     // removes every animation state
        void advanceTime(float passed_time);
        const std::vector<AnimationState*>& getStates() const { return _states; }

        Armature* _armature = nullptr;

    protected:
        void _onClear() override;

    private:
        void _fadeOut(AnimationState* state, float fade_time);
        void _advanceState(AnimationState* state, float passed_time);
        void _queueEvent(const char* type, const AnimationState* state, float time, const EventData* data = nullptr);
        void _blend();

        std::vector<AnimationState*> _states;            // in the order they were added
    };
}
