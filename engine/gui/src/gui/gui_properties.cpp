// Node properties and settings: the property vectors and their names, the
// flags-word settings, custom properties and the reset point.
#include "gui_private.h"

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include <stdlib.h>
#include <string.h>

namespace qeGui
{
    // Reads and writes the values held in a node's record, with GetNode turning the handle into
    // that record first. During static initialisation the property names are hashed into a table;
    // a lookup by name scans it and ends in an index into m_Properties, for a whole vector or for
    // one component. Several setters raise m_DirtyLocal, which marks the cached local transform as
    // stale. Custom properties sit in a heap array owned by the node and sorted by id, so that a
    // lookup can halve its range. SaveNodeState must have run on a node before ResetNodes has
    // anything to put back there.
    static const uint32_t WHOLE_VECTOR = 255;

    // Ties the hash of a name to a slot in m_Properties. Several names share one slot: "color" and
    // "color.w" both lead to PROPERTY_COLOR and differ only in m_Component.
    struct PropertyName
    {
        uint64_t m_Hash;
        Property m_Property;
        // 0 to 3 for x to w, or WHOLE_VECTOR. As 255 is no valid index into a vector, readers must
        // test for it before indexing.
        uint8_t  m_Component;
    };

    // The names scripts get, set and animate by, searched in this order.
    static const uint32_t PROPERTY_NAME_COUNT = 49;
    // Nine vectors with five names each and four single names make 9 * 5 + 4 = 49. A new vector
    // row adds five and a new single adds one; raise the count together with the tables, since the
    // assertion in the initialiser runs only after the entries are written.
    static PropertyName g_PropertyNames[PROPERTY_NAME_COUNT];

    // The vector properties: their name-table prefix and their whole-property
    // name (which differs only for slice-9). GetPropertyHash answers for the
    // first seven whole names.
    static const struct
    {
        const char* m_Prefix;
        const char* m_WholeName;
        Property    m_Property;
    } VECTOR_PROPERTIES[] = {
        {"position", "position", PROPERTY_POSITION}, {"rotation", "rotation", PROPERTY_ROTATION},
        {"scale", "scale", PROPERTY_SCALE},          {"color", "color", PROPERTY_COLOR},
        {"size", "size", PROPERTY_SIZE},             {"outline", "outline", PROPERTY_OUTLINE},
        {"shadow", "shadow", PROPERTY_SHADOW},       {"slice9", "slice", PROPERTY_SLICE9},
        {"euler", "euler", PROPERTY_EULER},
    };
    // Filled by row of VECTOR_PROPERTIES but read by Property value in GetPropertyHash, so the
    // first seven rows must stay in the order of the enum.
    static uint64_t g_WholePropertyHashes[sizeof(VECTOR_PROPERTIES) / sizeof(VECTOR_PROPERTIES[0])];

    // Holds no data; the constructor of its one instance fills both hash tables. Until that has
    // run during static initialisation the tables are all zero and no name can be looked up.
    static struct PropertyNameTableInit
    {
        PropertyNameTableInit()
        {
            static const char* const SUFFIXES[] = {"", ".x", ".y", ".z", ".w"};
            static const struct
            {
                const char* m_Name;
                Property    m_Property;
                uint8_t     m_Component;
            } SINGLES[] = {
                {"inner_radius", PROPERTY_PIE_PARAMS, 0},
                {"fill_angle", PROPERTY_PIE_PARAMS, 1},
                {"leading", PROPERTY_TEXT_PARAMS, 0},
                {"tracking", PROPERTY_TEXT_PARAMS, 1},
            };
            uint32_t n = 0;
            // Has to hold the longest prefix, a two-character suffix and the terminator:
            // "position.x" takes 11 bytes. The copies below do not check the length, so a longer
            // prefix must still fit.
            char name[32];
            for (const auto& vector : VECTOR_PROPERTIES)
            {
                for (uint32_t s = 0; s < 5; ++s)
                {
                    strcpy(name, vector.m_Prefix);
                    strcat(name, SUFFIXES[s]);
                    // The empty suffix at s = 0 stands for the whole vector, which shifts the
                    // components by one: "position.z" comes from s = 3 and is stored with
                    // component 2.
                    g_PropertyNames[n++] = {qeHashString64(name), vector.m_Property,
                                            (uint8_t)(s == 0 ? WHOLE_VECTOR : s - 1)};
                }
            }
            for (const auto& single : SINGLES)
                g_PropertyNames[n++] = {qeHashString64(single.m_Name), single.m_Property, single.m_Component};
            QE_ASSERT(n == PROPERTY_NAME_COUNT);
            // Uses m_WholeName, not the prefix, so the slice-9 row hashes "slice" here while the
            // name table above knows it as "slice9".
            for (uint32_t i = 0; i < sizeof(VECTOR_PROPERTIES) / sizeof(VECTOR_PROPERTIES[0]); ++i)
                g_WholePropertyHashes[i] = qeHashString64(VECTOR_PROPERTIES[i].m_WholeName);
        }
    } g_PropertyNameTableInit;

