// The extension registry: one process-wide list of descriptors, newest first,
// and the passes the engine runs over it.
#include <qesdk/extension/extension.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

#include <ylib/dstrings.h>
#include <ylib/profile.h>

#include <string.h>

namespace qeExtension
{
    // With 8-byte pointers the link takes 8 bytes, the name 16, the eight callbacks 64 and the
    // flags 1: 89 bytes, padded to 96. A further pointer would break this check.
    static_assert(sizeof(ExtensionDescriptor) <= 96, "the registry owns only the first 96 bytes of an extension's storage");
    static_assert(sizeof(DescriptorStorage) == DESCRIPTOR_STORAGE_SIZE, "extensions reserve exactly 128 bytes");

    // Constant-initialised, so registration functions may run from static
    // initialisers in any order.
    static ExtensionDescriptor* g_FirstExtension = 0;
    // The extension whose application initialiser is running; only then may
    // it register render callbacks.
    static ExtensionDescriptor* g_RunningExtension = 0;

    void AddExtensionDescriptor(ExtensionDescriptor* descriptor, uint32_t descriptor_size, const char* name,
                                FAppInitialize app_initialize, FAppFinalize app_finalize,
                                FInitialize initialize, FFinalize finalize,
                                FUpdate update, FOnEvent on_event)
    {
        QE_ASSERT(descriptor != 0);
        // The caller passes the size of its whole storage; it must cover the descriptor because
        // the memset below writes that many bytes.
        QE_ASSERT(descriptor_size >= sizeof(ExtensionDescriptor));
        QE_ASSERT(name != 0);

        char stored_name[MAX_NAME_LENGTH + 1];
        // The name is cut before the search, so names are compared in the form in which they are
        // stored. "TwentyCharacterName!" and "TwentyCharacterOther" both become "TwentyCharacter"
        // and collide.
        qeStrCopy(stored_name, name, sizeof(stored_name));

        // Look before writing: the descriptor may already be in the list (a
        // registration function run twice), and overwriting its link would
        // cut the list or make it point at itself.
        for (ExtensionDescriptor* other = g_FirstExtension; other; other = other->m_Next)
        {
            // The address test catches the same storage registered again, even under another name;
            // the name test catches different storage with a taken name.
            if (other == descriptor || strcmp(other->m_Name, stored_name) == 0)
            {
                qeLogError("Extension %s is already registered!", stored_name);
                return;
            }
        }

        // Clearing also resets the flags and both render callbacks, which are not parameters here,
        // so storage registered again after ClearExtensions starts unmarked.
        memset(descriptor, 0, sizeof(ExtensionDescriptor));
        memcpy(descriptor->m_Name, stored_name, sizeof(stored_name));
        descriptor->m_AppInitialize = app_initialize;
        descriptor->m_AppFinalize = app_finalize;
        descriptor->m_Initialize = initialize;
        descriptor->m_Finalize = finalize;
        descriptor->m_Update = update;
        descriptor->m_OnEvent = on_event;
        // The link must take the old head before the head moves; the other way round the
        // descriptor would point at itself.
        descriptor->m_Next = g_FirstExtension;
        g_FirstExtension = descriptor;
    }

    bool RegisterCallback(CallbackType type, FCallback callback)
    {
        // The callback is stored in the descriptor whose initialiser is running, so without one
        // there is nowhere to put it.
        if (!g_RunningExtension)
        {
            qeLogError("Cannot call qeExtension::RegisterCallback outside of AppInitialize");
            return false;
        }
        switch (type)
        {
        case CALLBACK_PRE_RENDER:
            g_RunningExtension->m_PreRender = callback;
            return true;
        case CALLBACK_POST_RENDER:
            g_RunningExtension->m_PostRender = callback;
            return true;
        }
        // A type outside the two cases ends here: nothing is stored and nothing is logged, and the
        // initialiser learns of it only from the result.
        return false;
    }

    void ClearExtensions()
    {
        // Only the head is dropped. The descriptors keep their links, flags and callbacks until
        // they are registered again.
        g_FirstExtension = 0;
        g_RunningExtension = 0;
    }

    const ExtensionDescriptor* GetFirstExtension()
    {
        return g_FirstExtension;
    }

    const ExtensionDescriptor* GetNextExtension(const ExtensionDescriptor* extension)
    {
        return extension ? extension->m_Next : 0;
    }

