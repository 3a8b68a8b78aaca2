// What a GUI scene asks of its component through callbacks: the address
// and game object of a script, path resolution, named resources of the
// scene resource, per-node material constants, dynamic textures as texture
// resources and flipbook data of texture sets.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <texture_set_ydf.h>

#include <qesdk/gameobject/gameobject.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/font/text_layout.h>
#include <qesdk/gamesys/font.h>
#include <qesdk/gamesys/label.h>
#include <qesdk/gamesys/material.h>
#include <qesdk/gamesys/texture.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/gui/gui_script.h>
#include <qesdk/render/font_map.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/message.h>

#include "comp_gui_private.h"
#include "comp_private.h"

namespace qeGameSystem
{
    // The scene's user data is cast without a type check, so it has to be the GuiComponent that
    // owns the scene. A null scene gives a null component.
    static GuiComponent* ComponentOf(qeGui::HScene scene)
    {
        return scene ? (GuiComponent*)qeGui::GetSceneUserData(scene) : 0;
    }

    // ------------------------------------------------------------------ context callbacks

    static bool GetURL(qeGui::HScene scene, void* out)
    {
        // The out pointer is untyped in the callback signature; the caller must pass a
        // qeMessage::URL.
        qeMessage::URL* url = (qeMessage::URL*)out;
        GuiComponent* component = ComponentOf(scene);
        // Without a component or game object there is no address to give, so this returns false
        // with the URL untouched.
        if (!component || !component->m_Instance)
            return false;
        qeGameObject::HInstance instance = component->m_Instance;
        url->m_Socket = qeGameObject::GetCollectionSocket(qeGameObject::GetInstanceCollection(instance));
        url->m_Path = qeGameObject::GetInstanceId(instance);
        uint64_t fragment = 0;
        // Socket and path are already written by now. If the component id can't be found, the
        // error is logged, m_Fragment keeps the value the caller had in it, and the function still
        // returns true, so the address then names the game object with whatever fragment was there
        // before.
        qeGameObject::Result result = qeGameObject::GetComponentIdAt(instance, component->m_ComponentIndex, &fragment);
        if (result != qeGameObject::RESULT_OK)
            qeLogError("Could not find gui component: %d", (int)result);
        else
            url->m_Fragment = fragment;
        return true;
    }

    // Turns a path from a script into an identifier relative to the component's game object. The
    // result is 0 when the scene has no component or the component has no instance.
    static uint64_t ResolvePath(qeGui::HScene scene, const char* path, uint32_t length)
    {
        GuiComponent* component = ComponentOf(scene);
        if (!component || !component->m_Instance)
            return 0;
        // An empty path means the game object itself, so its own id is returned. The length serves
        // only this test and isn't passed on, so for other paths the string has to be
        // null-terminated.
        if (length == 0)
            return qeGameObject::GetInstanceId(component->m_Instance);
        return qeGameObject::GetAbsoluteIdentifier(component->m_Instance, path);
    }

    // Measured as the node would draw it, so a text node made by a script
    // gets the size its text shows at.
    static void GetTextMetrics(qeFont::Font* font, const char* text, float width, bool line_break, float leading, float tracking,
                               qeGui::TextMetrics* out)
    {
        // Cleared first, so a caller that gets no layout reads zero for every metric rather than
        // leftover memory.
        memset(out, 0, sizeof(*out));
        FontResource* resource = GuiFontResource(font);
        qeRender::HFontMap map = resource ? GetFontResourceFontMap(resource) : 0;
        FontMapTextSettings settings;
        settings.m_Width = width;
        settings.m_Leading = leading;
        settings.m_Tracking = tracking;
        settings.m_LineBreak = line_break;
        qeFont::TextLayout* layout = NewFontMapTextLayout(map, text, settings);
        if (!layout)
            return;
        // The metrics go into a local of the render type because the GUI has its own struct. The
        // layout is needed only for this measurement and must be released here, after the metrics
        // are read; the early return above has no layout to release.
        qeRender::TextMetrics metrics;
        qeRender::GetTextLayoutMetrics(map, layout, &metrics);
        qeFont::ReleaseTextLayout(layout);
        out->m_Width = metrics.m_Width;
        out->m_Height = metrics.m_Height;
        out->m_MaxAscent = metrics.m_MaxAscent;
        out->m_MaxDescent = metrics.m_MaxDescent;
    }