    // A linear scan over the table; the result points into static storage and stays valid, and an
    // unknown hash gives null.
    static const PropertyName* FindPropertyName(uint64_t hash)
    {
        for (const PropertyName& entry : g_PropertyNames)
        {
            if (entry.m_Hash == hash)
                return &entry;
        }
        return 0;
    }

    // On failure both outputs are left untouched. On success the component may be WHOLE_VECTOR,
    // which the caller has to handle before using it as an index.
    bool GetPropertyFromHash(uint64_t name_hash, Property* out_property, uint32_t* out_component)
    {
        const PropertyName* entry = FindPropertyName(name_hash);
        if (!entry)
            return false;
        *out_property = entry->m_Property;
        *out_component = entry->m_Component;
        return true;
    }

    uint64_t GetPropertyHash(Property property)
    {
        // Later properties have no answer here and give 0, which callers must take as "no name".
        if (property > PROPERTY_SHADOW)
            return 0;
        return g_WholePropertyHashes[property];
    }

    // Property numbers may come from scene descriptions: one out of range is
    // refused with an error rather than an assertion.
    static bool CheckProperty(Property property)
    {
        // The cast turns a negative number into a huge one, so a single comparison covers both
        // ends: -1 becomes 4294967295 and is refused.
        if ((uint32_t)property < PROPERTY_COUNT)
            return true;
        qeLogError("Invalid property %d", (int)property);
        return false;
    }

    // A refused property reads as a zero vector, the same as a property that really is zero; only
    // the log tells them apart.
    qeVMath::Vector4 GetNodeProperty(HScene scene, HNode node, Property property)
    {
        if (!CheckProperty(property))
            return qeVMath::Vector4(0.0f);
        return GetNode(scene, node)->m_Properties[property];
    }

    // Rotation is stored twice, as a quaternion and as Euler angles in degrees, and a write to
    // either one recomputes the other so that both describe the same turn. A write that went
    // straight to m_Properties would leave the pair out of step.
    void SetNodeProperty(HScene scene, HNode node, Property property, const qeVMath::Vector4& value)
    {
        if (!CheckProperty(property))
            return;
        Node* n = GetNode(scene, node);
        if (property == PROPERTY_EULER)
        {
            // Only x, y and z take part in the conversion. Euler (0, 0, 90) gives a quaternion of
            // about (0, 0, 0.707, 0.707).
            qeVMath::Quat q = qeVMath::MakeQuatFromEulerDegrees(value.x, value.y, value.z);
            n->m_Properties[PROPERTY_ROTATION] = qeVMath::Vector4(q.x, q.y, q.z, q.w);
        }
        else if (property == PROPERTY_ROTATION)
        {
            qeVMath::Vector3 euler = qeVMath::MakeEulerDegreesFromQuat(qeVMath::Quat(value.x, value.y, value.z, value.w));
            n->m_Properties[PROPERTY_EULER] = qeVMath::Vector4(euler, 0.0f);
        }
        n->m_Properties[property] = value;
        // Set for every property, colours included, rather than sorting out which ones the
        // transform depends on.
        n->m_DirtyLocal = 1;
    }

