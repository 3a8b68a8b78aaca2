// The "gui" module's property functions: vector properties of nodes, the
// generic get and set of node properties, animation, and the placement
// settings of nodes and scenes.
#include <qesdk/gui/gui_script.h>

#include "gui/gui_private.h"

#include <string.h>

#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_props_lua.h>
#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gameobject/gameobject_script.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_hash.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/script/script_url.h>
#include <qesdk/script/script_vmath.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "gui_script_private.h"

namespace qeGui
{
    // Stores a vector3 (keeping the slot's w) or a vector4 into a slot;
    // bones are left alone.
    static int SetVectorSlot(lua_State* L, Property property)
    {
        // The value is read in full before the bone test below, so a wrong value type raises even
        // for a bone, while a valid one is quietly dropped.
        Node* node = CheckNode(L, 1, 0);
        qeVMath::Vector4 value;
        if (qeScript::IsVector3(L, 2))
        {
            const qeVMath::Vector3* v = qeScript::ToVector3(L, 2);
            // With a slot of (1, 1, 1, 0.5), setting the vector3 (1, 0, 0) stores (1, 0, 0, 0.5).
            value = qeVMath::Vector4(v->x, v->y, v->z, node->m_Properties[property].w);
        }
        else
            value = *qeScript::CheckVector4(L, 2);
        if (node->m_IsBone)
            return 0;
        node->m_Properties[property] = value;
        // The slot is written directly, without SetNodeProperty, so the node has to be marked as
        // changed here. One helper serves several slots, so a new color sets the mark just as a
        // new position does.
        node->m_DirtyLocal = 1;
        return 0;
    }

    // Returns a copy of x, y and z and leaves out w. A script that reads a scale, changes it and
    // sets it again loses nothing, because SetVectorSlot keeps the stored w for a vector3.
    static int GetVector3Slot(lua_State* L, Property property)
    {
        const qeVMath::Vector4& v = CheckNode(L, 1, 0)->m_Properties[property];
        qeScript::PushVector3(L, qeVMath::Vector3(v.x, v.y, v.z));
        return 1;
    }

    static int GetVector4Slot(lua_State* L, Property property)
    {
        qeScript::PushVector4(L, CheckNode(L, 1, 0)->m_Properties[property]);
        return 1;
    }

    // These bindings tie one slot to a shared helper. Size, rotation, euler and slice9 have
    // setters of their own below, since they need more than a plain store.
    static int SetPosition(lua_State* L) { return SetVectorSlot(L, PROPERTY_POSITION); }
    static int GetScale(lua_State* L)    { return GetVector3Slot(L, PROPERTY_SCALE); }
    static int SetScale(lua_State* L)    { return SetVectorSlot(L, PROPERTY_SCALE); }
    static int GetSize(lua_State* L)     { return GetVector3Slot(L, PROPERTY_SIZE); }
    static int GetColor(lua_State* L)    { return GetVector4Slot(L, PROPERTY_COLOR); }
    static int SetColor(lua_State* L)    { return SetVectorSlot(L, PROPERTY_COLOR); }
    static int GetOutline(lua_State* L)  { return GetVector4Slot(L, PROPERTY_OUTLINE); }
    static int SetOutline(lua_State* L)  { return SetVectorSlot(L, PROPERTY_OUTLINE); }
    static int GetShadow(lua_State* L)   { return GetVector4Slot(L, PROPERTY_SHADOW); }
    static int SetShadow(lua_State* L)   { return SetVectorSlot(L, PROPERTY_SHADOW); }
    static int GetEuler(lua_State* L)    { return GetVector3Slot(L, PROPERTY_EULER); }
    static int GetSlice9(lua_State* L)   { return GetVector4Slot(L, PROPERTY_SLICE9); }

    // For an auto-sized node this logs a warning and returns before argument 2 is looked at, so
    // the script gets no error, not even for a value of the wrong type. Otherwise SetVectorSlot
    // checks the node again and stores the size.
    static int SetSize(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        if (node->m_SizeMode == SIZE_MODE_AUTO)
        {
            qeLogWarning("Can not set size on auto-sized nodes.");
            return 0;
        }
        return SetVectorSlot(L, PROPERTY_SIZE);
    }