    // The second callback slot is left null. The callbacks belong to the context, not to one
    // scene, so each of them finds its component through the scene it is given.
    void InstallGuiContextCallbacks(qeGui::HContext context)
    {
        qeGui::SetContextCallbacks(context, GetURL, 0, ResolvePath, GetTextMetrics);
    }

    // Clears every slot that InstallGuiContextCallbacks filled, so the context no longer holds
    // pointers to these functions.
    void ResetGuiContextCallbacks(qeGui::HContext context)
    {
        qeGui::SetContextCallbacks(context, 0, 0, 0, 0);
    }

    // Here user_data is the scene handle, not the component. The result is null when the scene has
    // no component, or when the component has no instance.
    static qeGameObject::HInstance GetGameObject(lua_State*, void* user_data)
    {
        GuiComponent* component = ComponentOf((qeGui::HScene)user_data);
        return component ? component->m_Instance : 0;
    }

    // The meta field stores the address of a function pointer variable, not the function's own
    // address. The variable is static because that address is kept after this call returns; a
    // local would leave it dangling.
    void PublishGuiGameObjectFunction(qeScript::HContext script_context)
    {
        static qeGameObject::GetGameObjectFunction function = GetGameObject;
        qeGui::SetInstanceMetaField(script_context, "__get_game_object", (void*)&function);
    }

    // ------------------------------------------------------------------ named resources

    void* CompGuiGetResource(void* context, qeGui::HScene, uint64_t name_hash, uint64_t extension_hash)
    {
        GuiComponent* component = (GuiComponent*)context;
        const GuiSceneContent* resource = component->m_Content;
        // The name is looked up in the extension table first, so that an unknown name and a name
        // of the wrong type give different errors. A table with no capacity has never been filled,
        // and Get is skipped for it.
        const uint64_t* extension = resource->m_ResourceExtensionByName.Capacity() ? resource->m_ResourceExtensionByName.Get(name_hash) : 0;
        if (!extension)
        {
            qeLogError("Failed to find resource %s with suffix %s", qeHashReverseSafe64(name_hash), qeHashReverseSafe64(extension_hash));
            return 0;
        }
        // The caller receives a bare void pointer and will cast it to the type it asked for, so a
        // resource of another type must be refused here. Asking for a font under a name registered
        // as a material, for instance, logs both types and returns null.
        if (*extension != extension_hash)
        {
            qeLogError("The resource %s was of type %s, but you requested type %s", qeHashReverseSafe64(name_hash),
                       qeHashReverseSafe64(*extension), qeHashReverseSafe64(extension_hash));
            return 0;
        }
        void* const* found = resource->m_ResourceByName.Get(name_hash);
        if (!found)
        {
            qeLogError("Failed to find resource matching name: %s", qeHashReverseSafe64(name_hash));
            return 0;
        }
        return *found;
    }

    // ------------------------------------------------------------------ material constants

    qeRender::HMaterial GuiNodeMaterial(qeGui::HScene scene, qeGui::HNode node)
    {
        const MaterialResource* material = (const MaterialResource*)qeGui::GetNodeMaterialObject(scene, node);
        return material ? material->m_Material : 0;
    }

    // Picks the material whose constants apply to the node, in order of precedence: the node's
    // own, then the one set on the component, then the one from the scene resource. The result is
    // 0 if none of them is set. Reading and writing properties both go through here, so they agree
    // on the material.
    static qeRender::HMaterial NodeMaterial(GuiComponent* component, qeGui::HScene scene, qeGui::HNode node)
    {
        if (qeRender::HMaterial own = GuiNodeMaterial(scene, node))
            return own;
        void* material = component->m_Material ? component->m_Material : component->m_Content->m_Material;
        return material ? ((MaterialResource*)material)->m_Material : 0;
    }

    // Carries the node through the user_data pointer of the constant property functions. It lives
    // on the stack of CompGuiGetMaterialProperty or CompGuiSetMaterialProperty, so a callback must
    // not keep the pointer.
    struct NodeConstants
    {
        qeGui::HScene       m_Scene;
        qeGui::HNode        m_Node;
        qeRender::HMaterial m_Material;
    };

    // Looks for a value set on this node. A node that has never had a constant set has no constant
    // set at all, and the result is then false; reading doesn't create one.
    static bool FindNodeConstant(void* user_data, uint64_t name_hash, qeRender::HConstant* out_constant)
    {
        NodeConstants* node = (NodeConstants*)user_data;
        RenderConstantSet* set = (RenderConstantSet*)qeGui::GetNodeRenderConstants(node->m_Scene, node->m_Node);
        return set && FindRenderConstant(set, name_hash, out_constant);
    }