    // An unknown name is logged and reads as zero. A component name returns a vector built from
    // that one float, so "color.w" on a colour of (1, 0.5, 0.25, 0.8) yields a vector made from
    // 0.8, not the colour.
    qeVMath::Vector4 GetNodePropertyHash(HScene scene, HNode node, uint64_t name_hash)
    {
        const PropertyName* entry = FindPropertyName(name_hash);
        if (!entry)
        {
            qeLogError("Property '%s' not found", qeHashReverseSafe64(name_hash));
            return qeVMath::Vector4(0.0f);
        }
        qeVMath::Vector4 value = GetNode(scene, node)->m_Properties[entry->m_Property];
        if (entry->m_Component == WHOLE_VECTOR)
            return value;
        return qeVMath::Vector4(value[entry->m_Component]);
    }

    // The scene and node are ignored: a name is known for all node types or for none, and the
    // handle is not checked.
    bool IsNodePropertyHash(HScene, HNode, uint64_t name_hash)
    {
        return FindPropertyName(name_hash) != 0;
    }

    // ------------------------------------------------------------------
    // Single values

    void SetNodePosition(HScene scene, HNode node, const qeVMath::Vector3& position)
    {
        Node* n = GetNode(scene, node);
        // Resets w to 1 whatever it held before, unlike SetNodeProperty, which stores the caller's
        // w.
        n->m_Properties[PROPERTY_POSITION] = qeVMath::Vector4(position, 1.0f);
        n->m_DirtyLocal = 1;
    }

    qeVMath::Vector3 GetNodePosition(HScene scene, HNode node)
    {
        return qeVMath::Vector3(GetNode(scene, node)->m_Properties[PROPERTY_POSITION]);
    }

    qeVMath::Vector3 GetNodeSize(HScene scene, HNode node)
    {
        return qeVMath::Vector3(GetNode(scene, node)->m_Properties[PROPERTY_SIZE]);
    }

    qeVMath::Vector4 GetNodeSlice9(HScene scene, HNode node)
    {
        return GetNode(scene, node)->m_Properties[PROPERTY_SLICE9];
    }

    // One component of a property vector; writes mark the local transform dirty.
    static void SetComponent(HScene scene, HNode node, Property property, int component, float value, bool dirty)
    {
        Node* n = GetNode(scene, node);
        n->m_Properties[property][component] = value;
        if (dirty)
            n->m_DirtyLocal = 1;
    }

    static float GetComponent(HScene scene, HNode node, Property property, int component)
    {
        return GetNode(scene, node)->m_Properties[property][component];
    }

    // Alpha is the w of the colour. It is the one setter in this group that passes false for dirty
    // and so leaves the cached transform as it is.
    void  SetNodeAlpha(HScene scene, HNode node, float alpha)          { SetComponent(scene, node, PROPERTY_COLOR, 3, alpha, false); }
    float GetNodeAlpha(HScene scene, HNode node)                       { return GetComponent(scene, node, PROPERTY_COLOR, 3); }
    void  SetNodeInnerRadius(HScene scene, HNode node, float radius)   { SetComponent(scene, node, PROPERTY_PIE_PARAMS, 0, radius, true); }
    float GetNodeInnerRadius(HScene scene, HNode node)                 { return GetComponent(scene, node, PROPERTY_PIE_PARAMS, 0); }
    void  SetNodePieFillAngle(HScene scene, HNode node, float angle)   { SetComponent(scene, node, PROPERTY_PIE_PARAMS, 1, angle, true); }
    float GetNodePieFillAngle(HScene scene, HNode node)                { return GetComponent(scene, node, PROPERTY_PIE_PARAMS, 1); }
    void  SetNodeTextLeading(HScene scene, HNode node, float leading)  { SetComponent(scene, node, PROPERTY_TEXT_PARAMS, 0, leading, true); }
    float GetNodeTextLeading(HScene scene, HNode node)                 { return GetComponent(scene, node, PROPERTY_TEXT_PARAMS, 0); }
    void  SetNodeTextTracking(HScene scene, HNode node, float tracking) { SetComponent(scene, node, PROPERTY_TEXT_PARAMS, 1, tracking, true); }
    float GetNodeTextTracking(HScene scene, HNode node)                { return GetComponent(scene, node, PROPERTY_TEXT_PARAMS, 1); }