    // The rotation slot is a Vector4 that holds a quaternion in the order x, y, z, w. StoreEuler
    // and SetRotation write it in that same order, so all three must change together.
    static int GetRotation(lua_State* L)
    {
        const qeVMath::Vector4& q = CheckNode(L, 1, 0)->m_Properties[PROPERTY_ROTATION];
        qeScript::PushQuat(L, qeVMath::Quat(q.x, q.y, q.z, q.w));
        return 1;
    }

    // Keeps the two forms of a rotation in step: the angles in degrees go to the euler slot as
    // given, and the quaternion made from them goes to the rotation slot. Angles of (0, 0, 90)
    // give a quaternion of about (0, 0, 0.707, 0.707). Callers have to rule out bones first, as
    // there is no test here.
    static void StoreEuler(Node* node, const qeVMath::Vector4& euler)
    {
        node->m_Properties[PROPERTY_EULER] = euler;
        qeVMath::Quat q = qeVMath::MakeQuatFromEulerDegrees(euler.x, euler.y, euler.z);
        node->m_Properties[PROPERTY_ROTATION] = qeVMath::Vector4(q.x, q.y, q.z, q.w);
        node->m_DirtyLocal = 1;
    }

    // Takes either form of a rotation: a vector3 or vector4 is read as Euler angles in degrees,
    // anything else must be a quaternion. Whichever is given, both the euler and the rotation slot
    // are written, so get_euler and get_rotation agree afterwards.
    static int SetRotation(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        // For a bone the call ends before argument 2 is examined, so unlike in SetEuler a wrong
        // type goes unreported here.
        if (node->m_IsBone)
            return 0;
        if (qeScript::IsVector3(L, 2))
        {
            const qeVMath::Vector3* v = qeScript::ToVector3(L, 2);
            // The w of the euler slot is kept for a vector3, whereas SetEuler resets it to 0 for
            // the same input.
            StoreEuler(node, qeVMath::Vector4(v->x, v->y, v->z, node->m_Properties[PROPERTY_EULER].w));
        }
        else if (qeScript::IsVector4(L, 2))
            StoreEuler(node, *qeScript::ToVector4(L, 2));
        else
        {
            const qeVMath::Quat* q = qeScript::CheckQuat(L, 2);
            node->m_Properties[PROPERTY_ROTATION] = qeVMath::Vector4(q->x, q->y, q->z, q->w);
            // The angles are worked out from the quaternion, so they may differ from those a
            // script set earlier: different angles can describe one and the same rotation.
            qeVMath::Vector3 e = qeVMath::MakeEulerDegreesFromQuat(*q);
            node->m_Properties[PROPERTY_EULER] = qeVMath::Vector4(e.x, e.y, e.z, 0.0f);
            node->m_DirtyLocal = 1;
        }
        return 0;
    }

    // Works out the new angles first and tests for a bone last, so a wrong type raises for bones
    // too. StoreEuler then updates the quaternion along with the angles.
    static int SetEuler(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        qeVMath::Vector4 euler;
        if (qeScript::IsVector3(L, 2))
        {
            const qeVMath::Vector3* v = qeScript::ToVector3(L, 2);
            euler = qeVMath::Vector4(v->x, v->y, v->z, 0.0f);
        }
        else if (qeScript::IsVector4(L, 2))
            euler = *qeScript::ToVector4(L, 2);
        else
            return luaL_argerror(L, 2, "Valid types are vmath.vector3 and vmath.vector4");
        if (!node->m_IsBone)
            StoreEuler(node, euler);
        return 0;
    }

    // Accepts a vector4 and nothing else, and tests it before the node, so with both arguments
    // wrong the message is about the value. The store goes through SetNodeProperty rather than
    // straight into the slot.
    static int SetSlice9(lua_State* L)
    {
        if (!qeScript::IsVector4(L, 2))
            return qeScript::RaiseError(L, "invalid parameter given");
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        SetNodeProperty(CheckScene(L), handle, PROPERTY_SLICE9, *qeScript::ToVector4(L, 2));
        return 0;
    }

    // The node and number handling is shared with the text functions: GetNodeNumber and
    // SetNodeNumber are defined in gui_script_resources.cpp and call the scene function passed
    // here.
    static int GetAlpha(lua_State* L) { return GetNodeNumber(L, GetNodeAlpha); }
    static int SetAlpha(lua_State* L) { return SetNodeNumber(L, SetNodeAlpha); }