    // Writes one constant element on the node. The set is created on the first write and handed to
    // the scene at once, so later writes and FindNodeConstant find the same set. The scene gives
    // it back for freeing through CompGuiDeleteRenderConstants.
    static void SetNodeConstant(void* user_data, uint64_t name_hash, uint32_t array_index, uint32_t element_index,
                                const qeGameObject::PropertyVariant& variant)
    {
        NodeConstants* node = (NodeConstants*)user_data;
        RenderConstantSet* set = (RenderConstantSet*)qeGui::GetNodeRenderConstants(node->m_Scene, node->m_Node);
        if (!set)
        {
            set = NewRenderConstantSet();
            qeGui::SetNodeRenderConstants(node->m_Scene, node->m_Node, set);
        }
        SetRenderConstantElement(set, node->m_Material, name_hash, array_index, element_index, variant);
    }

    // The context is the component registered in InstallGuiSceneCallbacks, and out_value must
    // point to a qeGameObject::PropertyValue. The int returned is a property result code; a node
    // with no material at any level reports the property as not found.
    int CompGuiGetMaterialProperty(void* context, qeGui::HScene scene, qeGui::HNode node, uint64_t property_id, uint32_t array_index,
                                   void* out_value)
    {
        NodeConstants constants = {scene, node, NodeMaterial((GuiComponent*)context, scene, node)};
        if (!constants.m_Material)
            return qeGameObject::PROPERTY_RESULT_NOT_FOUND;
        return GetConstantProperty(constants.m_Material, property_id, array_index, *(qeGameObject::PropertyValue*)out_value, false,
                                   FindNodeConstant, &constants);
    }

    // Changes only the node's own constant set through SetNodeConstant; the material handle is
    // passed along to describe the constant. The value must point to a
    // qeGameObject::PropertyVariant.
    int CompGuiSetMaterialProperty(void* context, qeGui::HScene scene, qeGui::HNode node, uint64_t property_id, uint32_t array_index,
                                   const void* value)
    {
        NodeConstants constants = {scene, node, NodeMaterial((GuiComponent*)context, scene, node)};
        if (!constants.m_Material)
            return qeGameObject::PROPERTY_RESULT_NOT_FOUND;
        return SetConstantProperty(constants.m_Material, property_id, *(const qeGameObject::PropertyVariant*)value, array_index,
                                   SetNodeConstant, &constants);
    }

    // Counterpart of the allocation in SetNodeConstant and CompGuiCloneRenderConstants. A null
    // pointer is accepted, since a node may never have had a constant set.
    void CompGuiDeleteRenderConstants(void* constants)
    {
        if (constants)
            DeleteRenderConstantSet((RenderConstantSet*)constants);
    }

    // Gives a cloned node a set of its own. If both nodes held the same pointer, a constant set on
    // one would show on the other, and destroying both would delete the set twice. A node without
    // constants clones to null.
    void* CompGuiCloneRenderConstants(void* constants)
    {
        if (!constants)
            return 0;
        RenderConstantSet* copy = NewRenderConstantSet();
        CopyRenderConstantSet(copy, (const RenderConstantSet*)constants);
        return copy;
    }

    // ------------------------------------------------------------------ dynamic textures

    static const uint32_t ASTC_HEADER_SIZE = 16;
    static const uint32_t IMAGE_COMPRESSION_ASTC = 5;

    // Maps the GUI's pixel format to the graphics format. For ASTC data it also takes the format
    // from the file header and moves data and size past that header, so both are in-out
    // parameters. The path is used only in the error message. On failure data and size are
    // unchanged, but out_format has already been written and must not be used.
    bool GetDynamicTextureFormat(int32_t format, int32_t compression, const char* path, const void** data, uint32_t* size,
                                 qeGraphics::TextureFormat* out_format, uint32_t* out_compression_type)
    {
        *out_compression_type = 0;
        switch (format)
        {
        case qeGui::TEXTURE_FORMAT_RGB:
            *out_format = qeGraphics::TEXTURE_FORMAT_RGB;
            break;
        case qeGui::TEXTURE_FORMAT_LUMINANCE:
            *out_format = qeGraphics::TEXTURE_FORMAT_LUMINANCE;
            break;
        // RGBA and any value not listed above end up here, so an unknown format isn't reported as
        // an error.
        default:
            *out_format = qeGraphics::TEXTURE_FORMAT_RGBA;
            break;
        }
        // For uncompressed pixels data and size stay as they came, and the compression type stays
        // 0.
        if (compression != qeGui::TEXTURE_COMPRESSION_ASTC)
            return true;
        // The size is tested first so that the header is never read from a shorter buffer. With
        // 1040 bytes of input the header takes 16, leaving 1024 bytes of blocks; the block size
        // read from the header replaces the format chosen in the switch.
        if (*size < ASTC_HEADER_SIZE || !qeGraphics::GetAstcTextureFormat(*data, *size, out_format))
        {
            qeLogError("Failed to create texture resource %s", path);
            return false;
        }
        *data = (const uint8_t*)*data + ASTC_HEADER_SIZE;
        *size -= ASTC_HEADER_SIZE;
        *out_compression_type = IMAGE_COMPRESSION_ASTC;
        return true;
    }