    void      SetNodeOuterBounds(HScene scene, HNode node, PieBounds bounds) { GetNode(scene, node)->m_OuterBounds = (uint8_t)bounds; }
    PieBounds GetNodeOuterBounds(HScene scene, HNode node)                   { return (PieBounds)GetNode(scene, node)->m_OuterBounds; }

    void SetNodePerimeterVertices(HScene scene, HNode node, uint32_t vertices)
    {
        // The count shares its 32-bit word with m_HasSavedState, so only 31 bits are available:
        // 0x80000005 is stored as 5.
        GetNode(scene, node)->m_PerimeterVertices = vertices & 0x7fffffffu;
    }

    uint32_t GetNodePerimeterVertices(HScene scene, HNode node)
    {
        return GetNode(scene, node)->m_PerimeterVertices;
    }

    void SetNodeText(HScene scene, HNode node, const char* text)
    {
        Node* n = GetNode(scene, node);
        free(n->m_Text);
        // The node owns its own copy, so the caller may release its string afterwards. Null
        // removes the text, and a failed copy leaves the node without text as well.
        n->m_Text = text ? strdup(text) : 0;
    }

    const char* GetNodeText(HScene scene, HNode node)
    {
        // Null when no text is set. The string belongs to the node and is gone after the next
        // SetNodeText on it, so callers that keep it need a copy.
        return GetNode(scene, node)->m_Text;
    }

    void     SetNodeStyle(HScene scene, HNode node, uint64_t style_hash) { GetNode(scene, node)->m_StyleHash = style_hash; }
    uint64_t GetNodeStyle(HScene scene, HNode node)                      { return GetNode(scene, node)->m_StyleHash; }

    // Text layouts are shared with the font renderer, which holds them by
    // reference count; the node only keeps the pointer and its key, and the
    // text layout callback replaces them.
    void SetNodeTextLayout(HScene scene, HNode node, void* layout, uint64_t key)
    {
        Node* n = GetNode(scene, node);
        n->m_TextLayout = layout;
        n->m_TextLayoutHash = key;
    }

    void* GetNodeTextLayout(HScene scene, HNode node, uint64_t* out_key)
    {
        // The key is optional; a caller that passes null gets the layout alone.
        Node* n = GetNode(scene, node);
        if (out_key)
            *out_key = n->m_TextLayoutHash;
        return n->m_TextLayout;
    }

    // The pointer and its hash are stored by separate calls and neither setter touches the other,
    // so a caller that changes the constants has to update the hash itself.
    void     SetNodeRenderConstants(HScene scene, HNode node, void* constants) { GetNode(scene, node)->m_RenderConstants = constants; }
    void*    GetNodeRenderConstants(HScene scene, HNode node)                  { return GetNode(scene, node)->m_RenderConstants; }
    void     SetNodeRenderConstantsHash(HScene scene, HNode node, uint32_t hash) { GetNode(scene, node)->m_RenderConstantsHash = hash; }
    uint32_t GetNodeRenderConstantsHash(HScene scene, HNode node)              { return GetNode(scene, node)->m_RenderConstantsHash; }

    // ------------------------------------------------------------------
    // Flags-word settings

