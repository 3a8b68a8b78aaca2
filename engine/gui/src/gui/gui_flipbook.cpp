// Flipbook animations of texture-set nodes (a cursor animated from 0 to 1
// over the animation's frames) and the particle instances of particle-effect
// nodes.
#include "gui_private.h"

#include <qesdk/particle/particle.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include <math.h>
#include <string.h>

namespace qeGui
{
    // Keeps cursors and offsets within 0 to 1, both ends included.
    static float Clamp01(float v)
    {
        return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    }

    static bool IsPingPong(uint32_t playback)
    {
        return playback == PLAYBACK_ONCE_PINGPONG || playback == PLAYBACK_LOOP_PINGPONG;
    }

    static bool IsBackward(uint32_t playback)
    {
        return playback == PLAYBACK_ONCE_BACKWARD || playback == PLAYBACK_LOOP_BACKWARD;
    }

    // A description fetched from content that was replaced since (the set
    // reloaded, or the node showing another set) points into freed memory:
    // it is fetched again from the node's set, or forgotten without an
    // animation to fetch, before anything reads it.
    static void FollowFlipbookSource(HScene scene, Node* n)
    {
        const FlipbookAnimDesc& d = n->m_FlipbookAnim;
        // Without texture coordinates there is nothing to go stale, and without a generation
        // pointer there is nothing to compare, so such a description is left as it is.
        if (!d.m_TexCoords || !d.m_Generation)
            return;
        // The generation lives in the set: read it only while the node still shows that set.
        if (d.m_State == n->m_Texture && *d.m_Generation == d.m_FetchedGeneration)
            return;
        // Does nothing for a node without an animation hash. The check after it catches that case:
        // the description is still stale, so it is zeroed and HasFrames then finds no coordinates.
        RefreshNodeFlipbook(scene, n);
        const FlipbookAnimDesc& fetched = n->m_FlipbookAnim;
        if (fetched.m_Generation && (fetched.m_State != n->m_Texture || *fetched.m_Generation != fetched.m_FetchedGeneration))
            memset((void*)&n->m_FlipbookAnim, 0, sizeof(n->m_FlipbookAnim));
    }

    // The gate to go through before using the frames. It is more than a test: a stale description
    // is fetched again here, which can also reset the cursor and restart its animation.
    static bool HasFrames(HScene scene, Node* n)
    {
        FollowFlipbookSource(scene, n);
        return n->m_TextureType == NODE_TEXTURE_TYPE_TEXTURE_SET && n->m_FlipbookAnim.m_TexCoords != 0;
    }

    // Turns the cursor into a frame index within the texture set, or -1 without frames. With start
    // 10, end 14 and cursor 0.5 the frame is 10 + 2 = 12. At cursor 1 the product is 4, which is
    // limited to 3, giving 13, because the end is exclusive. An empty range gives its start.
    static int32_t CurrentFrame(HScene scene, Node* n)
    {
        if (!HasFrames(scene, n))
            return -1;
        const FlipbookAnimDesc& d = n->m_FlipbookAnim;
        int32_t count = (int32_t)d.m_End - (int32_t)d.m_Start;
        int32_t c = (int32_t)(count * n->m_FlipbookCursor);
        if (c < 0 || count <= 0)
            return (int32_t)d.m_Start;
        return (int32_t)d.m_Start + (c < count - 1 ? c : count - 1);
    }