    int32_t AppInitialize(AppInitParams* params)
    {
        for (ExtensionDescriptor* ed = g_FirstExtension; ed; ed = ed->m_Next)
        {
            // An extension without an application initialiser is skipped before the mark is set,
            // so it gets neither events nor render callbacks.
            if (!ed->m_AppInitialize)
                continue;
            // This has to be set before the call, because RegisterCallback writes into this
            // descriptor while the initialiser runs.
            g_RunningExtension = ed;
            int32_t result = ed->m_AppInitialize(params);
            if (result != 0)
            {
                qeLogError("Failed to initialize (app-level) extension: %s", ed->m_Name);
                // The early return must reset this too, or RegisterCallback would still be
                // accepted after the pass. Extensions started earlier keep their marks, so
                // AppFinalize can still finalise them.
                g_RunningExtension = 0;
                return result;
            }
            ed->m_Flags |= FLAG_APP_INITIALIZED;
        }
        g_RunningExtension = 0;
        return 0;
    }

    void AppFinalize(AppInitParams* params)
    {
        for (ExtensionDescriptor* ed = g_FirstExtension; ed; ed = ed->m_Next)
        {
            // The mark is read before it is cleared, as the decision below depends on its old
            // value.
            bool initialized = (ed->m_Flags & FLAG_APP_INITIALIZED) != 0;
            // Every mark goes, finaliser or not: after a reboot an extension
            // counts as started only once its initialiser succeeds again.
            ed->m_Flags &= (uint8_t)~FLAG_APP_INITIALIZED;
            if (!initialized || !ed->m_AppFinalize)
                continue;
            if (ed->m_AppFinalize(params) != 0)
                qeLogError("Failed to finalize (app-level) extension: %s", ed->m_Name);
        }
    }

    void Initialize(InitParams* params)
    {
        for (ExtensionDescriptor* ed = g_FirstExtension; ed; ed = ed->m_Next)
        {
            // Without an engine-level initialiser the mark is never set, so the update and
            // finalise callbacks of such an extension are not called.
            if (!ed->m_Initialize)
                continue;
            if (ed->m_Initialize(params) != 0)
            {
                qeLogError("Failed to initialize extension: %s", ed->m_Name);
                // The failed extension stays unmarked, which keeps it out of Update and Finalize
                // while the rest of the list still starts.
                continue;
            }
            ed->m_Flags |= FLAG_INITIALIZED;
        }
    }

    void Finalize(InitParams* params)
    {
        for (ExtensionDescriptor* ed = g_FirstExtension; ed; ed = ed->m_Next)
        {
            bool initialized = (ed->m_Flags & FLAG_INITIALIZED) != 0;
            // Only this bit is cleared. The application mark stays until AppFinalize, so events
            // can still be delivered between the two passes.
            ed->m_Flags &= (uint8_t)~FLAG_INITIALIZED;
            if (!initialized || !ed->m_Finalize)
                continue;
            if (ed->m_Finalize(params) != 0)
                qeLogError("Failed to finalize extension: %s", ed->m_Name);
        }
    }

    void Update(InitParams* params)
    {
        for (ExtensionDescriptor* ed = g_FirstExtension; ed; ed = ed->m_Next)
        {
            if (!ed->m_Update || (ed->m_Flags & FLAG_INITIALIZED) == 0)
                continue;
            uint32_t scope_hash = 0;
            qeProfile::EnterScope(ed->m_Name, &scope_hash);
            // A failing update is only logged: LeaveScope is still reached, so the profile scope
            // is closed, and the extension keeps its mark and is called again in the next pass.
            if (ed->m_Update(params) != 0)
                qeLogError("Failed to update extension: %s", ed->m_Name);
            qeProfile::LeaveScope(ed->m_Name, &scope_hash);
        }
    }

    void PreRender(InitParams* params)
    {
        for (ExtensionDescriptor* ed = g_FirstExtension; ed; ed = ed->m_Next)
        {
            // The mark is needed besides the pointer: an initialiser may register a render
            // callback and then fail, which leaves the callback stored in an extension that did
            // not start.
            if (ed->m_PreRender && (ed->m_Flags & FLAG_APP_INITIALIZED) != 0)
                ed->m_PreRender(params);
        }
    }

    void PostRender(InitParams* params)
    {
        for (ExtensionDescriptor* ed = g_FirstExtension; ed; ed = ed->m_Next)
        {
            if (ed->m_PostRender && (ed->m_Flags & FLAG_APP_INITIALIZED) != 0)
                ed->m_PostRender(params);
        }
    }

    void DispatchEvent(InitParams* params, const Event* event)
    {
        for (ExtensionDescriptor* ed = g_FirstExtension; ed; ed = ed->m_Next)
        {
            // The application mark decides here, so an extension whose engine-level initialiser
            // failed still receives events.
            if (ed->m_OnEvent && (ed->m_Flags & FLAG_APP_INITIALIZED) != 0)
                ed->m_OnEvent(params, event);
        }
    }
}