    static int GetInheritAlpha(lua_State* L)
    {
        lua_pushboolean(L, CheckNode(L, 1, 0)->m_InheritAlpha);
        return 1;
    }

    static int SetInheritAlpha(lua_State* L)
    {
        // Lua truth applies: nil, false and a missing argument turn it off, while any other value
        // turns it on, even the number 0.
        CheckNode(L, 1, 0)->m_InheritAlpha = lua_toboolean(L, 2) ? 1 : 0;
        return 0;
    }

    static int GetScreenPosition(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        qeVMath::Matrix4 transform;
        CalculateNodeTransform(GetScene(L), node, 0, &transform);
        // The last column of the matrix is its translation, that is, where the node's origin ends
        // up. The matrix is computed on the spot for this call.
        qeVMath::Vector4 t = transform.m_Col[3];
        qeScript::PushVector3(L, qeVMath::Vector3(t.x, t.y, t.z));
        return 1;
    }

    static int SetScreenPosition_(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        SetScreenPosition(GetScene(L), handle, CheckPosition(L, 2));
        return 0;
    }

    static int ScreenToLocal(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        qeScript::PushVector3(L, ScreenToLocalPosition(GetScene(L), handle, CheckPosition(L, 2)));
        return 1;
    }

    // An integer argument within 0..max, else `message` with the value as given.
    static int CheckRange(lua_State* L, int index, int max, const char* message)
    {
        // The bounds are inclusive, and the helper raises for anything outside them, so the casts
        // to enum types in the callers see valid numbers.
        return (int)qeScript::CheckIntegerInRange(L, index, 0, max, message);
    }

    // The getters push the stored mode as a plain integer, the same kind of number the matching
    // setter takes.
    static int GetXAnchor(lua_State* L)  { lua_pushinteger(L, CheckNode(L, 1, 0)->m_XAnchor); return 1; }
    static int GetYAnchor(lua_State* L)  { lua_pushinteger(L, CheckNode(L, 1, 0)->m_YAnchor); return 1; }
    static int GetPivot(lua_State* L)    { lua_pushinteger(L, CheckNode(L, 1, 0)->m_Pivot); return 1; }
    static int GetAdjustMode(lua_State* L) { lua_pushinteger(L, CheckNode(L, 1, 0)->m_AdjustMode); return 1; }
    static int GetSizeMode(lua_State* L) { lua_pushinteger(L, CheckNode(L, 1, 0)->m_SizeMode); return 1; }
    static int GetBlendMode(lua_State* L) { lua_pushinteger(L, CheckNode(L, 1, 0)->m_BlendMode); return 1; }

    static int SetXAnchor(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        // Three anchor values exist, 0 to 2. The check runs before the scene setter, so a refused
        // number leaves the node as it was.
        int anchor = CheckRange(L, 2, 2, "Invalid x-anchor: %s");
        SetNodeXAnchor(GetScene(L), handle, (XAnchor)anchor);
        return 0;
    }

    static int SetYAnchor(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        int anchor = CheckRange(L, 2, 2, "Invalid y-anchor: %s");
        SetNodeYAnchor(GetScene(L), handle, (YAnchor)anchor);
        return 0;
    }

    static int SetPivot(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        // Nine pivots exist, numbered 0 to 8; 9 raises with the value in the message.
        int pivot = CheckRange(L, 2, 8, "Invalid pivot: %s");
        SetNodePivot(GetScene(L), handle, (Pivot)pivot);
        return 0;
    }

    static int SetAdjustMode(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        // There is no range error for whole numbers: the two low bits are kept, so 5 is stored as
        // 1 and -1 as 3. CheckMode has already truncated a fraction, which makes 2.9 a 2.
        node->m_AdjustMode = (uint32_t)CheckMode(L, "Invalid adjust mode: %s") & 3;
        node->m_DirtyLocal = 1;
        return 0;
    }

    static int SetSizeMode(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        // The number is passed on whole, with no mask here, and the scene setter does the storing,
        // unlike for the adjust and blend modes.
        SetNodeSizeMode(GetScene(L), handle, (SizeMode)CheckMode(L, "Invalid size mode: %s"));
        return 0;
    }