    // Gives an automatically sized node the pixel size of its current frame. Nodes with another
    // size mode, of a type after NODE_TYPE_PIE or without frames keep their size.
    void UpdateNodeSizeFromFrame(HScene scene, Node* n)
    {
        if (n->m_SizeMode != SIZE_MODE_AUTO || n->m_NodeType > NODE_TYPE_PIE)
            return;
        int32_t frame = CurrentFrame(scene, n);
        if (frame < 0)
            return;
        const FlipbookAnimDesc& d = n->m_FlipbookAnim;
        // Each frame takes eight floats, four corners of two coordinates each. Three corners are
        // enough to find the size.
        const float* c = d.m_TexCoords + frame * 8;
        float s1 = c[0], t1 = c[1], s2 = c[2], t2 = c[3], s3 = c[4], t3 = c[5];
        qeVMath::Vector4& size = n->m_Properties[PROPERTY_SIZE];
        // In an upright frame the first two corners share s, so width comes from s and height from
        // t: s from 0.25 to 0.5 in a texture 512 wide gives 128. In a rotated frame the first edge
        // runs along s instead, so the node's width is measured along the texture's height and its
        // height along the texture's width.
        if (s1 != s2 && t2 != t3)
        {
            // Stored rotated in the texture.
            size.x = (t1 - t3) * d.m_TextureHeight;
            size.y = (s2 - s1) * d.m_TextureWidth;
        }
        else
        {
            size.x = (s3 - s1) * d.m_TextureWidth;
            size.y = (t2 - t1) * d.m_TextureHeight;
        }
        n->m_DirtyLocal = 1;
    }

    // The cursor is a plain float of the node, driven by the same animation array as its
    // properties, so its address finds the animation. A cancelled one is still returned until
    // UpdateAnimations erases it.
    static Animation* CursorAnimation(HScene scene, Node* n)
    {
        return FindAnimation(scene, GetNodeHandle(n), &n->m_FlipbookCursor);
    }

    // Starts the cursor moving according to the node's current description, which must already be
    // fetched. AnimateValue replaces a cursor animation that is still running and tells its owner
    // that it did not finish, unless that record was flagged as reported.
    static void StartCursorAnimation(HScene scene, Node* n, float offset, float rate, AnimationComplete complete,
                                     void* userdata1, void* userdata2)
    {
        const FlipbookAnimDesc& d = n->m_FlipbookAnim;
        uint32_t frames = d.m_End > d.m_Start ? d.m_End - d.m_Start : 0;
        // A frame rate of 0 counts as 1, so the division is always possible.
        float fps = d.m_FPS ? (float)d.m_FPS : 1.0f;
        // Ten frames at 5 per second last 2 seconds, or 4 with ping-pong, which shows them on the
        // way out and back. An empty frame range gives duration 0.
        float duration = (IsPingPong(d.m_Playback) ? 2.0f * frames : (float)frames) / fps;
        EasingCurve linear = {};
        linear.m_Curve.m_Type = qeEasing::TYPE_LINEAR;
        Animation* a = AnimateValue(scene, GetNodeHandle(n), &n->m_FlipbookCursor, 1.0f, linear,
                                    (Playback)d.m_Playback, duration, 0.0f, rate, complete, userdata1, userdata2);
        // With the animation array full, nothing moves and the cursor stays where the caller left
        // it.
        if (!a)
            return;
        // The cursor runs from 0 whatever it showed; the offset skips ahead.
        float h = Clamp01(offset);
        // With the flag left set, the first update would take the cursor's present value as the
        // start and discard the elapsed time set below.
        a->m_FirstUpdate = 0;
        a->m_From = 0.0f;
        // In ping-pong the offset refers to the way out, which is the first half of the duration.
        // With duration 4 and offset 0.5 the time is 1, a quarter of the whole, and
        // UpdateAnimations doubles that quarter back to cursor 0.5.
        a->m_Elapsed = IsPingPong(d.m_Playback) ? duration * h * 0.5f : duration * h;
        // Set at once, so the right frame shows before the next update. A backward animation falls
        // from 1, so offset 0.25 shows cursor 0.75.
        n->m_FlipbookCursor = IsBackward(d.m_Playback) ? 1.0f - h : h;
    }

    // Marks the cursor's animation as cancelled but leaves the cursor and the description alone,
    // so the node goes on showing its current frame. The owner is told at the next
    // UpdateAnimations. Keeping the hash lets the node still name its animation and be refreshed.
    void CancelNodeFlipbookAnim(HScene scene, HNode node, bool keep_anim_hash)
    {
        Node* n = GetNode(scene, node);
        CancelAnimation(scene, node, &n->m_FlipbookCursor);
        if (!keep_anim_hash)
            n->m_FlipbookAnimHash = 0;
    }

