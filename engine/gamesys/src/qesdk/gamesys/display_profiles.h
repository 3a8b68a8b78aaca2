#pragma once
// The "display_profilesc" resource type: a compiled `display_profiles`
// message loaded into a qeRender::DisplayProfiles record, which is the
// resource object. A reload replaces the object (the old record is destroyed
// after the reload callbacks ran), so holders take the object again after a
// reload; a reload that fails keeps the old record in force.
// Main thread only.
#include <stdint.h>

#include <qesdk/render/display_profiles.h>
#include <qesdk/resource/resource.h>

namespace qeGameSystem
{
    // Decodes the whole buffer and fills the record, named by the hash of the
    // path: OK, or FORMAT_ERROR (logged) with the record untouched.
    qeResource::Result LoadDisplayProfilesFromBuffer(qeResource::HFactory factory, const void* buffer, uint32_t size,
                                                     qeRender::HDisplayProfiles profiles, const char* path);

    // Resource callbacks of "display_profilesc".
    qeResource::Result ResDisplayProfilesCreate(const qeResource::CreateParams* params);
    qeResource::Result ResDisplayProfilesDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResDisplayProfilesRecreate(const qeResource::RecreateParams* params);

    // Links the type into the engine's registration list (once).
    void RegisterDisplayProfilesResourceType();
}