    // The texture's identity in the resource factory. Creating, updating and deleting each rebuild
    // this path and hash it, so a change of the pattern must stay in this one place. A script path
    // of "/main/hud.gui_script" and the hash 42 give "/main/hud.gui_script/42.texturec"; without a
    // script path it is "/42.texturec".
    static void DynamicTexturePath(GuiComponent* component, uint64_t name_hash, char* out, size_t size)
    {
        const char* script = component->m_Content->m_ScriptPath ? component->m_Content->m_ScriptPath : "";
        snprintf(out, size, "%s/%llu.texturec", script, (unsigned long long)name_hash);
    }

    // The path (1024 bytes) and the graphics format of a dynamic texture's pixels.
    static bool PrepareDynamicTexture(GuiComponent* component, uint64_t name_hash, int32_t format, int32_t compression, char* path,
                                      const void** data, uint32_t* size, qeGraphics::TextureFormat* out_format,
                                      uint32_t* out_compression_type)
    {
        // The 1024 is the size of the caller's buffer, so each caller has to declare its path
        // array at least that large.
        DynamicTexturePath(component, name_hash, path, 1024);
        return GetDynamicTextureFormat(format, compression, path, data, size, out_format, out_compression_type);
    }

    // Creates a 2D texture resource with one mip level and one layer under the path of
    // DynamicTexturePath, and returns it, or null after logging an error. The resource isn't
    // entered in m_Resources here, so CompGuiDeleteTexture can find it by its path.
    void* CompGuiNewTexture(qeGui::HScene scene, uint64_t name_hash, uint32_t width, uint32_t height, int32_t format,
                            int32_t compression, const void* data, uint32_t data_size)
    {
        GuiComponent* component = ComponentOf(scene);
        char path[1024];
        qeGraphics::TextureFormat texture_format;
        uint32_t compression_type = 0;
        if (!PrepareDynamicTexture(component, name_hash, format, compression, path, &data, &data_size, &texture_format,
                                   &compression_type))
            return 0;
        CreateTextureResourceParams params;
        // Fields not assigned below must read as zero. The cast to void pointer keeps compilers
        // from warning about clearing a struct that isn't trivial.
        memset((void*)&params, 0, sizeof(params));
        params.m_Path = path;
        params.m_PathHash = qeHashString64(path);
        params.m_Collection = qeGameObject::GetInstanceCollection(component->m_Instance);
        params.m_Type = qeGraphics::TEXTURE_TYPE_2D;
        params.m_Format = texture_format;
        params.m_ImageType = (qeGameSystemYDF::ImageType)TextureTypeToImageType(qeGraphics::TEXTURE_TYPE_2D);
        params.m_ImageFormat = (qeGameSystemYDF::ImageFormat)TextureFormatToImageFormat(texture_format);
        params.m_CompressionType = compression_type;
        // For ASTC input this points past the header into the caller's buffer, and the size is
        // reduced to match, because PrepareDynamicTexture adjusted both.
        params.m_Data = data;
        params.m_DataSize = data_size;
        params.m_Width = (uint16_t)width;
        params.m_Height = (uint16_t)height;
        params.m_Depth = 1;
        params.m_MipMapCount = 1;
        params.m_LayerCount = 1;
        void* resource = 0;
        qeResource::Result result = CreateTextureResource(component->m_World->m_Context->m_Factory, params, &resource);
        if (result != qeResource::RESULT_OK)
        {
            qeLogError("Failed to create texture resource %s (status=%d)", path, (int)result);
            return 0;
        }
        return resource;
    }

