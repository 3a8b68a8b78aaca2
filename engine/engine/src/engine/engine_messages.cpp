// The "@system" socket: data description messages that end, reboot and
// tune the running engine. Each takes effect at the end of the frame that
// dispatches it (after the collections were updated and rendered).
#include "engine/engine_private.h"
#include "engine/engine_step.h"
#include "script/script_engine.h"

#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/graphics/graphics.h>
#include <qesdk/render/render.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>
#include <qesdk/ylib/ylib.h>

#include "engine_ydf.h"
#include "system_ydf.h"

#include <stdlib.h>

namespace qeEngine
{
    // Acts on messages posted to the engine's system socket. OnSystemMessage rejects messages
    // without a descriptor or with too short a payload, turns the payload's offsets into pointers,
    // then picks a handler by comparing descriptor addresses. Exit, reboot and update frequency go
    // on to engine functions defined elsewhere, while recording, vsync and physics debug change
    // fields of the Engine directly. The recorder and its pixel buffer live in m_RecordData, are
    // set together by StartRecording and are released together by StopRecording.
    static const char SYSTEM_SOCKET_NAME[] = "@system";

    static const char* SenderSocketName(const qeMessage::Message* message)
    {
        // A socket without a registered name yields null here, so the log line falls back to the
        // reverse-hashed text of the socket id.
        const char* name = qeMessage::GetSocketName(message->m_Sender.m_Socket);
        return name ? name : qeHashReverseSafe64(message->m_Sender.m_Socket);
    }

    // Can be called with no recording running: the recorder is checked, free accepts null, and the
    // cleared fields make a second call do nothing. m_FramePeriod and m_FrameCount keep their
    // values.
    void StopRecording(Engine* engine)
    {
        RecordData& record = engine->m_RecordData;
        if (record.m_Recorder)
            qeRecord::Delete(record.m_Recorder);
        free(record.m_Buffer);
        record.m_Recorder = 0;
        record.m_Buffer = 0;
        record.m_BufferSize = 0;
    }

    static void StartRecording(Engine* engine, const qeEngineYDF::StartRecord* request)
    {
        RecordData& record = engine->m_RecordData;
        // Zero or a negative period becomes 1, so the stored period is never zero. It is written
        // before the recorder exists and therefore changes even if the start fails below.
        record.m_FramePeriod = request->m_FramePeriod > 0 ? (uint32_t)request->m_FramePeriod : 1;
        // Without a graphics context the size stays 0 x 0, which makes the buffer size 0 and ends
        // in the failure branch below.
        int32_t x = 0, y = 0, width = 0, height = 0;
        if (engine->m_GraphicsContext)
            qeGraphics::GetViewport(engine->m_GraphicsContext, &x, &y, &width, &height);
        qeRecord::Params params;
        qeRecord::NewParams(&params);
        // Negative sizes are clamped before the cast, since -1 would otherwise turn into
        // 4294967295.
        params.m_Width = width > 0 ? (uint32_t)width : 0;
        params.m_Height = height > 0 ? (uint32_t)height : 0;
        params.m_Filename = request->m_FileName;
        params.m_Fps = request->m_Fps > 0 ? (uint32_t)request->m_Fps : 30;
        // A recording already running is replaced, not leaked.
        StopRecording(engine);
        // The new recorder stays in a local until its buffer exists too, so m_RecordData never
        // holds one without the other. As the old recording has already been stopped, a failure
        // from here on leaves none running.
        void* recorder = 0;
        int32_t result = qeRecord::New(&params, &recorder);
        if (result != qeRecord::RESULT_OK || !recorder)
        {
            qeLogError("Unable to start recording (%d)", result);
            return;
        }
        // Four bytes per pixel, widened to 64 bits before multiplying so that the product cannot
        // wrap at 32 bits: 1280 x 720 gives 3686400. Zero, or a size that m_BufferSize could not
        // hold, counts as a failed allocation.
        uint64_t size = (uint64_t)params.m_Width * params.m_Height * 4u;
        uint8_t* buffer = size > 0 && size <= 0xFFFFFFFFull ? (uint8_t*)malloc((size_t)size) : 0;
        if (!buffer)
        {
            qeRecord::Delete(recorder);
            qeLogError("Unable to start recording (%d)", qeRecord::RESULT_NOT_AVAILABLE);
            return;
        }
        record.m_Recorder = recorder;
        record.m_Buffer = buffer;
        record.m_BufferSize = (uint32_t)size;
        record.m_FrameCount = 0;
    }

    // Negative intervals are treated as 0, and a request for the current interval returns early
    // without disturbing the pacing. Pacing is reset only while m_UpdateFrequency is 0; with any
    // other frequency just the interval changes.
    static void SetVsync(Engine* engine, int32_t swap_interval)
    {
        if (swap_interval < 0)
            swap_interval = 0;
        if (swap_interval == engine->m_SwapInterval)
            return;
        // The graphics context gets the new interval at the next step.
        engine->m_SwapInterval = swap_interval;
        if (engine->m_UpdateFrequency == 0)
            ResetPacing(engine);
    }

    static void TogglePhysicsDebug(Engine* engine)
    {
        // A development aid: only builds running with the debug flag.
        if (!qeYlib::GetDebugFlag())
            return;
        // Each flag is inverted on its own, so if 2D and 3D differ beforehand they still differ
        // afterwards.
        engine->m_PhysicsContext2D.m_Debug = !engine->m_PhysicsContext2D.m_Debug;
        engine->m_PhysicsContext3D.m_Debug = !engine->m_PhysicsContext3D.m_Debug;
    }