    void SetNodeBlendMode(HScene scene, HNode node, BlendMode mode)  { GetNode(scene, node)->m_BlendMode = (uint32_t)mode; }
    BlendMode GetNodeBlendMode(HScene scene, HNode node)             { return (BlendMode)GetNode(scene, node)->m_BlendMode; }
    // The enum values must fit the width of their bit-field, since higher bits are cut off without
    // notice: an anchor has two bits, so a 5 would be stored as 1. These one-line setters change
    // their own bits only and do not raise m_DirtyLocal.
    void SetNodeXAnchor(HScene scene, HNode node, XAnchor anchor)    { GetNode(scene, node)->m_XAnchor = (uint32_t)anchor; }
    XAnchor GetNodeXAnchor(HScene scene, HNode node)                 { return (XAnchor)GetNode(scene, node)->m_XAnchor; }
    void SetNodeYAnchor(HScene scene, HNode node, YAnchor anchor)    { GetNode(scene, node)->m_YAnchor = (uint32_t)anchor; }
    YAnchor GetNodeYAnchor(HScene scene, HNode node)                 { return (YAnchor)GetNode(scene, node)->m_YAnchor; }
    void SetNodePivot(HScene scene, HNode node, Pivot pivot)         { GetNode(scene, node)->m_Pivot = (uint32_t)pivot; }
    Pivot GetNodePivot(HScene scene, HNode node)                     { return (Pivot)GetNode(scene, node)->m_Pivot; }
    void SetNodeAdjustMode(HScene scene, HNode node, AdjustMode mode) { GetNode(scene, node)->m_AdjustMode = (uint32_t)mode; }
    AdjustMode GetNodeAdjustMode(HScene scene, HNode node)           { return (AdjustMode)GetNode(scene, node)->m_AdjustMode; }
    SizeMode GetNodeSizeMode(HScene scene, HNode node)               { return (SizeMode)GetNode(scene, node)->m_SizeMode; }
    void SetNodeLineBreak(HScene scene, HNode node, bool line_break) { GetNode(scene, node)->m_LineBreak = line_break ? 1 : 0; }
    bool GetNodeLineBreak(HScene scene, HNode node)                  { return GetNode(scene, node)->m_LineBreak != 0; }
    void SetNodeVisible(HScene scene, HNode node, bool visible)      { GetNode(scene, node)->m_Visible = visible ? 1 : 0; }
    bool GetNodeVisible(HScene scene, HNode node)                    { return GetNode(scene, node)->m_Visible != 0; }
    void SetNodeInheritAlpha(HScene scene, HNode node, bool inherit) { GetNode(scene, node)->m_InheritAlpha = inherit ? 1 : 0; }
    bool GetNodeInheritAlpha(HScene scene, HNode node)               { return GetNode(scene, node)->m_InheritAlpha != 0; }
    void SetNodeClippingMode(HScene scene, HNode node, ClippingMode mode) { GetNode(scene, node)->m_ClippingMode = (uint32_t)mode; }
    ClippingMode GetNodeClippingMode(HScene scene, HNode node)       { return (ClippingMode)GetNode(scene, node)->m_ClippingMode; }
    void SetNodeClippingVisible(HScene scene, HNode node, bool visible) { GetNode(scene, node)->m_ClippingVisible = visible ? 1 : 0; }
    bool GetNodeClippingVisible(HScene scene, HNode node)            { return GetNode(scene, node)->m_ClippingVisible != 0; }
    void SetNodeClippingInverted(HScene scene, HNode node, bool inverted) { GetNode(scene, node)->m_ClippingInverted = inverted ? 1 : 0; }
    bool GetNodeClippingInverted(HScene scene, HNode node)           { return GetNode(scene, node)->m_ClippingInverted != 0; }

    // The node types that SetNodeSizeMode lets take their size from a texture.
    static bool IsBoxTextOrPie(const Node* n)
    {
        return n->m_NodeType == NODE_TYPE_BOX || n->m_NodeType == NODE_TYPE_TEXT || n->m_NodeType == NODE_TYPE_PIE;
    }

    // The mode is stored for every node type, but only a switch to automatic size on a box, text
    // or pie node changes the size, and it does so at once.
    void SetNodeSizeMode(HScene scene, HNode node, SizeMode mode)
    {
        Node* n = GetNode(scene, node);
        n->m_SizeMode = (uint32_t)mode;
        if (mode != SIZE_MODE_AUTO || !IsBoxTextOrPie(n))
            return;
        // Without a known texture the old size stays. A texture of 128 by 64 sets size x to 128
        // and y to 64; z and w are kept. The search covers m_Textures only, not m_DynamicTextures.
        const TextureInfo* info = Find(scene->m_Textures, n->m_TextureHash);
        if (info && info->m_Texture)
        {
            n->m_Properties[PROPERTY_SIZE].x = (float)info->m_Width;
            n->m_Properties[PROPERTY_SIZE].y = (float)info->m_Height;
            n->m_DirtyLocal = 1;
        }
    }