    // Replaces the pixels of a texture made by CompGuiNewTexture. Only the path hash identifies
    // it, so the name hash must be the one it was created with. There is no return value; a
    // failure shows only in the log.
    void CompGuiSetTextureData(qeGui::HScene scene, uint64_t name_hash, uint32_t width, uint32_t height, int32_t format,
                               int32_t compression, const void* data, uint32_t data_size)
    {
        GuiComponent* component = ComponentOf(scene);
        char path[1024];
        qeGraphics::TextureFormat texture_format;
        uint32_t compression_type = 0;
        if (!PrepareDynamicTexture(component, name_hash, format, compression, path, &data, &data_size, &texture_format,
                                   &compression_type))
            return;
        SetTextureResourceParams params;
        memset((void*)&params, 0, sizeof(params));
        params.m_PathHash = qeHashString64(path);
        params.m_TextureType = qeGraphics::TEXTURE_TYPE_2D;
        params.m_TextureFormat = texture_format;
        params.m_CompressionType = compression_type;
        params.m_Data = data;
        params.m_DataSize = data_size;
        params.m_Width = (uint16_t)width;
        params.m_Height = (uint16_t)height;
        params.m_Depth = 1;
        qeResource::Result result = SetTextureResource(component->m_World->m_Context->m_Factory, params);
        if (result != qeResource::RESULT_OK)
            qeLogError("Failed to set texture resource %s (status=%d)", path, (int)result);
    }

    // Releases a texture in one of two ways. If the component lists the pointer in m_Resources,
    // that entry is removed and its reference released; otherwise the resource is looked up by the
    // path hash that CompGuiNewTexture registered. If neither finds anything, nothing happens.
    void CompGuiDeleteTexture(qeGui::HScene scene, uint64_t name_hash, void* texture)
    {
        GuiComponent* component = ComponentOf(scene);
        qeResource::HFactory factory = component->m_World->m_Context->m_Factory;
        for (uint32_t i = 0; i < component->m_Resources.Size(); ++i)
        {
            if (component->m_Resources[i] == texture)
            {
                // The entry must go before the release, or the list would keep a pointer to a
                // resource that may be gone. EraseSwap moves the last entry into this slot, so the
                // order of m_Resources isn't kept; returning straight away means the loop never
                // runs on over the changed array.
                component->m_Resources.EraseSwap(i);
                qeResource::Release(factory, texture);
                return;
            }
        }
        char path[1024];
        DynamicTexturePath(component, name_hash, path, sizeof(path));
        qeResource::ResourceDescriptor* descriptor = qeResource::FindByHash(factory, qeHashString64(path));
        if (descriptor)
            qeResource::Release(factory, descriptor->m_Resource);
    }

    // ------------------------------------------------------------------ texture sets

    // Texture-set playback (none, once forward, once backward, loop forward,
    // loop backward, loop ping-pong, once ping-pong) in the GUI's numbering.
    static const uint8_t PLAYBACK_MAP[7] = {
        qeGui::PLAYBACK_NONE,          qeGui::PLAYBACK_ONCE_FORWARD,  qeGui::PLAYBACK_ONCE_BACKWARD,
        qeGui::PLAYBACK_LOOP_FORWARD,  qeGui::PLAYBACK_LOOP_BACKWARD, qeGui::PLAYBACK_LOOP_PINGPONG,
        qeGui::PLAYBACK_ONCE_PINGPONG,
    };

