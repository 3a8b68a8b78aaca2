#pragma once
// The preloader: loads a resource and everything it refers to over several
// frames without blocking the frame.
//
// Files are read, and each type's preload callback runs, on the preloader's
// "AsyncLoad" thread. A preload callback names the resources its file needs
// with PreloadHint (through the PreloadHintInfo in its parameters); they
// become children of the resource being loaded. Resources are then created on
// the owner's thread bottom-up, children before parents, so a parent's create
// callback finds its children already loaded in the factory. The owner calls
// UpdatePreloader once per frame with a time budget until it stops answering
// RESULT_PENDING.
//
// Only PreloadHint may be called from other threads; everything else belongs
// to the thread that created the preloader.
#include <stdint.h>
#include <qesdk/resource/provider.h>
#include <qesdk/resource/resource_result.h>

namespace qeResource
{
    struct Preloader;
    typedef Preloader* HPreloader;

    const uint32_t MAX_PRELOADER_REQUESTS = 1024;   // resources one preloader tracks at a time (the root included)

    // Handed to preload callbacks inside PreloadParams::m_HintInfo.
    struct PreloadHintInfo
    {
        HPreloader m_Preloader;
        int16_t    m_Parent;     // the request whose file is being preloaded
    };

    // Called once when the root resource has loaded; false turns the result into RESULT_NOT_LOADED.
    typedef bool (*FPreloaderCompleteCallback)(void* user_data);

    // Lifetime
    HPreloader NewPreloader(HFactory factory, const char* path);                                 // one root path
    HPreloader NewPreloaderForPaths(HFactory factory, const char* const* paths, uint32_t count); // root = paths[0]; the others load beside it (count >= 1)
    void       DeletePreloader(HPreloader preloader);                                            // finishes the work, releases what the preloader holds, joins its thread

    // Progress
    Result     UpdatePreloader(HPreloader preloader, FPreloaderCompleteCallback complete_callback,
                               void* user_data, uint32_t soft_time_limit);                      // RESULT_PENDING while work remains, then the root's result

    // Hints (any thread)
    bool       PreloadHint(PreloadHintInfo* info, const char* path);                             // queues path as a child of info's request; false for null info or path, or a bad path
}