    static void Reboot(Engine* engine, const qeEngineYDF::Reboot* request)
    {
        // The array is local and gone once this function returns, so RequestReboot must not keep
        // the pointer to it.
        const char* const args[MAX_REBOOT_USER_ARGS] = {request->m_Arg1, request->m_Arg2, request->m_Arg3,
                                                        request->m_Arg4, request->m_Arg5, request->m_Arg6};
        RequestReboot(engine, args);
    }

    static void RunScript(Engine* engine, const qeEngineYDF::RunScript* request)
    {
        // Running a module needs both the resource factory and the script context; lacking either,
        // the request is logged and dropped.
        if (!engine->m_Factory || !engine->m_ScriptContext)
        {
            qeLogError("No script context to run the module in.");
            return;
        }
        qeGameObject::RunLuaModule(engine->m_Factory, engine->m_ScriptContext, &request->m_Module);
    }

    // user_data must be the Engine that owns the socket, as it is cast without a check.
    void OnSystemMessage(qeMessage::Message* message, void* user_data)
    {
        Engine* engine = (Engine*)user_data;
        const qeYDF::MessageDescriptor* descriptor = message->m_Descriptor;
        if (!descriptor)
        {
            qeLogError("Only system messages can be sent to the '%s' socket. Message sent from: %s:%s#%s",
                       SYSTEM_SOCKET_NAME, SenderSocketName(message), qeHashReverseSafe64(message->m_Sender.m_Path),
                       qeHashReverseSafe64(message->m_Sender.m_Fragment));
            return;
        }
        // A payload shorter than its record would be read past its end.
        if (message->m_DataSize < descriptor->m_Size)
        {
            qeLogError("The system message '%s' sent to socket '%s' from %s:%s#%s is truncated (%u of %u bytes).",
                       descriptor->m_Name, SYSTEM_SOCKET_NAME, SenderSocketName(message),
                       qeHashReverseSafe64(message->m_Sender.m_Path), qeHashReverseSafe64(message->m_Sender.m_Fragment),
                       message->m_DataSize, descriptor->m_Size);
            return;
        }
        // Rewrites the payload in place, so it has to run after the size check and before a
        // handler reads a string field such as m_FileName or m_Arg1.
        qeYDF::ResolvePointers(descriptor, message->m_Data);
        const void* data = message->m_Data;

        // Types are matched by the descriptor's address, not by name or hash, so a sender must use
        // the very same descriptor object. Any other descriptor falls through to the error at the
        // end.
        if (descriptor == &qeEngineYDF::Exit_DESCRIPTOR)
        {
            RequestExit(engine, ((const qeEngineYDF::Exit*)data)->m_Code);
        }
        else if (descriptor == &qeEngineYDF::Reboot_DESCRIPTOR)
        {
            Reboot(engine, (const qeEngineYDF::Reboot*)data);
        }
        else if (descriptor == &qeEngineYDF::ToggleProfile_DESCRIPTOR)
        {
            ProfilerToggle();
        }
        else if (descriptor == &qeEngineYDF::TogglePhysicsDebug_DESCRIPTOR)
        {
            TogglePhysicsDebug(engine);
        }
        else if (descriptor == &qeEngineYDF::StartRecord_DESCRIPTOR)
        {
            StartRecording(engine, (const qeEngineYDF::StartRecord*)data);
        }
        else if (descriptor == &qeEngineYDF::StopRecord_DESCRIPTOR)
        {
            // StopRecording would accept an idle state silently; the test is here so that a stray
            // stop request gets logged.
            if (engine->m_RecordData.m_Recorder)
                StopRecording(engine);
            else
                qeLogError("No recording in progress");
        }
        else if (descriptor == &qeEngineYDF::SetUpdateFrequency_DESCRIPTOR)
        {
            SetUpdateFrequency(engine, ((const qeEngineYDF::SetUpdateFrequency*)data)->m_Frequency);
        }
        else if (descriptor == &qeEngineYDF::HideApp_DESCRIPTOR)
        {
            // Without a graphics context there is no window to iconify, and the message is ignored
            // without a log line.
            if (engine->m_GraphicsContext)
                qeGraphics::IconifyWindow(engine->m_GraphicsContext);
        }
        else if (descriptor == &qeEngineYDF::SetVsync_DESCRIPTOR)
        {
            SetVsync(engine, ((const qeEngineYDF::SetVsync*)data)->m_SwapInterval);
        }
        else if (descriptor == &qeEngineYDF::RunScript_DESCRIPTOR)
        {
            RunScript(engine, (const qeEngineYDF::RunScript*)data);
        }
        else if (descriptor == &qeEngineYDF::ResumeRendering_DESCRIPTOR)
        {
            // Only clears the paused state; no message handled here sets it.
            if (engine->m_RenderContext)
                qeRender::SetRenderingPaused(engine->m_RenderContext, false);
        }
        else
        {
            qeLogError("Unknown system message '%s' sent to socket '%s' from %s:%s#%s.", descriptor->m_Name,
                       SYSTEM_SOCKET_NAME, SenderSocketName(message), qeHashReverseSafe64(message->m_Sender.m_Path),
                       qeHashReverseSafe64(message->m_Sender.m_Fragment));
        }
    }
}