    static int SetBlendMode(lua_State* L)
    {
        Node* node = CheckNode(L, 1, 0);
        // Four bits are kept, so 17 is stored as 1.
        node->m_BlendMode = (uint32_t)CheckMode(L, "Invalid blend mode: %s") & 0xF;
        return 0;
    }

    // A setting of the scene, so the mode is argument 1 and no node is involved. Values outside 0
    // to 3 raise before the scene is touched.
    static int SetSafeAreaMode(lua_State* L)
    {
        lua_Integer mode = luaL_checkinteger(L, 1);
        if (mode < 0 || mode > 3)
            return qeScript::RaiseError(L, "Invalid safe area mode");
        SetSceneSafeAreaMode(CheckScene(L), (SafeAreaMode)mode);
        return 0;
    }

    static int GetWidth(lua_State* L)
    {
        lua_pushnumber(L, CheckScene(L)->m_Width);
        return 1;
    }

    static int GetHeight(lua_State* L)
    {
        lua_pushnumber(L, CheckScene(L)->m_Height);
        return 1;
    }

    // The property argument, which must name a node property.
    static uint64_t CheckNodeProperty(lua_State* L, int index, Property* out_property, uint32_t* out_component)
    {
        // Accepts a string or a hash and fills both outputs when the name is known. RaiseError
        // does not come back, so callers can use the outputs without a test of their own.
        uint64_t hash = qeScript::CheckHashOrString(L, index);
        if (!GetPropertyFromHash(hash, out_property, out_component))
        {
            if (lua_type(L, index) == LUA_TSTRING)
                qeScript::RaiseError(L, "property '%s' not found", lua_tostring(L, index));
            else
                qeScript::RaiseError(L, "property '%s' not found", qeHashReverseSafe64(hash));
        }
        return hash;
    }

    // The component number that stands for a name covering the whole vector. Other component
    // numbers are used as an index into a Vector4, so this must be ruled out before indexing.
    static const uint32_t WHOLE_VECTOR = 255;

    // The options table of a property access, when given: key, index or keys.
    static void ReadOptions(lua_State* L, int index, qeGameObject::PropertyOptions* options, uint8_t* flags)
    {
        // Cleared first, so that a missing or nil table leaves empty options and no flags, which
        // the later code reads as an access without key or index.
        memset(options, 0, sizeof(*options));
        *flags = 0;
        if (lua_gettop(L) >= index && !lua_isnil(L, index))
            qeGameObject::ReadPropertyOptionsFromLua(L, index, options, flags);
    }

    // The array element an index option names (0 without one).
    static uint32_t OptionsArrayIndex(const qeGameObject::PropertyOptions& options, uint8_t flags)
    {
        // An index that cannot be read, or that is negative, also ends as 0, so the callbacks get
        // an unsigned element number without wraparound.
        int32_t index = 0;
        if ((flags & qeGameObject::LUA_PROPERTY_OPTIONS_INDEX) &&
            qeGameObject::GetPropertyOptionsIndex(&options, 0, &index) == qeGameObject::PROPERTY_RESULT_OK && index > 0)
            return (uint32_t)index;
        return 0;
    }

