#pragma once
// Constants (one shader uniform of Vector4 or matrix values and where they
// come from at draw time) and named constant buffers (small sets of named,
// typed values applied on top of a material's or compute program's own).
// Values always count in Vector4 units; a 4x4 matrix takes four.
#include <stdint.h>

#include <qesdk/render/render.h>

namespace qeRender
{
    struct Constant;
    typedef Constant* HConstant;

    // Where a constant's values come from when it is applied.
    enum ConstantType : int32_t
    {
        CONSTANT_TYPE_USER                  = 0,
        CONSTANT_TYPE_VIEWPROJ              = 1,
        CONSTANT_TYPE_WORLD                 = 2,
        CONSTANT_TYPE_TEXTURE               = 3,
        CONSTANT_TYPE_VIEW                  = 4,
        CONSTANT_TYPE_PROJECTION            = 5,
        CONSTANT_TYPE_NORMAL                = 6,
        CONSTANT_TYPE_WORLDVIEW             = 7,
        CONSTANT_TYPE_WORLDVIEWPROJ         = 8,
        CONSTANT_TYPE_USER_MATRIX4          = 9,
        CONSTANT_TYPE_TIME                  = 10,
        CONSTANT_TYPE_WORLD_INVERSE         = 11,
        CONSTANT_TYPE_VIEW_INVERSE          = 12,
        CONSTANT_TYPE_PROJECTION_INVERSE    = 13,
        CONSTANT_TYPE_VIEWPROJ_INVERSE      = 14,
        CONSTANT_TYPE_WORLDVIEW_INVERSE     = 15,
        CONSTANT_TYPE_WORLDVIEWPROJ_INVERSE = 16,
        CONSTANT_TYPE_USER_COLOR            = 17,
        CONSTANT_TYPE_COUNT                 = 18,
    };
    const char* ConstantTypeToString(ConstantType type); // "CONSTANT_TYPE_USER", ...; "<unknown qeRender::ConstantType>"

    // ------------------------------------------------------------------
    // Constants

    HConstant         NewConstant(uint64_t name_hash);                    // no values, type USER, location -1
    void              DeleteConstant(HConstant constant);                 // frees owned values
    const qeVMath::Vector4* GetConstantValues(HConstant constant, uint32_t* out_count);
    Result            SetConstantValues(HConstant constant, const qeVMath::Vector4* values, uint32_t count); // copies; grows owned storage; RESULT_OUT_OF_RESOURCES leaves it unchanged
    void              SetConstantValuesRef(HConstant constant, qeVMath::Vector4* values, uint32_t count); // borrows the caller's values
    uint64_t          GetConstantName(HConstant constant);
    void              SetConstantName(HConstant constant, uint64_t name_hash);
    ConstantType      GetConstantType(HConstant constant);
    void              SetConstantType(HConstant constant, ConstantType type);
    int64_t           GetConstantLocation(HConstant constant);
    void              SetConstantLocation(HConstant constant, int64_t location);
    bool              IsConstantValuesOwned(HConstant constant);
    // Uploads one constant to the bound program at location by its type.
    void              ApplyConstant(HRenderContext render_context, qeGraphics::HContext graphics_context, const qeVMath::Matrix4& world_transform,
                                    const qeVMath::Matrix4& texture_transform, ConstantType type, int64_t location, HConstant constant);
    // The values a constant of that type would upload (matrix types: one
    // Matrix4); false for USER, USER_MATRIX4, USER_COLOR and unknown types.
    bool              GetComputedConstantValue(HRenderContext render_context, const qeVMath::Matrix4& world_transform,
                                               const qeVMath::Matrix4& texture_transform, ConstantType type, qeVMath::Matrix4* out_value);

    // ------------------------------------------------------------------
    // Named constant buffers

    typedef void (*IterateNamedConstantsFn)(uint64_t name_hash, void* user_data);

    HNamedConstantBuffer NewNamedConstantBuffer();
    void    DeleteNamedConstantBuffer(HNamedConstantBuffer buffer);       // null: nothing
    void    ClearNamedConstantBuffer(HNamedConstantBuffer buffer);        // keeps the storage
    void    SetNamedConstant(HNamedConstantBuffer buffer, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count);
    void    SetNamedConstantWithType(HNamedConstantBuffer buffer, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count, ConstantType type);
    void    SetNamedConstants(HNamedConstantBuffer buffer, HConstant* constants, uint32_t constant_count);
    Result  SetNamedConstantAtIndex(HNamedConstantBuffer buffer, uint64_t name_hash, const qeVMath::Vector4* values, uint32_t count, uint32_t start_index, ConstantType type); // RESULT_TYPE_MISMATCH
    void    RemoveNamedConstant(HNamedConstantBuffer buffer, uint64_t name_hash);
    bool    GetNamedConstant(HNamedConstantBuffer buffer, uint64_t name_hash, qeVMath::Vector4** out_values, uint32_t* out_count, ConstantType* out_type);
    bool    GetNamedConstantValues(HNamedConstantBuffer buffer, uint64_t name_hash, qeVMath::Vector4** out_values, uint32_t* out_count);
    uint32_t GetNamedConstantCount(HNamedConstantBuffer buffer);
    uint32_t GetNamedConstantValueCount(HNamedConstantBuffer buffer);     // Vector4 values of all entries
    void    IterateNamedConstants(HNamedConstantBuffer buffer, IterateNamedConstantsFn callback, void* user_data);
    void    CopyNamedConstantBuffer(HNamedConstantBuffer destination, const NamedConstantBuffer* source); // onto itself: nothing
    // Uploads every entry that names a uniform of the material's program.
    void    ApplyNamedConstantBuffer(HRenderContext render_context, Material* material, HNamedConstantBuffer buffer);
    // Uploads every entry that names a uniform of the compute program's program.
    void    ApplyComputeNamedConstantBuffer(HRenderContext render_context, ComputeProgram* program, HNamedConstantBuffer buffer);
}
