#pragma once
// The Lua vector maths types and the "vmath" module.
//
// Five userdata types mirror the qeVMath types: "vector3", "vector4", "quat",
// "matrix4" (values copied into the userdata) and "vector" (a userdata holding
// a heap qeVMath::FloatVector that it owns and frees when collected). Every
// module that passes these values to or from Lua goes through the helpers
// below; the type of a value is recognised by the 32-bit type hash in its
// metatable.
//
// Lua full userdata are only 8-byte aligned, while the qeVMath value types are
// 16-byte aligned: a "vector3", "vector4", "quat" or "matrix4" userdata is
// therefore 8 bytes longer than its value, and the value sits at the first
// 16-byte aligned address of the block. Reach it only through To* / Check*.
//
// Values are immutable from the module's side: every operation and
// constructor pushes a new userdata; only assigning a field changes one.
#include <stdint.h>
#include <qesdk/ylib/vmath.h>
#include <qesdk/script/script.h>

namespace qeScript
{
    // The kinds GetVmathType tells apart.
    enum VmathType
    {
        VMATH_TYPE_VECTOR3 = 0,
        VMATH_TYPE_VECTOR4 = 1,
        VMATH_TYPE_QUAT    = 2,
        VMATH_TYPE_MATRIX4 = 3,
        VMATH_TYPE_VECTOR  = 4,
        VMATH_TYPE_UNKNOWN = 5,
    };

    // The native views of the userdata values.
    typedef qeVMath::Vector3 LuaVector3Userdata;
    typedef qeVMath::Vector4 LuaVector4Userdata;
    typedef qeVMath::Quat    LuaQuatUserdata;
    typedef qeVMath::Matrix4 LuaMatrix4Userdata;
    struct LuaVectorUserdata
    {
        qeVMath::FloatVector* m_Vector;   // owned by the userdata; null once collected
    };

    // Registration
    void        InitializeVmath(lua_State* L);                           // the five types, then the global "vmath"; stack unchanged
    const char* GetVmathTypeName(VmathType type);                        // "vector3" ... "vector"; null for VMATH_TYPE_UNKNOWN

    // Type tests (no errors)
    bool IsVector3(lua_State* L, int index);                             // the value is a vector3
    bool IsVector4(lua_State* L, int index);                             // the value is a vector4
    bool IsQuat(lua_State* L, int index);                                // the value is a quat
    bool IsMatrix4(lua_State* L, int index);                             // the value is a matrix4
    bool IsVector(lua_State* L, int index);                              // the value is a vector

    // Reading without checks: null when the value is of another type; NaN passes
    qeVMath::Vector3*     ToVector3(lua_State* L, int index);            // the stored vector3
    qeVMath::Vector4*     ToVector4(lua_State* L, int index);            // the stored vector4
    qeVMath::Quat*        ToQuat(lua_State* L, int index);               // the stored quat
    qeVMath::Matrix4*     ToMatrix4(lua_State* L, int index);            // the stored matrix4
    qeVMath::FloatVector* ToVector(lua_State* L, int index);             // the float vector a vector holds

    // Reading with checks: raise the type error naming the type, or the
    // "contains one or more values which are not numbers" error for NaN
    qeVMath::Vector3*     CheckVector3(lua_State* L, int index);         // the stored vector3
    qeVMath::Vector4*     CheckVector4(lua_State* L, int index);         // the stored vector4
    qeVMath::Quat*        CheckQuat(lua_State* L, int index);            // the stored quat
    qeVMath::Matrix4*     CheckMatrix4(lua_State* L, int index);         // the stored matrix4
    qeVMath::FloatVector* CheckVector(lua_State* L, int index);          // the float vector (type check only)

    // Pushing new values
    void PushVector3(lua_State* L, const qeVMath::Vector3& value);       // new vector3
    void PushVector4(lua_State* L, const qeVMath::Vector4& value);       // new vector4
    void PushQuat(lua_State* L, const qeVMath::Quat& value);             // new quat
    void PushMatrix4(lua_State* L, const qeVMath::Matrix4& value);       // new matrix4
    void PushVector(lua_State* L, qeVMath::FloatVector* vector);         // new vector; Lua owns the record (made with new) from here on

    // Kind of a value for functions that accept several: stores the value's
    // pointer (as To* gives it) in *out. A non-userdata or unknown userdata logs
    // an ERROR and answers VMATH_TYPE_UNKNOWN; a NaN component raises as Check* does.
    VmathType GetVmathType(lua_State* L, int index, void** out);
}