    // Looks the name up among the node properties first and asks the material when that fails, so
    // a material constant with the same name as a node property cannot be reached from here. The
    // options argument matters for the material alone.
    static int Get(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        Scene* scene = CheckScene(L);
        Property property;
        uint32_t component;
        uint64_t hash = qeScript::CheckHashOrString(L, 2);
        if (GetPropertyFromHash(hash, &property, &component))
        {
            // One component comes back as a number: for component 1 that is value[1], the y. The
            // whole rotation comes back as a quaternion, since that is what its slot holds, and
            // other properties as a vector4.
            qeVMath::Vector4 value = GetNodeProperty(scene, handle, property);
            if (component != WHOLE_VECTOR)
                lua_pushnumber(L, value[(int)component]);
            else if (property == PROPERTY_ROTATION)
                qeScript::PushQuat(L, qeVMath::Quat(value.x, value.y, value.z, value.w));
            else
                qeScript::PushVector4(L, value);
            return 1;
        }
        // Other names are the constants of the node's material.
        qeGameObject::PropertyOptions options;
        uint8_t flags = 0;
        ReadOptions(L, 3, &options, &flags);
        qeGameObject::PropertyValue value;
        // Starting from not found lets two cases end alike: a scene without the callback, and a
        // callback that returns something other than 0 because it has no such constant.
        qeGameObject::PropertyResult result = qeGameObject::PROPERTY_RESULT_NOT_FOUND;
        const NewSceneParams& callbacks = scene->m_Callbacks;
        if (callbacks.m_GetMaterialPropertyCallback &&
            callbacks.m_GetMaterialPropertyCallback(callbacks.m_GetMaterialPropertyContext, scene, handle, hash,
                                                    OptionsArrayIndex(options, flags), &value) == 0)
            result = qeGameObject::PROPERTY_RESULT_OK;
        // A material constant belongs to no component address, so the shared reporting function is
        // given a zeroed URL.
        qeMessage::URL none;
        memset((void*)&none, 0, sizeof(none));
        return qeGameObject::PushPropertyResult(L, "gui", result, value, hash, none, 1, options,
                                                (flags & qeGameObject::LUA_PROPERTY_OPTIONS_INDEX) != 0,
                                                (flags & qeGameObject::LUA_PROPERTY_OPTIONS_KEYS) != 0);
    }

    // The game object of the calling GUI script when `url` addresses its own
    // component; raises otherwise.
    static qeGameObject::HInstance CheckOwnComponent(lua_State* L, qeMessage::URL* out_url)
    {
        // The script's own URL serves twice: as the base from which argument 1 is resolved, and as
        // what the result is compared with. Socket, path and fragment must all match, so a second
        // component on the same game object is refused as well.
        qeMessage::URL self;
        memset((void*)&self, 0, sizeof(self));
        qeScript::GetURL(L, &self);
        qeScript::ResolveURL(L, 1, out_url, &self);
        if (out_url->m_Socket != self.m_Socket || out_url->m_Path != self.m_Path || out_url->m_Fragment != self.m_Fragment)
            qeScript::RaiseError(L, "'gui.set()' can only be used to change a property of the GUI component itself, use 'msg.url()'");
        qeGameObject::HInstance instance = qeGameObject::GetScriptOwnerInstance(L);
        if (!instance)
            qeScript::RaiseError(L, "'gui.set()' could not resolve the current game object");
        return instance;
    }

    // Sets a property of the calling GUI component through the game-object
    // system, or deletes a dynamic texture with (url, "textures", nil, {key = id}).
    static int SetComponentProperty(lua_State* L, Scene* scene, uint64_t hash, const qeGameObject::PropertyOptions& options)
    {
        // Hashed once, on the first call, and reused afterwards.
        static const uint64_t TEXTURES = qeHashString64("textures");
        bool remove = lua_isnil(L, 3);
        // Set sends every nil value here, whatever argument 1 is, so gui.set(node, "color", nil)
        // ends in this error too. A URL written as a string is not enough for a deletion: it has
        // to be a URL object.
        if (remove && (!qeScript::IsURL(L, 1) || hash != TEXTURES))
            return qeScript::RaiseError(L, "'gui.set()' only supports nil for gui.set(msg.url(), \"textures\", nil, {key = ...})");
        // Filled only when there is a value to set; the deletion path does not read it.
        qeGameObject::PropertyVariant variant;
        if (!remove && qeGameObject::LuaToPropertyVariant(L, 3, &variant) != qeGameObject::PROPERTY_RESULT_OK)
            return qeScript::RaiseError(L, "Property '%s' has an unsupported type", qeHashReverseSafe64(hash));
        qeMessage::URL url;
        // Both paths pass this check, so neither a set nor a deletion can be aimed at another
        // component.
        qeGameObject::HInstance instance = CheckOwnComponent(L, &url);
        if (!remove)
        {
            // The fragment of the URL names the component within the game object.
            qeGameObject::PropertyResult result = qeGameObject::SetProperty(instance, url.m_Fragment, hash, options, variant);
            return qeGameObject::CheckSetPropertyResult(L, result, hash, instance, url, 1, options);
        }
        uint64_t key = 0;
        // The key option is the id of the texture to delete. Without one the call is reported as
        // an invalid key, through the same function that reports a failed set.
        qeGameObject::PropertyResult found = qeGameObject::GetPropertyOptionsKey(&options, 0, &key);
        if (found != qeGameObject::PROPERTY_RESULT_OK)
            return qeGameObject::CheckSetPropertyResult(L, qeGameObject::PROPERTY_RESULT_INVALID_KEY, hash, instance, url, 1, options);
        Result deleted = DeleteDynamicTexture(scene, key);
        if (deleted != RESULT_OK)
            return qeScript::RaiseError(L, "failed to delete texture '%s' (result = %d)", qeHashReverseSafe64(key), (int)deleted);
        return 0;
    }