    void CancelNodeFlipbookAnim(HScene scene, HNode node)
    {
        CancelNodeFlipbookAnim(scene, node, false);
    }

    // Fetches the animation's description into the node and starts the cursor, or shows one still
    // frame if the animation has no playback. The cursor and hash are cleared first, so a failed
    // call leaves the node without an animation id. On failure the completion callback given here
    // is not called; the result is the only notice.
    Result PlayNodeFlipbookAnim(HScene scene, HNode node, uint64_t anim, float offset, float playback_rate,
                                AnimationComplete complete, void* userdata1, void* userdata2)
    {
        Node* n = GetNode(scene, node);
        n->m_FlipbookCursor = 0.0f;
        n->m_FlipbookAnimHash = 0;
        if (anim == 0)
        {
            qeLogError("PlayNodeFlipbookAnim called with invalid anim name.");
            return RESULT_INVAL_ERROR;
        }
        if (n->m_TextureType != NODE_TEXTURE_TYPE_TEXTURE_SET)
        {
            qeLogError("PlayNodeFlipbookAnim called with node not containing animation.");
            return RESULT_INVAL_ERROR;
        }
        // Kept besides the description because RefreshNodeFlipbook needs it to fetch the same
        // animation again.
        n->m_FlipbookAnimHash = anim;
        // This value stays if there is no fetch callback, so that case takes the general failure
        // path below. A fetch returns 0 for success and -1 for an animation that was not found.
        int result = -2;
        FetchTextureSetAnimCallback fetch = scene->m_Callbacks.m_FetchTextureSetAnimCallback;
        if (!fetch)
            qeLogError("PlayNodeFlipbookAnim called with node in scene with no FetchTextureSetAnimCallback set.");
        else
            result = fetch(n->m_Texture, anim, &n->m_FlipbookAnim);
        if (result == 0)
        {
            if (n->m_FlipbookAnim.m_Playback == PLAYBACK_NONE)
            {
                // Stops an earlier animation from moving the cursor, but keeps the hash that was
                // just set.
                CancelNodeFlipbookAnim(scene, node, true);
                n->m_FlipbookCursor = Clamp01(offset);
                // With nothing to play, completion is reported at once, before this function
                // returns. Callers must be ready for the callback during the call itself.
                if (complete)
                    complete(scene, node, true, userdata1, userdata2);
            }
            else
            {
                StartCursorAnimation(scene, n, offset, playback_rate, complete, userdata1, userdata2);
            }
            // The node is looked up again because a completion callback may have run since n was
            // fetched.
            UpdateNodeSizeFromFrame(scene, GetNode(scene, node));
            return RESULT_OK;
        }
        CancelNodeFlipbookAnim(scene, node);
        // Drops whatever the earlier animation or the failed fetch left here, so the node has no
        // frames.
        memset((void*)&n->m_FlipbookAnim, 0, sizeof(n->m_FlipbookAnim));
        if (result == -1)
            qeLogWarning("The animation '%s' could not be found.", qeHashReverseSafe64(anim));
        else
            qeLogWarning("Error playing animation '%s' (result %d).", qeHashReverseSafe64(anim), result);
        return RESULT_RESOURCE_NOT_FOUND;
    }

    Result PlayNodeFlipbookAnim(HScene scene, HNode node, const char* anim, float offset, float playback_rate,
                                AnimationComplete complete, void* userdata1, void* userdata2)
    {
        return PlayNodeFlipbookAnim(scene, node, qeHashString64(anim), offset, playback_rate, complete, userdata1,
                                    userdata2);
    }

    // A node that does not show a texture set reports 0 even if a hash is still stored.
    uint64_t GetNodeFlipbookAnimId(HScene scene, HNode node)
    {
        Node* n = GetNode(scene, node);
        return n->m_TextureType == NODE_TEXTURE_TYPE_TEXTURE_SET ? n->m_FlipbookAnimHash : 0;
    }