    void SetNodeEnabled(HScene scene, HNode node, bool enabled)
    {
        GetNode(scene, node)->m_Enabled = enabled ? 1 : 0;
        // Runs on every enabling call, even if the node was enabled already. Disabling changes
        // nothing but the bit.
        if (enabled)
            SetDirtyLocalRecursive(scene, node);
    }

    bool IsNodeEnabled(HScene scene, HNode node, bool recursive)
    {
        Node* n = GetNode(scene, node);
        if (!recursive)
            return n->m_Enabled != 0;
        // Climbs until it meets a disabled node or a root, and the node it stops at decides. An
        // enabled child of a disabled parent moves up once, stops at the parent and yields false.
        while (n->m_Enabled && n->m_ParentIndex != INVALID_INDEX)
            n = &scene->m_Nodes[n->m_ParentIndex];
        return n->m_Enabled != 0;
    }

    // ------------------------------------------------------------------
    // Custom properties

    static void FreeCustomPropertyArray(CustomProperty* entries, uint32_t count)
    {
        // Texts are released before the array that holds their pointers. A null array with a count
        // of 0 passes through harmlessly. The node's own pointer is not cleared, so the caller
        // must replace it.
        for (uint32_t i = 0; i < count; ++i)
        {
            if (entries[i].m_Value.m_Type == CustomPropertyValue::TYPE_TEXT)
                free(entries[i].m_Value.m_Text);
        }
        free(entries);
    }

    static int CompareCustomProperty(const void* a, const void* b)
    {
        uint64_t ia = ((const CustomProperty*)a)->m_Id, ib = ((const CustomProperty*)b)->m_Id;
        // Compares rather than subtracts: the ids are 64-bit and unsigned, and a difference of
        // 2^32 cut down to an int would come out as 0, as if the ids were equal.
        return ia < ib ? -1 : (ia > ib ? 1 : 0);
    }

    // Replaces the whole set; a count of 0 clears it. On RESULT_OK the node takes over the text
    // pointers in the entries and frees them later, so they must come from malloc or strdup. On
    // any other result they still belong to the caller and the node keeps its old set.
    Result SetNodeCustomProperties(HScene scene, HNode node, const CustomProperty* entries, uint32_t count)
    {
        Node* n = GetNode(scene, node);
        if (count > MAX_CUSTOM_PROPERTIES)
            return RESULT_OUT_OF_RESOURCES;
        CustomProperty* copy = 0;
        if (count > 0)
        {
            copy = (CustomProperty*)malloc(sizeof(CustomProperty) * count);
            if (!copy)
                return RESULT_OUT_OF_RESOURCES;
            // Copies the text pointers, not the texts. The caller's array itself stays in its own
            // order, as only the copy is sorted.
            memcpy(copy, entries, sizeof(CustomProperty) * count);
            qsort(copy, count, sizeof(CustomProperty), CompareCustomProperty);
        }
        // Comes after the allocation so that running out of memory cannot cost the node its
        // present values.
        FreeCustomPropertyArray(n->m_CustomProperties, n->m_CustomPropertyCount);
        n->m_CustomProperties = copy;
        // Stored in 8 bits, so MAX_CUSTOM_PROPERTIES must not go above 255.
        n->m_CustomPropertyCount = (uint8_t)count;
        return RESULT_OK;
    }