    // Chooses between three targets: the component itself when the value is nil or argument 1 is a
    // URL or a string, a node property when the name is known as one, and otherwise a constant of
    // the node's material.
    static int Set(lua_State* L)
    {
        Scene* scene = CheckScene(L);
        uint64_t hash = qeScript::CheckHashOrString(L, 2);
        // Messages show the name as given: hashes may have no reverse text.
        const char* name = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : qeHashReverseSafe64(hash);
        qeGameObject::PropertyOptions options;
        uint8_t flags = 0;
        if (lua_gettop(L) > 3)
            ReadOptions(L, 4, &options, &flags);
        else
            memset(&options, 0, sizeof(options));
        // A value left out altogether is not nil to lua_isnil, so a call with two arguments does
        // not take this branch unless argument 1 is a URL or a string.
        if (lua_isnil(L, 3) || qeScript::IsURL(L, 1) || lua_type(L, 1) == LUA_TSTRING)
            return SetComponentProperty(L, scene, hash, options);

        HNode handle = 0;
        CheckNode(L, 1, &handle);
        Property property;
        uint32_t component;
        if (!GetPropertyFromHash(hash, &property, &component))
        {
            // Other names are the constants of the node's material.
            qeGameObject::PropertyVariant variant;
            if (qeGameObject::LuaToPropertyVariant(L, 3, &variant) != qeGameObject::PROPERTY_RESULT_OK)
                return qeScript::RaiseError(L, "Property '%s' has an unsupported type", name);
            const NewSceneParams& callbacks = scene->m_Callbacks;
            if (!callbacks.m_SetMaterialPropertyCallback ||
                callbacks.m_SetMaterialPropertyCallback(callbacks.m_SetMaterialPropertyContext, scene, handle, hash,
                                                        OptionsArrayIndex(options, flags), &variant) != 0)
                return qeScript::RaiseError(L, "Property '%s' not found", name);
            return 0;
        }
        // The setter takes a full vector, so the present value is read first and changed in part.
        // With (1, 0.5, 0, 1) and component 3 set to 0.25, the vector written back is (1, 0.5, 0,
        // 0.25).
        qeVMath::Vector4 value = GetNodeProperty(scene, handle, property);
        if (component != WHOLE_VECTOR)
        {
            // Lua counts a string such as "0.5" as a number here, and lua_tonumber below converts
            // it.
            if (!lua_isnumber(L, 3))
                return qeScript::RaiseError(L, "Unable to set property '%s', vector elements can only be set by numbers", name);
            value[(int)component] = (float)lua_tonumber(L, 3);
        }
        else if (property == PROPERTY_ROTATION)
        {
            // Unlike set_rotation, this takes no Euler angles: the components would land in the
            // slot as if they were a quaternion.
            if (!qeScript::IsQuat(L, 3))
                return qeScript::RaiseError(L, "Unable to set property '%s', the value must be a vmath.quat", name);
            const qeVMath::Quat* q = qeScript::ToQuat(L, 3);
            value = qeVMath::Vector4(q->x, q->y, q->z, q->w);
        }
        else if (qeScript::IsVector4(L, 3))
            value = *qeScript::ToVector4(L, 3);
        else if (qeScript::IsVector3(L, 3))
        {
            const qeVMath::Vector3* v = qeScript::ToVector3(L, 3);
            value = qeVMath::Vector4(v->x, v->y, v->z, value.w);
        }
        else
            return qeScript::RaiseError(L, "Unable to set property '%s', the value must be a vmath.vector4 or a vmath.vector3", name);
        SetNodeProperty(scene, handle, property, value);
        return 0;
    }