    // Fills a qeGui::FlipbookAnimDesc for one animation. It returns 0 on success, -1 for an
    // unknown animation, -1000 for a set without data or texture coordinates, -3 for an unknown
    // playback mode and -4 for a bad frame range. The description is written only after every
    // check has passed.
    int CompGuiFetchTextureSetAnim(void* texture_set, uint64_t animation, void* out_description)
    {
        TextureSetResource* resource = (TextureSetResource*)texture_set;
        const uint32_t* index = resource->m_AnimationIds.Capacity() ? resource->m_AnimationIds.Get(animation) : 0;
        if (!index)
            return -1;
        const qeGameSystemYDF::TextureSet* set = resource->m_TextureSet;
        if (!set || set->m_TexCoords.m_Count == 0)
            return -1000;
        // The id table and the animation array are separate data, so an index from the one is
        // checked against the size of the other.
        if (*index >= set->m_Animations.m_Count)
            return -1;
        const qeGameSystemYDF::TextureSetAnimation& anim = set->m_Animations[*index];
        // Guards the index into PLAYBACK_MAP, which has 7 entries. The cast to unsigned turns a
        // negative value into a large one, so a single comparison rejects both ends.
        if ((uint32_t)anim.m_Playback >= 7)
            return -3;
        // Nodes read the coordinates of frames start to end - 1 unchecked.
        uint32_t frames = TextureSetFrameCount(set);
        // The end is exclusive. With 8 frames, 4 to 8 is accepted, 4 to 9 runs past the last
        // frame, and 4 to 4 is empty and refused as well.
        if (anim.m_Start >= anim.m_End || anim.m_End > frames)
        {
            qeLogError("The animation '%s' runs over frames %u to %u, but the texture set has %u.", anim.m_Id ? anim.m_Id : "",
                       anim.m_Start, anim.m_End, frames);
            return -4;
        }
        qeGui::FlipbookAnimDesc* out = (qeGui::FlipbookAnimDesc*)out_description;
        out->m_Start = anim.m_Start;
        out->m_End = anim.m_End;
        out->m_Playback = PLAYBACK_MAP[anim.m_Playback];
        out->m_TextureWidth = resource->m_Texture ? resource->m_Texture->m_OriginalWidth : 0;
        out->m_TextureHeight = resource->m_Texture ? resource->m_Texture->m_OriginalHeight : 0;
        out->m_FPS = (uint8_t)anim.m_Fps;
        // The coordinates, m_State and m_Generation all point into the texture set resource and no
        // reference is taken here, so the description is usable only while that resource and its
        // data live.
        out->m_TexCoords = (const float*)set->m_TexCoords.m_Data;
        out->m_State = resource;
        // A pointer to the live counter is stored next to its value at this moment. Once the two
        // differ, the resource has changed since the fetch and the copied pointers and frame range
        // are out of date.
        out->m_Generation = &resource->m_Generation;
        out->m_FetchedGeneration = resource->m_Generation;
        // Replaces only the two lowest bits, 1 for horizontal and 2 for vertical, and keeps the
        // others, so the caller must have set m_FlipFlags beforehand. Flags of 6 with a horizontal
        // flip only become 4 + 1 = 5.
        out->m_FlipFlags = (uint8_t)((out->m_FlipFlags & ~3u) | (anim.m_FlipHorizontal ? 1u : 0u) | (anim.m_FlipVertical ? 2u : 0u));
        return 0;
    }

    // ------------------------------------------------------------------ installing

    void InstallGuiSceneCallbacks(GuiComponent* component, qeGui::NewSceneParams* params)
    {
        // The component is passed as a raw context pointer here and below, so it must stay at the
        // same address for as long as the scene can call back.
        params->m_CustomNodeContext = component;
        params->m_CreateCustomNodeCallback = CompGuiCreateCustomNode;
        params->m_DestroyCustomNodeCallback = CompGuiDestroyCustomNode;
        params->m_CloneCustomNodeCallback = CompGuiCloneCustomNode;
        params->m_UpdateCustomNodeCallback = CompGuiUpdateCustomNode;
        params->m_GetResourceContext = component;
        params->m_GetResourceCallback = CompGuiGetResource;
        params->m_GetMaterialPropertyContext = component;
        params->m_GetMaterialPropertyCallback = CompGuiGetMaterialProperty;
        params->m_SetMaterialPropertyContext = component;
        params->m_SetMaterialPropertyCallback = CompGuiSetMaterialProperty;
        params->m_DestroyRenderConstantsCallback = CompGuiDeleteRenderConstants;
        params->m_CloneRenderConstantsCallback = CompGuiCloneRenderConstants;
        params->m_FetchTextureSetAnimCallback = CompGuiFetchTextureSetAnim;
        params->m_UpdateNodeTextLayoutCallback = CompGuiUpdateNodeTextLayout;
        params->m_OnWindowResizeCallback = CompGuiOnWindowResize;
        params->m_ApplyLayoutCallback = CompGuiSetLayout;
        params->m_GetLayoutSizeCallback = CompGuiGetLayoutDisplayProfile;
        // The texture callbacks take no context pointer. They reach the component through the
        // scene's user data, which this function doesn't set, so it must be in place before a
        // script creates a texture.
        params->m_NewTextureResourceCallback = CompGuiNewTexture;
        params->m_DeleteTextureResourceCallback = CompGuiDeleteTexture;
        params->m_SetTextureResourceCallback = CompGuiSetTextureData;
    }
}
