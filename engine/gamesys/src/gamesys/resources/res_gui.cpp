// GUI scene resources ("guic"): the scene description and every resource it
// names, acquired in a fixed order and released in a fixed order, as the
// resource's content. A reload acquires new content and swaps only when all
// of it loaded; the old content goes with its last holder (gui_resources.h).
#include <qesdk/gamesys/gui_resources.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/render_target.h>

#include <gui_ydf.h>

#include <qesdk/render/material.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include <new>
#include <stdlib.h>
#include <string.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // Estimates the memory of a loaded scene. The arrays are counted by capacity, since that is
    // what they reserve, and the resources they refer to count as pointers: room for two fonts and
    // one effect adds 24 bytes with 8-byte pointers.
    static uint32_t SceneResourceSize(uint32_t file_size, const GuiSceneContent* content)
    {
        return file_size + content->m_FontResources.Capacity() * (uint32_t)sizeof(void*) +
               content->m_ParticlefxResources.Capacity() * (uint32_t)sizeof(void*) +
               content->m_GuiTextures.Capacity() * (uint32_t)sizeof(GuiSceneTexture) + (uint32_t)sizeof(GuiSceneContent) +
               (uint32_t)sizeof(GuiSceneResource);
    }

    // Edits the nodes in place, treating each axis on its own: an automatic node of 0 by 64
    // becomes 1 by 64. Nodes with another size mode keep a zero size.
    void ApplyAutoSizeDefaults(qeGuiYDF::NodeDesc* nodes, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            qeGuiYDF::NodeDesc& node = nodes[i];
            if (node.m_SizeMode != qeGuiYDF::SIZE_MODE_AUTO)
                continue;
            // An automatic size of 0 would make a degenerate quad until the
            // texture is known; 1 keeps the node's transform invertible.
            if (node.m_Size.m_X == 0.0f)
                node.m_Size.m_X = 1.0f;
            if (node.m_Size.m_Y == 0.0f)
                node.m_Size.m_Y = 1.0f;
        }
    }

    // Largest node count a scene may ask for.
    static const uint32_t MAX_SCENE_NODES = 8192;

    // Takes the type as unsigned, so a negative value from the description turns into a very large
    // one and does not slip through the first comparison.
    static bool IsKnownNodeType(uint32_t type)
    {
        return type <= qeGuiYDF::TYPE_TEMPLATE || type == qeGuiYDF::TYPE_PARTICLEFX || type == qeGuiYDF::TYPE_CUSTOM;
    }

    // Stops at the first unknown type and logs it. The filename goes straight into the message, so
    // callers pass a non-null name.
    static bool CheckNodeTypes(const qeGuiYDF::NodeDesc* nodes, uint32_t count, const char* filename)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (!IsKnownNodeType((uint32_t)nodes[i].m_Type))
            {
                qeLogError("Unknown gui node type: %d (in %s)", (int)nodes[i].m_Type, filename);
                return false;
            }
        }
        return true;
    }

    // What a component could not build is refused here, where the whole
    // description is at hand: too many nodes, and node types the set-up
    // does not know.
    static bool CheckSceneDesc(const qeGuiYDF::SceneDesc* desc, const char* filename)
    {
        // The limit itself is allowed: 8192 nodes pass and 8193 are refused.
        if (desc->m_MaxNodes > MAX_SCENE_NODES)
        {
            qeLogError("The GUI scene %s asks for %u nodes, more than the %u a scene can have.", filename, desc->m_MaxNodes,
                       MAX_SCENE_NODES);
            return false;
        }
        // Layouts carry node lists of their own, so the scene's nodes and those of each layout go
        // through the same check.
        if (!CheckNodeTypes(desc->m_Nodes.m_Elements, desc->m_Nodes.m_Count, filename))
            return false;
        for (uint32_t i = 0; i < desc->m_Layouts.m_Count; ++i)
        {
            if (!CheckNodeTypes(desc->m_Layouts[i].m_Nodes.m_Elements, desc->m_Layouts[i].m_Nodes.m_Count, filename))
                return false;
        }
        return true;
    }

    // On success the caller owns the description. One that decodes but fails the checks is freed
    // here and the pointer cleared, so the caller has nothing to free after false.
    static bool DecodeSceneDesc(const void* buffer, uint32_t size, const char* filename, qeGuiYDF::SceneDesc** out)
    {
        const char* name = filename ? filename : "<unknown>";
        if (!DecodeResourceDesc(buffer, size, out))
        {
            qeLogError("Failed to load the GUI scene %s.", name);
            return false;
        }
        if (!CheckSceneDesc(*out, name))
        {
            qeYDF::FreeMessage(*out);
            *out = 0;
            return false;
        }
        return true;
    }

    // Prepares the description and hints at what it refers to, without acquiring a resource.
    // Ownership of the description passes through the preload data to GuiSceneResourceCreate.
    qeResource::Result GuiSceneResourcePreload(const qeResource::PreloadParams* params)
    {
        qeGuiYDF::SceneDesc* desc = 0;
        if (!DecodeSceneDesc(params->m_Buffer, params->m_BufferSize, params->m_Filename, &desc))
            return qeResource::RESULT_FORMAT_ERROR;
        ApplyAutoSizeDefaults(desc->m_Nodes.m_Elements, desc->m_Nodes.m_Count);
        // A layout's nodes are separate from the scene's, so they need the same defaults applied.
        for (uint32_t i = 0; i < desc->m_Layouts.m_Count; ++i)
            ApplyAutoSizeDefaults(desc->m_Layouts[i].m_Nodes.m_Elements, desc->m_Layouts[i].m_Nodes.m_Count);

        qeResource::PreloadHintInfo* hints = params->m_HintInfo;
        // Hints hold no reference for the scene. The references are taken later, in
        // AcquireGuiSceneResources, which also reports what could not be loaded.
        qeResource::PreloadHint(hints, desc->m_Material);
        // The script is optional. The same test guards its acquisition, so a scene without one is
        // neither hinted nor refused.
        if (desc->m_Script && desc->m_Script[0])
            qeResource::PreloadHint(hints, desc->m_Script);
        for (uint32_t i = 0; i < desc->m_Fonts.m_Count; ++i)
            qeResource::PreloadHint(hints, desc->m_Fonts[i].m_Font);
        for (uint32_t i = 0; i < desc->m_Textures.m_Count; ++i)
            qeResource::PreloadHint(hints, desc->m_Textures[i].m_Texture);
        for (uint32_t i = 0; i < desc->m_Particlefxs.m_Count; ++i)
            qeResource::PreloadHint(hints, desc->m_Particlefxs[i].m_Particlefx);
        for (uint32_t i = 0; i < desc->m_Resources.m_Count; ++i)
            qeResource::PreloadHint(hints, desc->m_Resources[i].m_Path);
        *params->m_PreloadData = desc;
        return qeResource::RESULT_OK;
    }

    // The hash of a path's extension with its dot ("/a/b.c.d" -> ".d"); 0 without one.
    static uint64_t ExtensionHash(const char* path)
    {
        const char* dot = strrchr(path, '.');
        return dot ? qeHashString64(dot) : 0;
    }

    // Acquires one resource of one of `extensions` (any type without them)
    // into `*out`, appending nothing on failure.
    static qeResource::Result Acquire(qeResource::HFactory factory, const char* path, void** out,
                                      std::initializer_list<const char*> extensions = {})
    {
        *out = 0;
        // Only the custom resources of a scene come without a list of extensions, since they may
        // be of any type. The other callers name the types they can use, because they later cast
        // the result to them.
        if (extensions.size() == 0)
            return qeResource::Get(factory, path ? path : "", out);
        return GetResourceOfType(factory, path, extensions, out);
    }

    // Fills the content step by step and returns at the first failure without undoing anything.
    // What was acquired so far is already stored in the content, so the caller must then pass it
    // to ReleaseGuiSceneResources, as LoadContent does through LetGoGuiSceneContent.
    qeResource::Result AcquireGuiSceneResources(qeResource::HFactory factory, qeGui::HContext context,
                                                qeGuiYDF::SceneDesc* desc, GuiSceneContent* resource)
    {
        // The content takes the description before anything can fail, so releasing the content
        // frees it on each error path.
        resource->m_SceneDesc = desc;
        qeResource::Result r = Acquire(factory, desc->m_Material, &resource->m_Material, {"materialc"});
        if (r != qeResource::RESULT_OK)
            return r;
        const MaterialResource* material = (const MaterialResource*)resource->m_Material;
        // Nonzero vertex spaces are refused. The material is already stored in the content, so
        // this return needs no release of its own.
        if (material->m_Material && qeRender::GetMaterialVertexSpace(material->m_Material) != 0)
        {
            qeLogError("Failed to create Gui component. This component only supports materials with the Vertex Space "
                       "property set to 'vertex-space-world'");
            return qeResource::RESULT_NOT_SUPPORTED;
        }

        if (desc->m_Script && desc->m_Script[0])
        {
            void* script = 0;
            r = Acquire(factory, desc->m_Script, &script, {"gui_scriptc"});
            if (r != qeResource::RESULT_OK)
                return r;
            resource->m_Script = (qeGui::HScript)script;
        }

        uint32_t count = desc->m_Resources.m_Count;
        // About three entries share a bucket, with at least one bucket: 10 resources give 3
        // buckets, and 2 resources give 1 because 2 / 3 is 0. Capacity is the full count, which is
        // enough even if no name repeats.
        uint32_t buckets = count / 3 > 1 ? count / 3 : 1;
        resource->m_ResourceByName.SetCapacity(buckets, count);
        resource->m_ResourceExtensionByName.SetCapacity(buckets, count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const qeGuiYDF::ResourceDesc& entry = desc->m_Resources[i];
            void* named = 0;
            r = Acquire(factory, entry.m_Path, &named);
            if (r != qeResource::RESULT_OK)
                return r;
            // Both tables use this hash of the name as their key, so an entry has to be put into
            // both, or a resource could be found with the extension of another.
            uint64_t name = qeHashString64(entry.m_Name ? entry.m_Name : "");
            // A name given twice keeps its last resource; the one it had goes back.
            if (void** present = resource->m_ResourceByName.Get(name))
                qeResource::Release(factory, *present);
            // The earlier resource was released just above, so its entry must be overwritten here;
            // otherwise the table would still hold it and release it a second time.
            resource->m_ResourceByName.Put(name, named);
            resource->m_ResourceExtensionByName.Put(name, ExtensionHash(entry.m_Path));
        }

        // Entries are pushed in the order of the description, and a failure ends the load, so
        // index i here is index i in the description. The same goes for the fonts, materials and
        // textures below.
        resource->m_ParticlefxResources.SetCapacity(desc->m_Particlefxs.m_Count);
        for (uint32_t i = 0; i < desc->m_Particlefxs.m_Count; ++i)
        {
            void* effect = 0;
            r = Acquire(factory, desc->m_Particlefxs[i].m_Particlefx, &effect, {"particlefxc"});
            if (r != qeResource::RESULT_OK)
                return r;
            resource->m_ParticlefxResources.Push(effect);
        }

        resource->m_FontResources.SetCapacity(desc->m_Fonts.m_Count);
        // Runs parallel to the font resources: the path hash at an index belongs to the font at
        // that index. The two arrays are pushed and emptied together.
        resource->m_FontPaths.SetCapacity(desc->m_Fonts.m_Count);
        for (uint32_t i = 0; i < desc->m_Fonts.m_Count; ++i)
        {
            void* font = 0;
            r = Acquire(factory, desc->m_Fonts[i].m_Font, &font, {"fontc"});
            if (r != qeResource::RESULT_OK)
                return r;
            uint64_t path_hash = 0;
            qeResource::GetPath(factory, font, &path_hash);
            resource->m_FontResources.Push(font);
            resource->m_FontPaths.Push(path_hash);
        }

        resource->m_MaterialResources.SetCapacity(desc->m_Materials.m_Count);
        for (uint32_t i = 0; i < desc->m_Materials.m_Count; ++i)
        {
            void* named_material = 0;
            r = Acquire(factory, desc->m_Materials[i].m_Material, &named_material, {"materialc"});
            if (r != qeResource::RESULT_OK)
                return r;
            resource->m_MaterialResources.Push(named_material);
        }

        // Both types are looked up once, before the loop. A result of 0 means there is no such
        // type, and the tests below check for it so that a texture does not match a type that was
        // not found.
        qeResource::HResourceType texture_set_type = qeResource::FindTypeByExtension(factory, "texturesetc");
        qeResource::HResourceType render_target_type = qeResource::FindTypeByExtension(factory, "render_targetc");
        resource->m_GuiTextures.SetCapacity(desc->m_Textures.m_Count);
        for (uint32_t i = 0; i < desc->m_Textures.m_Count; ++i)
        {
            void* texture = 0;
            r = Acquire(factory, desc->m_Textures[i].m_Texture, &texture, {"texturec", "texturesetc", "render_targetc"});
            if (r != qeResource::RESULT_OK)
                return r;
            qeResource::HResourceType type = 0;
            r = qeResource::GetType(factory, texture, &type);
            GuiSceneTexture entry = {texture, texture_set_type != 0 && type == texture_set_type, 0};
            if (r == qeResource::RESULT_OK && render_target_type != 0 && type == render_target_type)
            {
                // Nodes draw the render target's colour, through a record
                // that follows the render target's replacements.
                entry.m_RenderTarget = texture;
                // A render target entry holds two references, the target and its colour texture.
                // The field is cleared first so that, if the colour texture cannot be acquired,
                // the target is not left in both fields and released twice.
                entry.m_Resource = 0;
                r = AcquireRenderTargetColorTexture(factory, (RenderTargetResource*)texture, (TextureResource**)&entry.m_Resource);
            }
            // The entry is pushed before the result is looked at. The texture is already acquired,
            // and being in the array is what gets it released when this function returns an error.
            resource->m_GuiTextures.Push(entry);
            if (r != qeResource::RESULT_OK)
                return r;
        }

        // This is the content's own heap copy, given back with free in ReleaseGuiSceneResources,
        // so it does not depend on the description's memory.
        resource->m_ScriptPath = strdup(desc->m_Script ? desc->m_Script : "");
        resource->m_GuiContext = context;
        return qeResource::RESULT_OK;
    }

    // Emptying the array after the releases means that a second call finds nothing to release.
    static void ReleaseAll(qeResource::HFactory factory, qeArray<void*>& resources)
    {
        for (void* resource : resources)
            qeResource::Release(factory, resource);
        resources.SetSize(0);
    }

    // Callback for the table's Iterate, which passes its context as a pointer; that is why the
    // factory handle arrives by address.
    static void ReleaseNamed(qeResource::HFactory* factory, const uint64_t*, void** resource)
    {
        qeResource::Release(*factory, *resource);
    }

    // Gives back what AcquireGuiSceneResources took, including from a content it filled only in
    // part: handles not reached are null and are skipped. Fields are cleared as they go, so a
    // repeated call does not release them again.
    void ReleaseGuiSceneResources(qeResource::HFactory factory, GuiSceneContent* resource)
    {
        ReleaseAll(factory, resource->m_ParticlefxResources);
        ReleaseAll(factory, resource->m_FontResources);
        resource->m_FontPaths.SetSize(0);
        ReleaseAll(factory, resource->m_MaterialResources);
        for (const GuiSceneTexture& texture : resource->m_GuiTextures)
        {
            // A plain texture has one reference to give back, a render target entry up to two. The
            // colour texture goes before the render target it came from.
            if (texture.m_Resource)
                qeResource::Release(factory, texture.m_Resource);
            if (texture.m_RenderTarget)
                qeResource::Release(factory, texture.m_RenderTarget);
        }
        resource->m_GuiTextures.SetSize(0);
        // The resources must be released before the table is cleared, since the table holds the
        // handles. The extension table holds plain hashes and needs no releases.
        resource->m_ResourceByName.Iterate(ReleaseNamed, &factory);
        resource->m_ResourceByName.Clear();
        resource->m_ResourceExtensionByName.Clear();
        if (resource->m_Script)
            qeResource::Release(factory, resource->m_Script);
        resource->m_Script = 0;
        // Null when the content never received a description or has already given it up.
        if (resource->m_SceneDesc)
            qeYDF::FreeMessage(resource->m_SceneDesc);
        resource->m_SceneDesc = 0;
        free(resource->m_ScriptPath);
        resource->m_ScriptPath = 0;
        if (resource->m_Material)
            qeResource::Release(factory, resource->m_Material);
        resource->m_Material = 0;
    }

    // The object is constructed in memory from calloc, so it must be taken down by DeleteContent
    // and not by a delete expression. Returns null when there is no memory.
    static GuiSceneContent* NewContent()
    {
        void* memory = calloc(1, sizeof(GuiSceneContent));
        return memory ? new (memory) GuiSceneContent() : 0;
    }

    // Runs the destructor by hand, which frees the arrays and tables, and then returns the memory
    // to the allocator it came from. The resources inside must have been released before.
    static void DeleteContent(GuiSceneContent* content)
    {
        content->~GuiSceneContent();
        free(content);
    }

    // Adds a holder, which must be matched by one LetGoGuiSceneContent. Returning the content lets
    // the caller store it in the same expression.
    GuiSceneContent* HoldGuiSceneContent(GuiSceneContent* content)
    {
        ++content->m_Holders;
        return content;
    }

    // The last holder to let go releases the resources and deletes the content. With the resource
    // and two components holding it the count is 3, so the first two calls merely count down to 1
    // and the third frees it. The pointer must not be used by a caller after letting go.
    void LetGoGuiSceneContent(qeResource::HFactory factory, GuiSceneContent* content)
    {
        if (--content->m_Holders > 0)
            return;
        ReleaseGuiSceneResources(factory, content);
        DeleteContent(content);
    }

    // New content from `desc` (taken over, also on failure), with the
    // caller as its one holder; null when any of it did not load.
    static qeResource::Result LoadContent(qeResource::HFactory factory, qeGui::HContext context, qeGuiYDF::SceneDesc* desc,
                                          GuiSceneContent** out_content)
    {
        *out_content = 0;
        GuiSceneContent* content = NewContent();
        if (!content)
        {
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        // The count has to be 1 before loading, because the failure path below lets go of this one
        // hold to release whatever was acquired.
        content->m_Holders = 1;
        qeResource::Result r = AcquireGuiSceneResources(factory, context, desc, content);
        if (r != qeResource::RESULT_OK)
        {
            // Frees the description as well, since the content took it over at the start of the
            // acquisition.
            LetGoGuiSceneContent(factory, content);
            return r;
        }
        *out_content = content;
        return qeResource::RESULT_OK;
    }

    // Builds the small outer resource that stays at one address, and loads the content it points
    // to. The descriptor is set after everything has loaded, so a failed create leaves nothing in
    // it.
    qeResource::Result GuiSceneResourceCreate(const qeResource::CreateParams* params)
    {
        qeGuiYDF::SceneDesc* desc = (qeGuiYDF::SceneDesc*)params->m_PreloadData;
        if (!desc && !DecodeSceneDesc(params->m_Buffer, params->m_BufferSize, params->m_Filename, &desc))
            return qeResource::RESULT_FORMAT_ERROR;
        GuiSceneResource* resource = (GuiSceneResource*)calloc(1, sizeof(GuiSceneResource));
        if (!resource)
        {
            // LoadContent has not run yet, so the description still belongs to this function.
            qeYDF::FreeMessage(desc);
            return qeResource::RESULT_OUT_OF_MEMORY;
        }
        qeResource::Result r = LoadContent(params->m_Factory, (qeGui::HContext)params->m_Context, desc, &resource->m_Content);
        if (r != qeResource::RESULT_OK)
        {
            // LoadContent has already disposed of the description, so the outer resource is all
            // that is left to free.
            free(resource);
            return r;
        }
        qeResource::DescriptorSetResource(params->m_Resource, resource);
        qeResource::DescriptorSetResourceSize(params->m_Resource, SceneResourceSize(params->m_FileSize, resource->m_Content));
        return qeResource::RESULT_OK;
    }

    qeResource::Result GuiSceneResourceDestroy(const qeResource::DestroyParams* params)
    {
        GuiSceneResource* resource = (GuiSceneResource*)qeResource::DescriptorGetResource(params->m_Resource);
        // Drops the resource's own hold. If a component still holds the content, it outlives the
        // resource and goes when that component lets go.
        LetGoGuiSceneContent(params->m_Factory, resource->m_Content);
        free(resource);
        return qeResource::RESULT_OK;
    }

    // The resource keeps its address (prototypes and components point at
    // it) and takes the new content; components set up from the old one
    // keep it until they set up again or go.
    qeResource::Result GuiSceneResourceRecreate(const qeResource::RecreateParams* params)
    {
        qeGuiYDF::SceneDesc* desc = 0;
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        if (!params->m_Buffer ||
            !DecodeSceneDesc(params->m_Buffer, params->m_BufferSize, qeResource::GetRecreateName(params, &text), &desc))
            return qeResource::RESULT_FORMAT_ERROR;
        GuiSceneContent* fresh = 0;
        // The new content is acquired while the old one still holds its references, so a resource
        // named by both stays referenced through the swap. On failure the old content is still in
        // place and its size unchanged.
        qeResource::Result r = LoadContent(params->m_Factory, (qeGui::HContext)params->m_Context, desc, &fresh);
        if (r != qeResource::RESULT_OK)
            return r;
        GuiSceneResource* resource = (GuiSceneResource*)qeResource::DescriptorGetResource(params->m_Resource);
        GuiSceneContent* old = resource->m_Content;
        // The pointer is replaced before the old content is let go, so the resource does not point
        // at freed memory if that was the last hold.
        resource->m_Content = fresh;
        LetGoGuiSceneContent(params->m_Factory, old);
        qeResource::DescriptorSetResourceSize(params->m_Resource, SceneResourceSize(params->m_FileSize, fresh));
        return qeResource::RESULT_OK;
    }

    qeResource::Result GuiSceneResourceTypeRegister(qeResource::TypeRegisterContext* context, qeResource::HResourceType type)
    {
        void* gui_context = context->FindContext(qeHashString64("guic"));
        // Without the GUI context the type cannot be set up, since create and reload pass it on to
        // the content they load.
        if (!gui_context)
        {
            qeLogError("Missing resource context 'guic' when registering resource type 'guic'");
            return qeResource::RESULT_INVAL;
        }
        return qeResource::SetupType(context, type, gui_context, GuiSceneResourcePreload, GuiSceneResourceCreate, 0,
                                     GuiSceneResourceDestroy, GuiSceneResourceRecreate);
    }

    void RegisterGuiResourceType()
    {
        static ResourceTypeRegistration registration;
        RegisterResourceTypeOnce(&registration, "guic", GuiSceneResourceTypeRegister);
    }
}