    // Drops the scene's reference on a custom curve's samples.
    static void ReleaseCurve(EasingCurve* curve)
    {
        // Reverses what Animate packed into the curve: the scene in the first pointer, and the
        // integer reference, cast to a pointer, in the second.
        Scene* scene = (Scene*)curve->m_ReleaseUserdata1;
        int reference = (int)(intptr_t)curve->m_ReleaseUserdata2;
        lua_State* L = GetLuaState(scene->m_Context);
        // The reference lives in the scene's context table and not in the registry itself, so that
        // table is pushed, named by its stack index, and popped again to leave the stack level.
        lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_ContextTableReference);
        qeScript::Unref(L, lua_gettop(L), reference);
        lua_pop(L, 1);
        // Clearing the function marks the curve as released, so code that tests m_Release before
        // calling it does not drop the reference twice.
        curve->m_Release = 0;
        curve->m_ReleaseUserdata1 = 0;
        curve->m_ReleaseUserdata2 = 0;
    }

    // Reads the arguments node, property, target, easing, duration, delay, completion function and
    // playback, the last three optional, and starts the animation. Two of them can take Lua
    // references that outlive the call, a custom easing vector and the completion function, and
    // each goes along with a function that gives it up.
    static int Animate(lua_State* L)
    {
        // Taken before anything is pushed: it tells how many arguments the script passed and is
        // the level the stack returns to at the end.
        int top = lua_gettop(L);
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        Scene* scene = CheckScene(L);
        Property property;
        uint32_t component;
        uint64_t hash = CheckNodeProperty(L, 2, &property, &component);

        qeVMath::Vector4 to;
        if (lua_isnumber(L, 3))
        {
            // The number goes into all four components, so it is in place whichever component the
            // property name selects.
            float f = (float)lua_tonumber(L, 3);
            to = qeVMath::Vector4(f, f, f, f);
        }
        else if (qeScript::IsVector3(L, 3))
        {
            const qeVMath::Vector3* v = qeScript::ToVector3(L, 3);
            // For a whole vector the target w is the present w, so a vector3 target asks for no
            // change there.
            qeVMath::Vector4 current = GetNodeProperty(scene, handle, property);
            float w = component != WHOLE_VECTOR ? current[(int)component] : current.w;
            to = qeVMath::Vector4(v->x, v->y, v->z, w);
        }
        else if (qeScript::IsQuat(L, 3))
        {
            const qeVMath::Quat* q = qeScript::ToQuat(L, 3);
            to = qeVMath::Vector4(q->x, q->y, q->z, q->w);
        }
        else
            to = *qeScript::CheckVector4(L, 3);

        // Zeroed, so that m_Release stays null for a built-in easing and the test further down
        // finds nothing to release.
        EasingCurve curve = {};
        if (lua_isnumber(L, 4))
        {
            lua_Integer type = lua_tointeger(L, 4);
            if (type < 0 || type >= qeEasing::TYPE_COUNT)
                return qeScript::RaiseError(L, "invalid easing constant");
            curve.m_Curve.m_Type = (int32_t)type;
        }
        else if (qeScript::IsVector(L, 4))
        {
            curve.m_Curve.m_Type = qeEasing::TYPE_FLOAT_VECTOR;
            curve.m_Curve.m_Vector = qeScript::CheckVector(L, 4);
            // The samples live as long as the animation: the scene holds them.
            lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_ContextTableReference);
            // The copy of the vector goes on top of the context table, and Ref is told the table's
            // index: with five arguments the table is at 6, the copy at 7, and the index passed is
            // 7 - 1 = 6.
            lua_pushvalue(L, 4);
            int reference = qeScript::Ref(L, lua_gettop(L) - 1);
            lua_pop(L, 1);
            curve.m_Release = ReleaseCurve;
            curve.m_ReleaseUserdata1 = scene;
            curve.m_ReleaseUserdata2 = (void*)(intptr_t)reference;
        }
        else
            return qeScript::RaiseError(L, "easing must be either a easing constant or a vmath.vector");

        float duration = (float)luaL_checknumber(L, 5);
        float delay = 0.0f;
        void* userdata1 = 0;
        void* userdata2 = 0;
        bool has_completion = false;
        if (top >= 6)
        {
            // A delay that is present but no number, nil included, is an error. Raising jumps out
            // of this function for good, so the easing reference must be dropped first; the
            // luaL_checknumber after it is there to raise the usual message.
            if (!lua_isnumber(L, 6))
            {
                if (curve.m_Release)
                    curve.m_Release(&curve);
                luaL_checknumber(L, 6);
            }
            delay = (float)lua_tonumber(L, 6);
            // Anything but a function is ignored without an error. The completion can be given
            // only after a delay, so a script without one passes 0 as argument 6.
            if (top >= 7 && lua_isfunction(L, 7))
                has_completion = PrepareNodeCompletion(L, 7, 1, &userdata1, &userdata2);
        }
        Playback playback = lua_isnumber(L, 8) ? (Playback)lua_tointeger(L, 8) : PLAYBACK_ONCE_FORWARD;
        // The property goes on as its hash, so a name for one component keeps its meaning. Without
        // a completion function both callbacks and both pointers are null.
        AnimateNodeHash(scene, handle, hash, to, curve, playback, duration, delay, has_completion ? NodeCompletion : 0, userdata1,
                        userdata2, has_completion ? NodeCompletionDropped : 0);
        lua_settop(L, top);
        return 0;
    }

    static int CancelAnimations(lua_State* L)
    {
        HNode handle = 0;
        CheckNode(L, 1, &handle);
        Scene* scene = CheckScene(L);
        uint64_t hash = 0;
        if (!lua_isnoneornil(L, 2))
        {
            Property property;
            uint32_t component;
            // The lookup serves to reject unknown names; its two outputs are not used, and the
            // hash itself is passed on. Without a name the hash stays 0.
            hash = qeScript::CheckHashOrString(L, 2);
            if (!GetPropertyFromHash(hash, &property, &component))
                return qeScript::RaiseError(L, "property '%s' not found", qeHashReverseSafe64(hash));
        }
        CancelAnimationHash(scene, handle, hash);
        return 0;
    }

    // The names as scripts see them. Most functions above are static and reached through this
    // table, so a new one needs an entry here, ahead of the closing pair that marks the end.
    static const luaL_Reg PROPERTY_FUNCTIONS[] = {
        {"set_position", SetPosition},
        {"get_scale", GetScale},
        {"set_scale", SetScale},
        {"get_size", GetSize},
        {"set_size", SetSize},
        {"get_color", GetColor},
        {"set_color", SetColor},
        {"get_outline", GetOutline},
        {"set_outline", SetOutline},
        {"get_shadow", GetShadow},
        {"set_shadow", SetShadow},
        {"get_rotation", GetRotation},
        {"set_rotation", SetRotation},
        {"get_euler", GetEuler},
        {"set_euler", SetEuler},
        {"get_slice9", GetSlice9},
        {"set_slice9", SetSlice9},
        {"get_alpha", GetAlpha},
        {"set_alpha", SetAlpha},
        {"get_inherit_alpha", GetInheritAlpha},
        {"set_inherit_alpha", SetInheritAlpha},
        {"get_screen_position", GetScreenPosition},
        {"set_screen_position", SetScreenPosition_},
        {"screen_to_local", ScreenToLocal},
        {"get_xanchor", GetXAnchor},
        {"set_xanchor", SetXAnchor},
        {"get_yanchor", GetYAnchor},
        {"set_yanchor", SetYAnchor},
        {"get_pivot", GetPivot},
        {"set_pivot", SetPivot},
        {"get_adjust_mode", GetAdjustMode},
        {"set_adjust_mode", SetAdjustMode},
        {"get_size_mode", GetSizeMode},
        {"set_size_mode", SetSizeMode},
        {"get_blend_mode", GetBlendMode},
        {"set_blend_mode", SetBlendMode},
        {"set_safe_area_mode", SetSafeAreaMode},
        {"get_width", GetWidth},
        {"get_height", GetHeight},
        {"get", Get},
        {"set", Set},
        {"animate", Animate},
        {"cancel_animations", CancelAnimations},
        {0, 0},
    };

    const luaL_Reg* GetPropertyFunctions()
    {
        return PROPERTY_FUNCTIONS;
    }
}