    float GetNodeFlipbookCursor(HScene scene, HNode node)
    {
        return GetNode(scene, node)->m_FlipbookCursor;
    }

    // Moves the cursor and, if an animation is running, its time as well. With the cursor alone
    // changed, the next update would overwrite it from the old time.
    void SetNodeFlipbookCursor(HScene scene, HNode node, float cursor)
    {
        Node* n = GetNode(scene, node);
        cursor = Clamp01(cursor);
        n->m_FlipbookCursor = cursor;
        if (n->m_FlipbookAnimHash == 0)
            return;
        Animation* a = CursorAnimation(scene, n);
        if (!a)
            return;
        uint32_t playback = n->m_FlipbookAnim.m_Playback;
        // Reverses the mapping from time to cursor in UpdateAnimations. Backward, cursor 0.25
        // means three quarters of the time has passed. In ping-pong, cursor 0.5 is taken as a
        // quarter of the duration, on the way out, although the way back passes the same value.
        float c = IsBackward(playback) ? 1.0f - cursor : (IsPingPong(playback) ? cursor * 0.5f : cursor);
        a->m_Elapsed = a->m_Duration * c;
    }

    // Returns 0 when no cursor animation exists, which looks the same as a rate set to 0.
    float GetNodeFlipbookPlaybackRate(HScene scene, HNode node)
    {
        Node* n = GetNode(scene, node);
        Animation* a = n->m_FlipbookAnimHash ? CursorAnimation(scene, n) : 0;
        return a ? a->m_PlaybackRate : 0.0f;
    }

    // Takes effect from the next update, which multiplies its time step by the rate. Without a
    // cursor animation the call does nothing, and the rate is not remembered for a later play.
    void SetNodeFlipbookPlaybackRate(HScene scene, HNode node, float rate)
    {
        Node* n = GetNode(scene, node);
        Animation* a = n->m_FlipbookAnimHash ? CursorAnimation(scene, n) : 0;
        if (a)
            a->m_PlaybackRate = rate;
    }

    // The index counts from the start of the texture set's frames, not from the animation's first
    // frame; -1 means no frames.
    int32_t GetNodeAnimationFrame(HScene scene, HNode node)
    {
        return CurrentFrame(scene, GetNode(scene, node));
    }

    // Returns -1 without frames, which keeps that case apart from an animation whose range is
    // empty and gives 0.
    int32_t GetNodeAnimationFrameCount(HScene scene, HNode node)
    {
        Node* n = GetNode(scene, node);
        if (!HasFrames(scene, n))
            return -1;
        return (int32_t)n->m_FlipbookAnim.m_End - (int32_t)n->m_FlipbookAnim.m_Start;
    }

    // Points into the node itself, so the contents change with the next play or refresh. Null
    // means the node has no frames.
    const FlipbookAnimDesc* GetNodeAnimationDesc(HScene scene, HNode node)
    {
        Node* n = GetNode(scene, node);
        return HasFrames(scene, n) ? &n->m_FlipbookAnim : 0;
    }

    const float* GetNodeAnimationFrameCoords(HScene scene, HNode node)
    {
        Node* n = GetNode(scene, node);
        // Must come before the coordinates are read, because it may fetch the description again
        // and so replace the pointer to them.
        int32_t frame = CurrentFrame(scene, n);
        return frame < 0 ? 0 : n->m_FlipbookAnim.m_TexCoords + frame * 8;
    }

    // Bit 0 flips horizontally and bit 1 vertically. The flags are stored by value in the node, so
    // no check for stale content is needed, and a zeroed description gives false for both.
    void GetNodeFlipbookAnimFlip(HScene scene, HNode node, bool* horizontal, bool* vertical)
    {
        Node* n = GetNode(scene, node);
        *horizontal = (n->m_FlipbookAnim.m_FlipFlags & 1) != 0;
        *vertical = (n->m_FlipbookAnim.m_FlipFlags & 2) != 0;
    }

