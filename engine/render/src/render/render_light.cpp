// Lights: prototypes behind opaque handles, a fixed pool of instances, and
// the "LightBuffer" uniform block they are packed into before a draw.
//
// Each live instance keeps its 64-byte shader record up to date in
// m_LightData; packing only gathers the records of the instances marked in
// use this frame (ambient lights are summed into one colour instead).
#include "render_private.h"

#include <math.h>

#include <qesdk/graphics/graphics_shader.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeRender
{
    using namespace qeVMath;

    // Number of prototype slots NewLight adds each time the container is full.
    static const uint32_t LIGHT_PROTOTYPE_GROWTH = 32;

    LightParams::LightParams()
    {
        m_Type = LIGHT_TYPE_POINT;
        m_Color[0] = m_Color[1] = m_Color[2] = m_Color[3] = 1.0f;
        m_Intensity = 1.0f;
        m_Range = 10.0f;
        m_InnerConeAngle = 0.0f;
        m_OuterConeAngle = 0.785398f;
    }

    // Sets plain starting values and releases nothing. InitializeLights tests m_LightBuffer to
    // decide whether to delete it, so the field must hold a defined value before that call.
    void InitializeLightState(HRenderContext rc)
    {
        rc->m_LightBuffer = 0;
        rc->m_MaxLightCount = 0;
        rc->m_AmbientColor[0] = rc->m_AmbientColor[1] = rc->m_AmbientColor[2] = 0.0f;
        rc->m_LightBufferMemberOffsets[0] = rc->m_LightBufferMemberOffsets[1] = 0;
    }

    // Sizes the instance pool, and may be called again to resize it. All instances must be deleted
    // first, since the assert expects no index to be taken. Prototypes are left untouched.
    void InitializeLights(HRenderContext rc, uint32_t max_light_count)
    {
        QE_ASSERT(rc);
        QE_ASSERT(rc->m_RenderLightsIndices.Size() == 0);
        // The buffer's size depends on the maximum light count, so the old one is dropped here and
        // BindLightBuffer creates a new one at its next call.
        if (rc->m_LightBuffer)
        {
            qeGraphics::DeleteUniformBuffer(rc->m_GraphicsContext, rc->m_LightBuffer);
            rc->m_LightBuffer = 0;
        }
        if (max_light_count > MAX_LIGHT_COUNT)
        {
            qeLogWarning("The max light count is limited to %u; clamping the requested value %u.", MAX_LIGHT_COUNT, max_light_count);
            max_light_count = MAX_LIGHT_COUNT;
        }
        rc->m_Flags |= RENDER_CONTEXT_FLAG_LIGHTS_DIRTY;
        rc->m_MaxLightCount = (uint16_t) max_light_count;
        rc->m_LightBufferMemberOffsets[0] = rc->m_LightBufferMemberOffsets[1] = 0;
        rc->m_AmbientColor[0] = rc->m_AmbientColor[1] = rc->m_AmbientColor[2] = 0.0f;

        if (rc->m_RenderLightsIndices.Capacity() < max_light_count)
            rc->m_RenderLightsIndices.SetCapacity(max_light_count);
        // Makes every index available again after the capacity change.
        rc->m_RenderLightsIndices.Clear();

        // Existing slots keep their versions so that handles made before a
        // resize never come back to life.
        uint32_t old_size = rc->m_RenderLightInstances.Size();
        if (rc->m_RenderLightInstances.Capacity() < max_light_count)
            rc->m_RenderLightInstances.SetCapacity(max_light_count);
        rc->m_RenderLightInstances.SetSize(max_light_count);
        for (uint32_t i = 0; i < max_light_count; ++i)
        {
            LightInstance& inst = rc->m_RenderLightInstances[i];
            // A zero prototype marks the slot as free; GetInstance and PackLights both rely on it.
            inst.m_Prototype = 0;
            inst.m_Index = (uint16_t) i;
            if (i >= old_size)
                inst.m_Version = 0;
        }

        if (rc->m_LightData.Capacity() < max_light_count)
            rc->m_LightData.SetCapacity(max_light_count);
        // Starts empty although the capacity is reserved: NewLightInstance extends it as slots are
        // handed out, which keeps the loop in PackLights as short as the highest slot used.
        rc->m_LightData.SetSize(0);
        rc->m_PackedLights.SetSize(0);
        if (rc->m_LightInUse.Capacity() < max_light_count)
            rc->m_LightInUse.SetCapacity(max_light_count);
        rc->m_LightInUse.SetSize(max_light_count);
        if (max_light_count)
            memset(rc->m_LightInUse.Begin(), 0, max_light_count);
    }

    void FinalizeLights(HRenderContext rc)
    {
        if (rc->m_LightBuffer)
        {
            qeGraphics::DeleteUniformBuffer(rc->m_GraphicsContext, rc->m_LightBuffer);
            rc->m_LightBuffer = 0;
        }
        OpaqueHandleContainer<LightParams>& lights = rc->m_RenderLights;
        // Walks the whole capacity instead of the live count, because live prototypes can sit
        // anywhere among the slots. Deleting a null item does nothing.
        for (uint32_t i = 0; i < lights.m_Capacity; ++i)
        {
            delete lights.m_Items[i];
            lights.m_Items[i] = 0;
            lights.m_Versions[i] = 0;
        }
        lights.m_Count = 0;
        lights.m_FirstFree = 0;
    }

    uint32_t GetMaxLightCount(HRenderContext rc)
    {
        return rc->m_MaxLightCount;
    }

    // ------------------------------------------------------------------
    // Prototypes

    HLight NewLight(HRenderContext rc, const LightParams& params)
    {
        OpaqueHandleContainer<LightParams>& lights = rc->m_RenderLights;
        if (lights.Full())
        {
            // Prototype slots must stay within 16 bits. At a capacity of 65504, adding 32 would
            // give 65536, which is above 65535, so the call fails and returns 0.
            if (lights.m_Capacity + LIGHT_PROTOTYPE_GROWTH > 0xFFFF)
            {
                qeLogError("Too many light prototypes (%u).", lights.m_Capacity);
                return 0;
            }
            lights.Allocate(LIGHT_PROTOTYPE_GROWTH);
        }
        // The container holds a heap copy of the parameters, which DeleteLight or FinalizeLights
        // frees. The caller's params can go away after the call.
        return lights.Put(new LightParams(params));
    }

    // Changes the prototype in place. Instances hold their own packed copy of these values, so a
    // live instance picks up the change at its next SetLightInstance.
    void SetLightParams(HRenderContext rc, HLight light, const LightParams& params)
    {
        LightParams* p = rc->m_RenderLights.Get(light);
        if (p)
            *p = params;
    }

    // Frees the prototype but not the instances made from it; those keep their slot and last
    // record until DeleteLightInstance is called on them.
    void DeleteLight(HRenderContext rc, HLight light)
    {
        LightParams* p = rc->m_RenderLights.Get(light);
        if (!p)
            return;
        // The object is deleted while p is still at hand, then Release gives up the handle's slot
        // in the container.
        delete p;
        rc->m_RenderLights.Release(light);
    }

    // The returned pointer still belongs to the container and dangles once the light is deleted.
    // It is null when the handle does not resolve.
    const LightParams* GetLight(HRenderContext rc, HLight light)
    {
        return rc->m_RenderLights.Get(light);
    }

    LightType GetLightType(HRenderContext rc, HLight light)
    {
        LightParams* p = rc->m_RenderLights.Get(light);
        return p ? (LightType) p->m_Type : (LightType) 0;
    }

    Vector4 GetLightColor(HRenderContext rc, HLight light)
    {
        // An unresolved handle gives opaque black, which together with the zero from
        // GetLightIntensity contributes no light.
        LightParams* p = rc->m_RenderLights.Get(light);
        if (!p)
            return Vector4(0.0f, 0.0f, 0.0f, 1.0f);
        return Vector4(p->m_Color[0], p->m_Color[1], p->m_Color[2], p->m_Color[3]);
    }

    float GetLightIntensity(HRenderContext rc, HLight light)
    {
        LightParams* p = rc->m_RenderLights.Get(light);
        return p ? p->m_Intensity : 0.0f;
    }

    // ------------------------------------------------------------------
    // Instances

    static void MakeLightRecord(const LightParams& light, const Vector3& p, const Vector3& d, float scale, LightSTD140* out)
    {
        out->m_Position = Vector4(p.x, p.y, p.z, 1.0f);
        out->m_Color = Vector4(light.m_Color[0], light.m_Color[1], light.m_Color[2], light.m_Color[3]);
        float inner = 0.0f, outer = 0.0f;
        // Only the fields a type uses are filled and the rest are zero: a directional light has no
        // range, a point light no direction. Scale affects range alone, so a range of 10 at scale
        // 2 is stored as 20.
        switch (light.m_Type)
        {
        case LIGHT_TYPE_DIRECTIONAL:
            out->m_DirectionRange = Vector4(d.x, d.y, d.z, 0.0f);
            break;
        case LIGHT_TYPE_POINT:
            out->m_DirectionRange = Vector4(0.0f, 0.0f, 0.0f, light.m_Range * scale);
            break;
        case LIGHT_TYPE_SPOT:
            out->m_DirectionRange = Vector4(d.x, d.y, d.z, light.m_Range * scale);
            inner = light.m_InnerConeAngle;
            outer = light.m_OuterConeAngle;
            break;
        // Ambient lights come through here as well, since PackLights reads just their colour and
        // intensity.
        default:
            out->m_DirectionRange = Vector4(0.0f, 0.0f, 0.0f, 0.0f);
            break;
        }
        // The type travels as a float in x and the intensity in y. PackLights reads both back from
        // these positions, so the order must match there.
        out->m_Params = Vector4((float) light.m_Type, light.m_Intensity, inner, outer);
    }

    // The instance a handle names, or null when the handle is stale.
    static LightInstance* GetInstance(HRenderContext rc, HLightInstance handle)
    {
        // A handle holds the slot in its low 16 bits and the version in its high 16. For example,
        // 0x00020005 is slot 5, version 2.
        uint32_t slot = handle & 0xFFFF;
        uint16_t version = (uint16_t) (handle >> 16);
        if (handle == 0 || slot >= rc->m_RenderLightInstances.Size())
            return 0;
        LightInstance* inst = &rc->m_RenderLightInstances[slot];
        // A freed slot fails on the zero prototype, and a reused slot fails on the version, so an
        // old handle does not reach the new owner's data.
        if (inst->m_Prototype == 0 || inst->m_Version != version)
            return 0;
        return inst;
    }

    // Takes a free slot, gives it a new version and writes a default record. Returns 0 when the
    // prototype is unknown or the pool is exhausted. The instance is not drawn until
    // EnableLightInstance marks it.
    HLightInstance NewLightInstance(HRenderContext rc, HLight light)
    {
        const LightParams* params = rc->m_RenderLights.Get(light);
        if (!params)
            return 0;
        if (rc->m_RenderLightsIndices.Size() >= rc->m_MaxLightCount || rc->m_RenderLightsIndices.Remaining() == 0)
            return 0;
        uint16_t slot = rc->m_RenderLightsIndices.Pop();
        LightInstance& inst = rc->m_RenderLightInstances[slot];
        uint32_t version = (uint32_t) inst.m_Version + 1;
        // Versions run from 1 to 0xFFFE and then wrap to 1. Skipping 0 keeps the handle of slot 0
        // from being 0, the value that means no instance.
        if (version >= 0xFFFF)
            version = 1;
        inst.m_Prototype = light;
        inst.m_Index = slot;
        inst.m_Version = (uint16_t) version;
        // Slots may come out of the pool in any order, so growing to this one can expose lower
        // slots without a record. Their prototype is still 0, and PackLights skips them.
        if (rc->m_LightData.Size() < (uint32_t) slot + 1)
            rc->m_LightData.SetSize((uint32_t) slot + 1);
        // A valid record at the origin, facing down -Z, covers the time before the first
        // SetLightInstance.
        MakeLightRecord(*params, Vector3(0.0f, 0.0f, 0.0f), Vector3(0.0f, 0.0f, -1.0f), 1.0f, &rc->m_LightData[slot]);
        rc->m_Flags |= RENDER_CONTEXT_FLAG_LIGHTS_DIRTY;
        return (version << 16) | slot;
    }

    void DeleteLightInstance(HRenderContext rc, HLightInstance handle)
    {
        LightInstance* inst = GetInstance(rc, handle);
        if (!inst)
            return;
        // The index goes back to the pool while the slot keeps its version, which NewLightInstance
        // raises when the slot is reused.
        rc->m_RenderLightsIndices.Push(inst->m_Index);
        // Without this, the next instance to receive the slot would start out enabled.
        rc->m_LightInUse[inst->m_Index] = 0;
        inst->m_Prototype = 0;
        rc->m_Flags |= RENDER_CONTEXT_FLAG_LIGHTS_DIRTY;
    }

    static bool IsNear(const Vector4& a, const Vector4& b)
    {
        // The limit applies to the squared length, so vectors closer than about 0.0001 count as
        // equal.
        return LengthSqr(a - b) <= 9.999999e-9f;
    }

    // Rebuilds the record from the prototype and the given transform, but stores it and raises the
    // dirty flag only if something changed noticeably. A light that stands still therefore causes
    // no new upload.
    void SetLightInstance(HRenderContext rc, HLightInstance handle, const Vector3& position, const Quat& rotation, float scale)
    {
        LightInstance* inst = GetInstance(rc, handle);
        if (!inst)
            return;
        // The prototype may have been deleted while the instance lives on; the last record then
        // stays as it was.
        const LightParams* params = rc->m_RenderLights.Get(inst->m_Prototype);
        if (!params)
            return;
        // Lights face down -Z before rotation, the same direction NewLightInstance writes.
        Vector3 direction = RotateVectorByQuat(rotation, Vector3(0.0f, 0.0f, -1.0f));
        // Written as a negated comparison so that NaN ends up as 0 along with negative scales.
        if (!(scale > 0.0f))
            scale = 0.0f;
        LightSTD140 record;
        MakeLightRecord(*params, position, direction, scale, &record);
        LightSTD140& stored = rc->m_LightData[inst->m_Index];
        // The comparison is with the last stored record, not the last one passed in, so a slow
        // drift adds up and is stored once it passes the limit.
        if (IsNear(record.m_Position, stored.m_Position) && IsNear(record.m_Color, stored.m_Color) &&
            IsNear(record.m_DirectionRange, stored.m_DirectionRange) && IsNear(record.m_Params, stored.m_Params))
            return;
        stored = record;
        rc->m_Flags |= RENDER_CONTEXT_FLAG_LIGHTS_DIRTY;
    }

    void EnableLightInstance(HRenderContext rc, HLightInstance handle)
    {
        LightInstance* inst = GetInstance(rc, handle);
        // An instance already in use returns early, so enabling it again does not force a repack.
        if (!inst || rc->m_LightInUse[inst->m_Index])
            return;
        rc->m_LightInUse[inst->m_Index] = 1;
        rc->m_Flags |= RENDER_CONTEXT_FLAG_LIGHTS_DIRTY;
    }

    // Gathers the enabled instances into m_PackedLights without gaps and sums the ambient ones
    // into m_AmbientColor. The result counts packed records and leaves out ambient lights, so two
    // point lights and one ambient light return 2.
    uint32_t PackLights(HRenderContext rc)
    {
        rc->m_PackedLights.SetSize(0);
        // The number of taken slots is an upper bound on the records pushed below, so the capacity
        // needs adjusting at most once.
        uint32_t live = rc->m_RenderLightsIndices.Size();
        if (rc->m_PackedLights.Capacity() < live)
            rc->m_PackedLights.SetCapacity(live);
        float ambient[3] = { 0.0f, 0.0f, 0.0f };
        uint32_t slots = rc->m_LightData.Size();
        for (uint32_t i = 0; i < slots; ++i)
        {
            // m_LightData is indexed by slot and may hold leftovers of deleted instances, so both
            // the prototype and the mark are checked.
            if (rc->m_RenderLightInstances[i].m_Prototype == 0 || rc->m_LightInUse[i] != 1)
                continue;
            const LightSTD140& record = rc->m_LightData[i];
            if ((int32_t) record.m_Params.x == (int32_t) LIGHT_TYPE_AMBIENT)
            {
                // Each ambient light adds its colour times its intensity: intensity 2 with red
                // 0.25 adds 0.5 to the red sum. Nothing is clamped.
                float intensity = record.m_Params.y;
                ambient[0] += intensity * record.m_Color.x;
                ambient[1] += intensity * record.m_Color.y;
                ambient[2] += intensity * record.m_Color.z;
            }
            else
            {
                rc->m_PackedLights.Push(record);
            }
        }
        memcpy(rc->m_AmbientColor, ambient, sizeof(ambient));
        return rc->m_PackedLights.Size();
    }

    // ------------------------------------------------------------------
    // The "LightBuffer" block

    static qeGraphics::ShaderResourceMember MakeMember(const char* name, uint32_t type, bool use_type_index, uint32_t element_count)
    {
        qeGraphics::ShaderResourceMember m;
        // Clears the fields not set below, so the size and hash calculations do not read stray
        // stack values.
        memset((void*) &m, 0, sizeof(m));
        // The member borrows the name and does not copy it, so the text must outlive it. The
        // callers here pass string literals.
        m.m_Name = (char*) name;
        m.m_NameHash = qeHashString64(name);
        // A member is either a basic shader type or, with use_type_index, a position in the type
        // array handed to the reflection functions.
        if (use_type_index)
            m.m_Type.m_TypeIndex = type;
        else
            m.m_Type.m_ShaderType = type;
        m.m_Type.m_UseTypeIndex = use_type_index ? 1 : 0;
        m.m_ElementCount = element_count;
        return m;
    }

    // Describes the built-in block as reflection data and lets the graphics library work out its
    // size, offsets and hash. Each output is optional and may be null.
    void GetLightBufferLayout(uint32_t light_count, uint32_t* out_size, uint32_t out_offsets[2], uint32_t* out_hash)
    {
        // The 1 in "lights" is the index of "Light" in the types array below, so the two must be
        // kept in step. A light_count of 0 is described as one element, which keeps the array from
        // being empty.
        qeGraphics::ShaderResourceMember buffer_members[2] =
        {
            MakeMember("light_info", qeGraphicsYDF::SHADER_TYPE_VEC4, false, 1),
            MakeMember("lights", 1, true, light_count ? light_count : 1),
        };
        qeGraphics::ShaderResourceMember light_members[4] =
        {
            MakeMember("position", qeGraphicsYDF::SHADER_TYPE_VEC4, false, 1),
            MakeMember("color", qeGraphicsYDF::SHADER_TYPE_VEC4, false, 1),
            MakeMember("direction_range", qeGraphicsYDF::SHADER_TYPE_VEC4, false, 1),
            MakeMember("params", qeGraphicsYDF::SHADER_TYPE_VEC4, false, 1),
        };
        qeGraphics::ShaderResourceTypeInfo types[2];
        types[0].m_Name = (char*) "LightBuffer";
        types[0].m_NameHash = qeHashString64("LightBuffer");
        types[0].m_Members = buffer_members;
        types[0].m_MemberCount = 2;
        types[1].m_Name = (char*) "Light";
        types[1].m_NameHash = qeHashString64("Light");
        types[1].m_Members = light_members;
        types[1].m_MemberCount = 4;

        // This fills in the members' m_Offset, so it has to run before the size and the offsets
        // are read.
        qeGraphics::CalculateShaderTypeOffsets(types, 2);
        if (out_size)
            *out_size = qeGraphics::GetShaderTypeSize(0, types, 2);
        if (out_offsets)
        {
            out_offsets[0] = buffer_members[0].m_Offset;
            out_offsets[1] = buffer_members[1].m_Offset;
        }
        if (out_hash)
        {
            // The hash never depends on the maximum: it is taken with one light.
            buffer_members[1].m_ElementCount = 1;
            // The array length has just changed, so the layout is worked out again before hashing.
            // The size and offsets for the real count have already been handed out.
            qeGraphics::CalculateShaderTypeOffsets(types, 2);
            *out_hash = qeGraphics::GetShaderTypeHash(0, types, 2);
        }
    }

    // State carried through the resource callback. m_Decided is set at the first block named
    // LightBuffer, whether or not it is usable; m_Found is set only when it passes all the checks,
    // and the fields after it count only then.
    struct LightBufferSearch
    {
        HRenderContext m_Context;
        bool           m_Decided;
        bool           m_Found;
        uint16_t       m_Set;
        uint16_t       m_Binding;
        uint16_t       m_LightCount;
    };

    // Reflection types and members carry a name, or only its hash when the
    // shader was stripped.
    template <typename T>
    static bool IsNamed(const T& info, const char* name)
    {
        if (info.m_Name)
            return strcmp(info.m_Name, name) == 0;
        return info.m_NameHash == qeHashString64(name);
    }

    static void WarnOnce(bool* given, const char* text)
    {
        if (!*given)
        {
            qeLogWarning("%s", text);
            *given = true;
        }
    }

    // These flags are shared by all contexts and programs, so each message appears once for the
    // process until ResetLightWarningsForTesting clears them.
    static bool g_WarnedNoLights = false;
    static bool g_WarnedTooLarge = false;
    static bool g_WarnedLayout = false;

    void ResetLightWarningsForTesting()
    {
        g_WarnedNoLights = g_WarnedTooLarge = g_WarnedLayout = false;
    }

    // Called for each uniform buffer of a program. It accepts the first LightBuffer block if it
    // has a lights array no longer than the configured maximum and otherwise matches the built-in
    // layout, then records where it is bound.
    static void FindLightBuffer(uint32_t set, uint32_t binding, const qeGraphics::ShaderResourceTypeInfo* type_infos, uint32_t type_count,
                                uint32_t type_index, uint32_t* layout_hash, void* user_data)
    {
        LightBufferSearch* search = (LightBufferSearch*) user_data;
        if (search->m_Decided || type_index >= type_count || !IsNamed(type_infos[type_index], "LightBuffer"))
            return;
        // Set before the checks, so a rejected block ends the search instead of letting a later
        // one be tried.
        search->m_Decided = true;

        const qeGraphics::ShaderResourceTypeInfo& root = type_infos[type_index];
        int32_t lights_member = -1;
        for (uint32_t m = 0; m < root.m_MemberCount; ++m)
        {
            if (IsNamed(root.m_Members[m], "lights"))
            {
                lights_member = (int32_t) m;
                break;
            }
        }
        if (lights_member < 0 || root.m_Members[lights_member].m_ElementCount < 1)
        {
            WarnOnce(&g_WarnedNoLights, "The light buffer must declare a lights array with at least one element.");
            return;
        }
        uint32_t length = root.m_Members[lights_member].m_ElementCount;
        // The uniform buffer is sized for m_MaxLightCount records. A shader array of 32 with a
        // maximum of 16 would reach past its end.
        if (length > search->m_Context->m_MaxLightCount)
        {
            WarnOnce(&g_WarnedTooLarge, "The light buffer lights array is larger than the max light count in the project configuration.");
            return;
        }

        // Hash the program's block with the array length set to one, on a
        // copy: the reflection belongs to the program.
        qeGraphics::ShaderResourceTypeInfo* types = (qeGraphics::ShaderResourceTypeInfo*) malloc(sizeof(*types) * type_count);
        qeGraphics::ShaderResourceMember* members = (qeGraphics::ShaderResourceMember*) malloc(sizeof(*members) * (root.m_MemberCount ? root.m_MemberCount : 1));
        // These are shallow copies: nested types still point at the program's own members. Only
        // the root's member array is replaced, as that is the one modified.
        memcpy((void*) types, type_infos, sizeof(*types) * type_count);
        memcpy((void*) members, root.m_Members, sizeof(*members) * root.m_MemberCount);
        members[lights_member].m_ElementCount = 1;
        types[type_index].m_Members = members;
        uint32_t program_hash = qeGraphics::GetShaderTypeHash(type_index, types, type_count);
        free(members);
        free(types);

        uint32_t builtin_hash = 0;
        GetLightBufferLayout(1, 0, 0, &builtin_hash);
        // Both hashes are taken with one light, so shaders that differ only in array length all
        // match the same built-in layout.
        if (program_hash != builtin_hash)
        {
            WarnOnce(&g_WarnedLayout, "The light buffer must use the built-in LightBuffer layout.");
            return;
        }
        // Reported only for an accepted block, and equal to the hash BindLightBuffer gives its
        // buffer.
        if (layout_hash)
            *layout_hash = builtin_hash;
        search->m_Found = true;
        search->m_Set = (uint16_t) set;
        search->m_Binding = (uint16_t) binding;
        // The length fits in 16 bits because it was checked against m_MaxLightCount, itself a
        // 16-bit value.
        search->m_LightCount = (uint16_t) length;
    }

    // Reports where a program expects the light buffer and how many lights its array holds. On
    // failure, including a null program, the outputs are left untouched. Each output pointer may
    // be null.
    bool GetLightBufferBinding(HRenderContext rc, qeGraphics::HProgram program, uint16_t* out_set, uint16_t* out_binding, uint16_t* out_light_count)
    {
        LightBufferSearch search;
        memset(&search, 0, sizeof(search));
        search.m_Context = rc;
        if (program)
            qeGraphics::ForEachProgramResource(program, qeGraphics::BINDING_FAMILY_UNIFORM_BUFFER, FindLightBuffer, &search);
        if (!search.m_Found)
            return false;
        if (out_set)
            *out_set = search.m_Set;
        if (out_binding)
            *out_binding = search.m_Binding;
        if (out_light_count)
            *out_light_count = search.m_LightCount;
        return true;
    }

    // Creates the buffer on first use, uploads the lights if anything changed since the last
    // upload, then enables the buffer at the given set and binding. Returns false only when the
    // buffer cannot be created.
    bool BindLightBuffer(HRenderContext rc, uint32_t set, uint32_t binding)
    {
        qeGraphics::HContext gc = rc->m_GraphicsContext;
        if (!rc->m_LightBuffer)
        {
            uint32_t size = 0, hash = 0;
            // The size comes from the configured maximum, not the current number of lights, so
            // adding instances does not require a new buffer. The member offsets are kept for the
            // uploads below.
            GetLightBufferLayout(rc->m_MaxLightCount, &size, rc->m_LightBufferMemberOffsets, &hash);
            rc->m_LightBuffer = qeGraphics::NewUniformBuffer(gc, hash, size);
            if (!rc->m_LightBuffer)
                return false;
            // A new buffer has no contents yet, so an upload is forced even if no light has
            // changed.
            rc->m_Flags |= RENDER_CONTEXT_FLAG_LIGHTS_DIRTY;
        }
        if (rc->m_Flags & RENDER_CONTEXT_FLAG_LIGHTS_DIRTY)
        {
            // PackLights must run before light_info is built, because it also refreshes
            // m_AmbientColor.
            uint32_t count = PackLights(rc);
            // The light count shares a vec4 with the ambient colour, in w.
            float light_info[4] = { rc->m_AmbientColor[0], rc->m_AmbientColor[1], rc->m_AmbientColor[2], (float) count };
            qeGraphics::SetUniformBuffer(gc, rc->m_LightBuffer, rc->m_LightBufferMemberOffsets[0], sizeof(light_info), light_info);
            // With no lights, old records may remain in the buffer, but the count of 0 just
            // written covers that.
            if (count)
                qeGraphics::SetUniformBuffer(gc, rc->m_LightBuffer, rc->m_LightBufferMemberOffsets[1], count * LIGHT_RECORD_SIZE, rc->m_PackedLights.Begin());
            rc->m_Flags &= (uint16_t) ~RENDER_CONTEXT_FLAG_LIGHTS_DIRTY;
        }
        // Done on every call, even without an upload, since the set and binding can differ from
        // one call to the next.
        qeGraphics::EnableUniformBuffer(gc, rc->m_LightBuffer, set, binding);
        return true;
    }

    // Disables the buffer but keeps it and its contents, so the next BindLightBuffer can reuse
    // them without an upload if no light has changed.
    void UnbindLightBuffer(HRenderContext rc)
    {
        if (rc->m_LightBuffer)
            qeGraphics::DisableUniformBuffer(rc->m_GraphicsContext, rc->m_LightBuffer);
    }
}