    // A binary search that relies on the sorting in SetNodeCustomProperties. If an id occurs
    // twice, either entry may be found. The result points into the node's array and dies when the
    // set is replaced.
    static CustomProperty* FindCustomProperty(Node* n, uint64_t id)
    {
        // The candidates are low up to but not including high. With ids 10, 20, 30 and 40, a
        // search for 25 tries 30 and sets high to 2, tries 20 and sets low to 2, and ends with
        // null.
        uint32_t low = 0, high = n->m_CustomPropertyCount;
        while (low < high)
        {
            uint32_t middle = (low + high) / 2;
            uint64_t key = n->m_CustomProperties[middle].m_Id;
            if (key == id)
                return &n->m_CustomProperties[middle];
            if (key < id)
                low = middle + 1;
            else
                high = middle;
        }
        return 0;
    }

    // A text value is handed out as the node's own pointer: the caller must not free it, and it
    // lasts only until that property or the whole set is replaced. When the id is missing, the
    // output is not written.
    Result GetNodeCustomProperty(HScene scene, HNode node, uint64_t id, CustomPropertyValue* out_value)
    {
        CustomProperty* entry = FindCustomProperty(GetNode(scene, node), id);
        if (!entry)
            return RESULT_RESOURCE_NOT_FOUND;
        *out_value = entry->m_Value;
        return RESULT_OK;
    }

    // Changes the value of an existing entry only; it adds no new id, so the sorted order holds.
    Result SetNodeCustomProperty(HScene scene, HNode node, uint64_t id, const CustomPropertyValue* value)
    {
        CustomProperty* entry = FindCustomProperty(GetNode(scene, node), id);
        if (!entry)
            return RESULT_RESOURCE_NOT_FOUND;
        // The type is fixed when the set is given. This also keeps a text from being overwritten
        // by another type without being freed.
        if (entry->m_Value.m_Type != value->m_Type)
            return RESULT_WRONG_TYPE;
        if (value->m_Type == CustomPropertyValue::TYPE_TEXT)
        {
            // Duplicated before the old text is freed, so the value may be the very text
            // GetNodeCustomProperty returned, and a failed copy leaves the old one in place. A
            // null text is stored as an empty string.
            char* text = strdup(value->m_Text ? value->m_Text : "");
            if (!text)
                return RESULT_OUT_OF_RESOURCES;
            free(entry->m_Value.m_Text);
            entry->m_Value.m_Text = text;
            return RESULT_OK;
        }
        entry->m_Value = *value;
        return RESULT_OK;
    }

    // ------------------------------------------------------------------
    // Reset point

    void SaveNodeState(HScene scene, HNode node)
    {
        Node* n = GetNode(scene, node);
        // The buffer is allocated at the first save and reused by later ones, which overwrite the
        // earlier reset point. If the allocation fails, the node simply has no reset point and
        // ResetNodes passes over it.
        if (!n->m_SavedState)
        {
            n->m_SavedState = (qeVMath::Vector4*)malloc(sizeof(qeVMath::Vector4) * PROPERTY_COUNT);
            if (!n->m_SavedState)
                return;
        }
        memcpy((void*)n->m_SavedState, (const void*)n->m_Properties, sizeof(n->m_Properties));
        // The reset point consists of the property vectors and this word. Values kept elsewhere in
        // the record, such as the text, texture, style, outer bounds and perimeter vertices, are
        // not part of it.
        n->m_SavedFlags = n->m_Flags;
        n->m_HasSavedState = 1;
    }

    void ResetNodes(HScene scene)
    {
        for (Node& n : scene->m_Nodes)
        {
            // Walks every slot of the pool, so free ones, marked by INVALID_INDEX, are skipped
            // along with nodes that were never saved. The saved buffer is kept, so a scene can be
            // reset repeatedly.
            if (n.m_Index == INVALID_INDEX || !n.m_HasSavedState)
                continue;
            memcpy((void*)n.m_Properties, (const void*)n.m_SavedState, sizeof(n.m_Properties));
            n.m_Flags = n.m_SavedFlags;
            // The saved word may hold a clean bit from before later moves.
            n.m_DirtyLocal = 1;
        }
        // Drops the animations of the whole scene, including those on nodes without a reset point;
        // one left running would write over the values just restored. Completion callbacks do not
        // run for them.
        DropAnimations(scene);
    }
}