    // Compares what decides the timing, frame range and pixel size. Coordinates that merely moved
    // do not count as a difference, so they do not restart the animation.
    static bool SameDesc(const FlipbookAnimDesc& a, const FlipbookAnimDesc& b)
    {
        return a.m_Start == b.m_Start && a.m_End == b.m_End && a.m_Playback == b.m_Playback &&
               a.m_TextureWidth == b.m_TextureWidth && a.m_TextureHeight == b.m_TextureHeight && a.m_FPS == b.m_FPS;
    }

    // Fetches the node's animation again from the set it shows now. If the description is in
    // effect the same, the animation runs on undisturbed with the new data; otherwise it starts
    // over from the beginning.
    void RefreshNodeFlipbook(HScene scene, Node* n)
    {
        if (n->m_TextureType != NODE_TEXTURE_TYPE_TEXTURE_SET || n->m_FlipbookAnimHash == 0)
            return;
        HNode node = GetNodeHandle(n);
        FetchTextureSetAnimCallback fetch = scene->m_Callbacks.m_FetchTextureSetAnimCallback;
        // Copied first because the fetch writes over the node's description in place.
        FlipbookAnimDesc previous = n->m_FlipbookAnim;
        int result = -2;
        if (!fetch)
            qeLogError("PlayNodeFlipbookAnim called with node in scene with no FetchTextureSetAnimCallback set.");
        else
            result = fetch(n->m_Texture, n->m_FlipbookAnimHash, &n->m_FlipbookAnim);
        if (result != 0)
        {
            // The node loses its frames but keeps the hash, so a later refresh can find the
            // animation again.
            memset((void*)&n->m_FlipbookAnim, 0, sizeof(n->m_FlipbookAnim));
            CancelAnimation(scene, node, &n->m_FlipbookCursor);
            qeLogWarning("Failed to update animation '%s'.", qeHashReverseSafe64(n->m_FlipbookAnimHash));
            return;
        }
        if (SameDesc(previous, n->m_FlipbookAnim))
            return;
        n->m_FlipbookCursor = 0.0f;
        if (n->m_FlipbookAnim.m_Playback == PLAYBACK_NONE)
        {
            // The new description is a still frame, so an animation left from the old one must not
            // go on moving the cursor.
            CancelAnimation(scene, node, &n->m_FlipbookCursor);
            return;
        }
        AnimationComplete complete = 0;
        void* userdata1 = 0;
        void* userdata2 = 0;
        Animation* running = CursorAnimation(scene, n);
        // A cancelled animation is not carried over or flagged, so its owner still hears that it
        // did not finish when AnimateValue replaces the record.
        if (running && !running->m_Cancelled)
        {
            // The restart keeps the owner's completion; the old record must not report.
            complete = running->m_AnimationComplete;
            userdata1 = running->m_Userdata1;
            userdata2 = running->m_Userdata2;
            // With this flag AnimateValue reuses the record without a report and without releasing
            // its curve. Nothing is lost by that, since cursor animations use a plain linear curve
            // with no release function.
            running->m_AnimationCompleteCalled = 1;
        }
        StartCursorAnimation(scene, n, 0.0f, 1.0f, complete, userdata1, userdata2);
    }

    // ------------------------------------------------------------------
    // Particle-effect nodes

    static bool g_StretchWarned = false;

    // Splits the matrix into position, rotation and scale, as the instance takes them separately.
    // The lengths of the first three columns are the scales, and the columns divided by them form
    // the rotation. The instance gets one scale for all axes, the smaller of x and y, so 2 and 3
    // give 2.
    void PlaceParticleInstance(qeParticle::Context* context, uint32_t instance, const qeVMath::Matrix4& transform)
    {
        qeVMath::Vector3 scale(qeVMath::Length(qeVMath::Vector3(transform.m_Col[0])),
                               qeVMath::Length(qeVMath::Vector3(transform.m_Col[1])),
                               qeVMath::Length(qeVMath::Vector3(transform.m_Col[2])));
        qeVMath::Matrix3 rotation;
        for (int i = 0; i < 3; ++i)
        {
            // A column of length 0 is left as zeros instead of being divided by 0.
            float s = scale[i] != 0.0f ? scale[i] : 1.0f;
            rotation.m_Col[i] = qeVMath::Vector3(transform.m_Col[i]) * (1.0f / s);
        }
        qeParticle::SetPosition(context, instance, qeVMath::Vector3(transform.m_Col[3]));
        qeParticle::SetRotation(context, instance, qeVMath::MakeQuatFromMatrix3(rotation));
        qeParticle::SetScale(context, instance, scale.x < scale.y ? scale.x : scale.y);
    }

    // Creates and starts a new instance at the node's place. Instances from earlier calls keep
    // running, so a node can have several in the list, while its own m_ParticleInstance names only
    // the latest.
    Result PlayNodeParticlefx(HScene scene, HNode node, void* emitter_state_data)
    {
        Node* n = GetNode(scene, node);
        if (n->m_NodeType != NODE_TYPE_PARTICLEFX)
            return RESULT_WRONG_TYPE;
        if (n->m_ParticlefxHash == 0)
        {
            qeLogError("Particle FX node does not have a particle fx set");
            return RESULT_RESOURCE_NOT_FOUND;
        }
        qeArray<ParticleInstance>& alive = scene->m_AliveParticleInstances;
        // Checked before the instance is created, so a created instance always has room in the
        // list, through which UpdateParticlefx later destroys it.
        if (alive.Full())
        {
            qeLogError("Particle FX gui component buffer is full (%d), component disregarded. Increase "
                       "'gui.max_particlefx_count' as needed",
                       (int)alive.Capacity());
            return RESULT_OUT_OF_RESOURCES;
        }
        void** prototype = Find(scene->m_Particlefxs, n->m_ParticlefxHash);
        if (!prototype || !scene->m_ParticlefxContext)
            return RESULT_RESOURCE_NOT_FOUND;
        qeParticle::HInstance instance = qeParticle::CreateInstance(
            scene->m_ParticlefxContext, (qeParticle::HPrototype)*prototype,
            (const qeParticle::StateListener*)emitter_state_data);
        // Changes the node itself and lasts beyond this call. It is done before the transform is
        // calculated. The fallback applies to each such node, but the warning is logged only once.
        if (n->m_AdjustMode == ADJUST_STRETCH)
        {
            n->m_AdjustMode = ADJUST_FIT;
            if (!g_StretchWarned)
            {
                g_StretchWarned = true;
                qeLogWarning("Adjust mode \"Stretch\" is not supported by particlefx nodes, falling back to \"Fit\" "
                             "instead (node '%s').",
                             qeHashReverseSafe64(n->m_NodeId));
            }
        }
        qeVMath::Matrix4 transform;
        CalculateNodeTransform(scene, n, CALCULATE_NODE_SIZE, &transform);
        // Placed before it is started, so the first particles do not appear at the default
        // position.
        PlaceParticleInstance(scene->m_ParticlefxContext, instance, transform);

        // The prototype is stored so that ReloadParticlefxInstances can find the instances made
        // from it.
        ParticleInstance entry = {instance, *prototype, node};
        alive.Push(entry);
        n->m_Particlefx = *prototype;
        n->m_ParticleInstance = instance;
        qeParticle::StartInstance(scene->m_ParticlefxContext, instance);
        return RESULT_OK;
    }

    // Stops every instance the node has in the list, not just the latest. The entries stay until
    // UpdateParticlefx finds them asleep. A node with no instances still gives RESULT_OK.
    Result StopNodeParticlefx(HScene scene, HNode node, bool clear_particles)
    {
        Node* n = GetNode(scene, node);
        if (n->m_NodeType != NODE_TYPE_PARTICLEFX)
            return RESULT_WRONG_TYPE;
        for (ParticleInstance& entry : scene->m_AliveParticleInstances)
        {
            if (entry.m_Node == node)
                qeParticle::StopInstance(scene->m_ParticlefxContext, entry.m_Instance, clear_particles);
        }
        return RESULT_OK;
    }

    // A null value means reset. It reaches only the instances in the list now, so one played later
    // does not get the constant from here.
    static Result ApplyConstant(HScene scene, HNode node, uint64_t emitter_id, uint64_t constant,
                                const qeVMath::Vector4* value)
    {
        Node* n = GetNode(scene, node);
        if (n->m_NodeType != NODE_TYPE_PARTICLEFX)
            return RESULT_WRONG_TYPE;
        for (ParticleInstance& entry : scene->m_AliveParticleInstances)
        {
            if (entry.m_Node != node)
                continue;
            if (value)
                qeParticle::SetRenderConstant(scene->m_ParticlefxContext, entry.m_Instance, emitter_id, constant, *value);
            else
                qeParticle::ResetRenderConstant(scene->m_ParticlefxContext, entry.m_Instance, emitter_id, constant);
        }
        return RESULT_OK;
    }

    Result SetNodeParticlefxConstant(HScene scene, HNode node, uint64_t emitter_id, uint64_t constant,
                                     const qeVMath::Vector4& value)
    {
        return ApplyConstant(scene, node, emitter_id, constant, &value);
    }

    Result ResetNodeParticlefxConstant(HScene scene, HNode node, uint64_t emitter_id, uint64_t constant)
    {
        return ApplyConstant(scene, node, emitter_id, constant, 0);
    }

    // Counts instances rather than nodes, including stopped ones that are not yet cleared away.
    uint32_t GetParticlefxCount(HScene scene)
    {
        return scene->m_AliveParticleInstances.Size();
    }

    // An instance reads its prototype's emitters as it was set up from
    // them, and keeps what it fetched for them: both go with a rebuild.
    void ReloadParticlefxInstances(HScene scene, void* prototype)
    {
        // Matches by prototype and not by node, so instances whose node is already gone are
        // reloaded too.
        for (const ParticleInstance& entry : scene->m_AliveParticleInstances)
        {
            if (entry.m_Instance != 0 && entry.m_Prototype == prototype)
                qeParticle::ReloadInstance(scene->m_ParticlefxContext, entry.m_Instance, true);
        }
    }

    // Destroys the instances that have fallen asleep and finishes the deletion of nodes that
    // waited for them. It has to run regularly, as stopped instances hold their place in the
    // limited list until then.
    void UpdateParticlefx(HScene scene)
    {
        qeArray<ParticleInstance>& alive = scene->m_AliveParticleInstances;
        uint32_t k = 0;
        while (k < alive.Size())
        {
            // A copy, because the loop below may clear the node in the list's own entry while its
            // handle is still being compared.
            ParticleInstance entry = alive[k];
            if (entry.m_Instance != 0 && !qeParticle::IsSleeping(scene->m_ParticlefxContext, entry.m_Instance))
            {
                ++k;
                continue;
            }
            Node* n = entry.m_Node ? GetNodeUnchecked(scene, entry.m_Node) : 0;
            if (n)
            {
                // Cleared only if this was the node's latest instance; a node played again keeps
                // the handle of the newer one.
                if (n->m_ParticleInstance == entry.m_Instance)
                    n->m_ParticleInstance = 0;
                if (n->m_DeleteWhenParticlesDone)
                {
                    // The node waited, detached, for its particles: its final deletion.
                    for (ParticleInstance& other : alive)
                    {
                        // Detaches the node's other instances before its slot is freed. If a node
                        // has two entries and the first falls asleep, the second finds no node on
                        // its turn and is simply destroyed.
                        if (other.m_Node == entry.m_Node)
                            other.m_Node = 0;
                    }
                    // Must come before the slot is freed, and n must not be used after that.
                    ReleaseNodeResources(scene, n);
                    FreeNodeSlot(scene, n->m_Index);
                }
            }
            qeParticle::DestroyInstance(scene->m_ParticlefxContext, entry.m_Instance);
            // The last entry moves into this place, so k is not advanced and that entry is checked
            // next. The list's order carries no meaning, unlike that of the animation array.
            alive.EraseSwap(k);
        }
    }
}
