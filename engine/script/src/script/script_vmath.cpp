// The "vmath" module: constructors and operations over the Lua vector maths
// types. Angles are radians except in the Euler functions (degrees).
//
// Functions here that may raise Lua errors keep only trivially destructible
// locals: a raised error unwinds through them.
#include <qesdk/script/script_vmath.h>
#include "script/script_vmath_private.h"

#include <stddef.h>

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

namespace qeScript
{
    using qeVMath::FloatVector;
    using qeVMath::Matrix3;
    using qeVMath::Matrix4;
    using qeVMath::Quat;
    using qeVMath::Vector3;
    using qeVMath::Vector4;

    // Type names as the error messages spell them, paired with VMATH_MODULE_NAME where a message
    // needs the full form, as in "vmath.matrix4". The constructor keys in VMATH_FUNCTIONS are
    // separate literals, so renaming a type means changing both places.
    static const char* const N_VECTOR3 = "vector3";
    static const char* const N_VECTOR4 = "vector4";
    static const char* const N_QUAT    = "quat";
    static const char* const N_MATRIX4 = "matrix4";

    // Looks at the actual Lua type, so a string such as "2" is not a number here, although
    // lua_isnumber and luaL_checknumber would accept it. The functions that take either a number
    // or a vector use it to pick a branch without any string conversion.
    static bool IsNumberArg(lua_State* L, int index)
    {
        return lua_type(L, index) == LUA_TNUMBER;
    }

    // Raises a Lua error when the argument is missing or cannot be converted; a numeric string
    // passes. The cast narrows Lua's double to single precision, so 0.1 becomes about
    // 0.10000000149.
    static float CheckFloat(lua_State* L, int index)
    {
        return (float)luaL_checknumber(L, index);
    }

    // Arguments 1-3 (1-4) as numbers, checked in argument order.
    static Vector3 CheckXYZ(lua_State* L)
    {
        // Separate statements fix the order of the checks. C++ leaves the evaluation order of
        // constructor arguments written in parentheses open, so with nested calls a bad argument 3
        // could be reported before a bad argument 1.
        float x = CheckFloat(L, 1);
        float y = CheckFloat(L, 2);
        float z = CheckFloat(L, 3);
        return Vector3(x, y, z);
    }

    // Same scheme as CheckXYZ with a fourth component; Vmath_quat borrows it too, since a quat is
    // also given as x, y, z, w.
    static Vector4 CheckXYZW(lua_State* L)
    {
        float x = CheckFloat(L, 1);
        float y = CheckFloat(L, 2);
        float z = CheckFloat(L, 3);
        float w = CheckFloat(L, 4);
        return Vector4(x, y, z, w);
    }

    // ---------------------------------------------------------------------
    // Constructors

    static int Vmath_vector(lua_State* L)
    {
        // The argument count decides, not the value: vector() gives an empty vector, while
        // vector(nil) has one argument and fails the table check below.
        if (lua_gettop(L) == 0)
        {
            PushVector(L, new FloatVector(0));
            return 1;
        }
        // After this check index 1 is known to be a table, which lua_objlen and lua_gettable rely
        // on. Arguments after the first are ignored.
        luaL_checktype(L, 1, LUA_TTABLE);
        // The length is read once and fixes the size of the result, even if an __index metamethod
        // changes the table during the loop. It is capped before the cast because FloatVector
        // takes an int32_t, and a larger size_t would not survive the conversion.
        size_t count = lua_objlen(L, 1);
        if (count > (size_t)INT32_MAX)
            count = (size_t)INT32_MAX;
        // The userdata owns the record from here on, so an error raised while
        // reading the table (an __index metamethod) leaks nothing.
        FloatVector* v = new FloatVector((int32_t)count);
        PushVector(L, v);
        for (int32_t i = 0; i < v->m_Size; ++i)
        {
            // Lua sequences start at 1, so element i comes from key i + 1: {5, 6} fills
            // m_Values[0] with 5 and m_Values[1] with 6. The sum cannot overflow, as i stays below
            // m_Size, which is at most INT32_MAX.
            lua_pushinteger(L, i + 1);
            lua_gettable(L, 1);
            // lua_tonumber does not raise: a nil hole or a value that is not convertible is stored
            // as 0, so {1, "x", 3} gives 1, 0, 3.
            v->m_Values[i] = (float)lua_tonumber(L, -1);
            // Removes the element just read. This keeps the stack flat however long the table is,
            // and leaves the userdata on top as the value to return.
            lua_pop(L, 1);
        }
        return 1;
    }

    // Chooses the form by argument count: none gives zeros, one is a number or a vector3 to copy,
    // and more are read as x, y, z. Two arguments therefore fail on the missing third, and a
    // fourth is ignored.
    static int Vmath_vector3(lua_State* L)
    {
        int top = lua_gettop(L);
        // The single-argument test is lua_isnumber, which also accepts numeric strings, so
        // vector3("2") takes the number branch. This must come before the CheckVector3 branch,
        // which is meant for vector3 values.
        if (top == 0)
            PushVector3(L, Vector3(0.0f, 0.0f, 0.0f));
        else if (top == 1 && lua_isnumber(L, 1))
            PushVector3(L, Vector3(CheckFloat(L, 1)));
        else if (top == 1)
            PushVector3(L, *CheckVector3(L, 1));
        else
            PushVector3(L, CheckXYZ(L));
        return 1;
    }

    // Follows the same count rules as Vmath_vector3, with four components in the long form.
    // Passing a vector3 and a w is not a supported form: with two arguments the first must convert
    // to a number.
    static int Vmath_vector4(lua_State* L)
    {
        int top = lua_gettop(L);
        if (top == 0)
            PushVector4(L, Vector4(0.0f, 0.0f, 0.0f, 0.0f));
        else if (top == 1 && lua_isnumber(L, 1))
            PushVector4(L, Vector4(CheckFloat(L, 1)));
        else if (top == 1)
            PushVector4(L, *CheckVector4(L, 1));
        else
            PushVector4(L, CheckXYZW(L));
        return 1;
    }

    // No arguments give the identity rotation, x = y = z = 0 and w = 1. Unlike the vector
    // constructors there is no single-number form: one argument has to be a quat.
    static int Vmath_quat(lua_State* L)
    {
        int top = lua_gettop(L);
        if (top == 0)
            PushQuat(L, Quat(0.0f, 0.0f, 0.0f, 1.0f));
        else if (top == 1)
            PushQuat(L, *CheckQuat(L, 1));
        else
        {
            // The four numbers become the components as they are; nothing is normalised here, so a
            // script that needs a unit quat has to pass unit values or call normalize.
            Vector4 v = CheckXYZW(L);
            PushQuat(L, Quat(v.x, v.y, v.z, v.w));
        }
        return 1;
    }

    // There is no component-wise form, so two or more arguments end in an error. RaiseError's
    // result is returned in the usual Lua C function idiom, which keeps each branch of the
    // function returning an int.
    static int Vmath_matrix4(lua_State* L)
    {
        int top = lua_gettop(L);
        if (top == 0)
            PushMatrix4(L, Matrix4());
        else if (top == 1)
            PushMatrix4(L, *CheckMatrix4(L, 1));
        else
            return RaiseError(L, "A %s.%s can only be constructed with empty argument list or from another %s.",
                              VMATH_MODULE_NAME, N_MATRIX4, N_MATRIX4);
        return 1;
    }

    // ---------------------------------------------------------------------
    // Quaternions

    static int Vmath_quat_from_to(lua_State* L)
    {
        Vector3* from = CheckVector3(L, 1);
        Vector3* to   = CheckVector3(L, 2);
        PushQuat(L, qeVMath::MakeQuatFromTo(*from, *to));
        return 1;
    }

    static int Vmath_quat_axis_angle(lua_State* L)
    {
        Vector3* axis  = CheckVector3(L, 1);
        float    angle = CheckFloat(L, 2);
        // Scripts pass the axis first and the angle second, while the maths function takes the
        // angle first. Keep the swap when editing; Vmath_matrix4_axis_angle does the same.
        PushQuat(L, qeVMath::MakeQuatAxisAngle(angle, *axis));
        return 1;
    }

    // Builds a Matrix3 from the three vectors in x, y, z order and converts that to a quat. The
    // vectors are passed on as given, with no test here that they are unit length or
    // perpendicular.
    static int Vmath_quat_basis(lua_State* L)
    {
        Vector3* x = CheckVector3(L, 1);
        Vector3* y = CheckVector3(L, 2);
        Vector3* z = CheckVector3(L, 3);
        PushQuat(L, qeVMath::MakeQuatFromMatrix3(Matrix3(*x, *y, *z)));
        return 1;
    }

    static int Vmath_quat_rotation_x(lua_State* L)
    {
        PushQuat(L, qeVMath::MakeQuatRotationX(CheckFloat(L, 1)));
        return 1;
    }

    static int Vmath_quat_rotation_y(lua_State* L)
    {
        PushQuat(L, qeVMath::MakeQuatRotationY(CheckFloat(L, 1)));
        return 1;
    }

    static int Vmath_quat_rotation_z(lua_State* L)
    {
        PushQuat(L, qeVMath::MakeQuatRotationZ(CheckFloat(L, 1)));
        return 1;
    }

    static int Vmath_quat_matrix4(lua_State* L)
    {
        Matrix4* m = CheckMatrix4(L, 1);
        // The upper 3x3 part is all that reaches the conversion, so the matrix's translation has
        // no influence on the quat.
        PushQuat(L, qeVMath::MakeQuatFromMatrix3(qeVMath::GetUpper3x3(*m)));
        return 1;
    }

    // For a unit quat the conjugate is also the inverse rotation. For other lengths the two differ
    // by a factor of the squared length.
    static int Vmath_conj(lua_State* L)
    {
        PushQuat(L, qeVMath::Conjugate(*CheckQuat(L, 1)));
        return 1;
    }

    static int Vmath_rotate(lua_State* L)
    {
        Quat*    q = CheckQuat(L, 1);
        Vector3* v = CheckVector3(L, 2);
        PushVector3(L, qeVMath::RotateVectorByQuat(*q, *v));
        return 1;
    }

    // Returns three separate numbers, not a vector3. They can go straight into euler_to_quat,
    // since in Lua a call in last position passes on all its results:
    // euler_to_quat(quat_to_euler(q)).
    static int Vmath_quat_to_euler(lua_State* L)
    {
        Vector3 degrees = qeVMath::MakeEulerDegreesFromQuat(*CheckQuat(L, 1));
        lua_pushnumber(L, degrees.x);
        lua_pushnumber(L, degrees.y);
        lua_pushnumber(L, degrees.z);
        return 3;
    }

    static int Vmath_euler_to_quat(lua_State* L)
    {
        // The type of argument 1 picks the form: a number means three angles follow, anything else
        // must be a vector3 holding them. A numeric string in first place takes the vector3 path,
        // though it would convert in second or third place.
        if (IsNumberArg(L, 1))
        {
            float x = CheckFloat(L, 1);
            float y = CheckFloat(L, 2);
            float z = CheckFloat(L, 3);
            PushQuat(L, qeVMath::MakeQuatFromEulerDegrees(x, y, z));
        }
        else
        {
            Vector3* v = CheckVector3(L, 1);
            PushQuat(L, qeVMath::MakeQuatFromEulerDegrees(v->x, v->y, v->z));
        }
        return 1;
    }

    // ---------------------------------------------------------------------
    // Matrices

    // A zero near plane makes a projection that maps every depth alike.
    static void WarnZeroNear(lua_State* L, float z_near)
    {
        // An exact comparison on the narrowed float: a Lua value as small as 1e-60 has already
        // become 0 here and triggers the warning too. The function just warns; its callers go on
        // to build and return the matrix.
        if (z_near != 0.0f)
            return;
        // Level 1 is the function that called into vmath, so the log points at the script's line.
        // luaL_where pushes text ending in a colon and a space, or an empty string if the position
        // is unknown, which is why the format has no gap after its first %s.
        luaL_where(L, 1);
        qeLogWarning("%sperspective projection invalid, znear = 0", lua_tostring(L, -1));
        // The pop comes after logging because the pointer from lua_tostring is guaranteed only
        // while the string is on the stack. It also leaves the stack as the caller had it.
        lua_pop(L, 1);
    }

    // Reads the six planes in the order left, right, bottom, top, near, far, and checks them all
    // before the warning, so a call with a bad argument raises its error without logging first.
    static int Vmath_matrix4_frustum(lua_State* L)
    {
        float left   = CheckFloat(L, 1);
        float right  = CheckFloat(L, 2);
        float bottom = CheckFloat(L, 3);
        float top    = CheckFloat(L, 4);
        float z_near = CheckFloat(L, 5);
        float z_far  = CheckFloat(L, 6);
        WarnZeroNear(L, z_near);
        PushMatrix4(L, qeVMath::MakeFrustum(left, right, bottom, top, z_near, z_far));
        return 1;
    }

    static int Vmath_matrix4_look_at(lua_State* L)
    {
        Vector3* eye    = CheckVector3(L, 1);
        Vector3* target = CheckVector3(L, 2);
        Vector3* up     = CheckVector3(L, 3);
        PushMatrix4(L, qeVMath::MakeLookAt(*eye, *target, *up));
        return 1;
    }

    // Takes the same six arguments as Vmath_matrix4_frustum but skips the near plane warning: an
    // orthographic projection maps depth linearly, so a near value of 0 is valid.
    static int Vmath_matrix4_orthographic(lua_State* L)
    {
        float left   = CheckFloat(L, 1);
        float right  = CheckFloat(L, 2);
        float bottom = CheckFloat(L, 3);
        float top    = CheckFloat(L, 4);
        float z_near = CheckFloat(L, 5);
        float z_far  = CheckFloat(L, 6);
        PushMatrix4(L, qeVMath::MakeOrthographic(left, right, bottom, top, z_near, z_far));
        return 1;
    }

    static int Vmath_matrix4_perspective(lua_State* L)
    {
        float fov    = CheckFloat(L, 1);
        float aspect = CheckFloat(L, 2);
        float z_near = CheckFloat(L, 3);
        float z_far  = CheckFloat(L, 4);
        WarnZeroNear(L, z_near);
        PushMatrix4(L, qeVMath::MakePerspective(fov, aspect, z_near, z_far));
        return 1;
    }

    static int Vmath_matrix4_quat(lua_State* L)
    {
        PushMatrix4(L, qeVMath::MakeMatrix4FromQuat(*CheckQuat(L, 1)));
        return 1;
    }

    static int Vmath_matrix4_axis_angle(lua_State* L)
    {
        Vector3* axis  = CheckVector3(L, 1);
        float    angle = CheckFloat(L, 2);
        // Axis and angle swap places here, as in Vmath_quat_axis_angle.
        PushMatrix4(L, qeVMath::MakeRotationAxisAngle(angle, *axis));
        return 1;
    }

    static int Vmath_matrix4_rotation_x(lua_State* L)
    {
        PushMatrix4(L, qeVMath::MakeRotationX(CheckFloat(L, 1)));
        return 1;
    }

    static int Vmath_matrix4_rotation_y(lua_State* L)
    {
        PushMatrix4(L, qeVMath::MakeRotationY(CheckFloat(L, 1)));
        return 1;
    }

    static int Vmath_matrix4_rotation_z(lua_State* L)
    {
        PushMatrix4(L, qeVMath::MakeRotationZ(CheckFloat(L, 1)));
        return 1;
    }

    // x, y and z of a vector3 or vector4 argument; false for other kinds.
    static bool GetTranslation(lua_State* L, int index, Vector3* out)
    {
        void*     value;
        // The returned type tells what value points to, so the pointer must not be cast before the
        // type is tested. On false, out is left untouched, and the caller raises the error with
        // its own function name in it.
        VmathType type = GetVmathType(L, index, &value);
        if (type == VMATH_TYPE_VECTOR3)
            *out = *(Vector3*)value;
        else if (type == VMATH_TYPE_VECTOR4)
            *out = Vector3(*(Vector4*)value);
        else
            return false;
        return true;
    }

    // A vector4 is taken as well as a vector3, and its w has no effect: (1, 2, 3, 9) translates by
    // (1, 2, 3).
    static int Vmath_matrix4_translation(lua_State* L)
    {
        Vector3 translation;
        if (!GetTranslation(L, 1, &translation))
            return RaiseError(L, "%s.%s accepts (%s|%s) as arguments.", VMATH_MODULE_NAME, "matrix4_translation", N_VECTOR3,
                              N_VECTOR4);
        PushMatrix4(L, qeVMath::MakeTranslation(translation));
        return 1;
    }

    // Checks translation, rotation and scale in argument order, then goes through a Transform that
    // holds all three. The scale has to be a vector3; the single-number form of
    // Vmath_matrix4_scale does not apply here.
    static int Vmath_matrix4_compose(lua_State* L)
    {
        Vector3 translation;
        if (!GetTranslation(L, 1, &translation))
            return RaiseError(L, "%s.%s accepts (%s|%s) as first argument.", VMATH_MODULE_NAME, "matrix4_compose", N_VECTOR3,
                              N_VECTOR4);
        Quat*    rotation = CheckQuat(L, 2);
        Vector3* scale    = CheckVector3(L, 3);
        PushMatrix4(L, qeVMath::MakeMatrix4FromTransform(qeVMath::Transform(translation, *rotation, *scale)));
        return 1;
    }

    static int Vmath_matrix4_scale(lua_State* L)
    {
        Vector3 scale;
        if (IsNumberArg(L, 1))
        {
            // Exactly three arguments select one factor per axis. With any other count the first
            // number alone makes the scale vector.
            if (lua_gettop(L) == 3)
                scale = CheckXYZ(L);
            else
                scale = Vector3(CheckFloat(L, 1));
        }
        else
        {
            scale = *CheckVector3(L, 1);
        }
        PushMatrix4(L, qeVMath::MakeScale(scale));
        return 1;
    }

    static int Vmath_inv(lua_State* L)
    {
        PushMatrix4(L, qeVMath::InvertMatrix4(*CheckMatrix4(L, 1)));
        return 1;
    }

    // Passes the matrix to OrthoInverse without examining its form. Scripts with an arbitrary
    // matrix have inv, which goes through InvertMatrix4.
    static int Vmath_ortho_inv(lua_State* L)
    {
        PushMatrix4(L, qeVMath::OrthoInverse(*CheckMatrix4(L, 1)));
        return 1;
    }

    // ---------------------------------------------------------------------
    // Vector operations

    static int Vmath_dot(lua_State* L)
    {
        void*     a;
        void*     b;
        VmathType type_a = GetVmathType(L, 1, &a);
        VmathType type_b = GetVmathType(L, 2, &b);
        // Comparing the types first lets type_a stand for both arguments below, so both casts are
        // valid. Two values of the same unsupported type, such as two quats, pass this test and
        // get the second error instead.
        if (type_a != type_b)
            return RaiseError(L, "%s.%s Arguments needs to be of same type!", VMATH_MODULE_NAME, "dot");
        if (type_a == VMATH_TYPE_VECTOR3)
            lua_pushnumber(L, qeVMath::Dot(*(Vector3*)a, *(Vector3*)b));
        else if (type_a == VMATH_TYPE_VECTOR4)
            lua_pushnumber(L, qeVMath::Dot(*(Vector4*)a, *(Vector4*)b));
        else
            return RaiseError(L, "%s.%s accepts (%s|%s) as arguments.", VMATH_MODULE_NAME, "dot", N_VECTOR3, N_VECTOR4);
        return 1;
    }

    // Dispatches like Vmath_dot but yields a vector of the arguments' type: (1, 2, 3) and (4, 5,
    // 6) give (4, 10, 18).
    static int Vmath_mul_per_elem(lua_State* L)
    {
        void*     a;
        void*     b;
        VmathType type_a = GetVmathType(L, 1, &a);
        VmathType type_b = GetVmathType(L, 2, &b);
        if (type_a != type_b)
            return RaiseError(L, "%s.%s Arguments needs to be of same type!", VMATH_MODULE_NAME, "mul_per_elem");
        if (type_a == VMATH_TYPE_VECTOR3)
            PushVector3(L, qeVMath::MulPerElem(*(Vector3*)a, *(Vector3*)b));
        else if (type_a == VMATH_TYPE_VECTOR4)
            PushVector4(L, qeVMath::MulPerElem(*(Vector4*)a, *(Vector4*)b));
        else
            return RaiseError(L, "%s.%s accepts (%s|%s) as arguments.", VMATH_MODULE_NAME, "mul_per_elem", N_VECTOR3, N_VECTOR4);
        return 1;
    }

    // Shared by the length and normalize functions, which accept the same three types. The
    // function name is passed in so that the message names the call that failed.
    static int RaiseAcceptsOneOfThree(lua_State* L, const char* function)
    {
        return RaiseError(L, "%s.%s accepts (%s|%s|%s) as argument.", VMATH_MODULE_NAME, function, N_VECTOR3, N_VECTOR4, N_QUAT);
    }

    // Gives the sum of the squared components, 25 for (3, 4, 0). Comparing squared lengths orders
    // vectors as their lengths would, without a square root.
    static int Vmath_length_sqr(lua_State* L)
    {
        void*     v;
        VmathType type = GetVmathType(L, 1, &v);
        if (type == VMATH_TYPE_VECTOR3)
            lua_pushnumber(L, qeVMath::LengthSqr(*(Vector3*)v));
        else if (type == VMATH_TYPE_VECTOR4)
            lua_pushnumber(L, qeVMath::LengthSqr(*(Vector4*)v));
        else if (type == VMATH_TYPE_QUAT)
            lua_pushnumber(L, qeVMath::LengthSqr(*(Quat*)v));
        else
            return RaiseAcceptsOneOfThree(L, "lengthSqr");
        return 1;
    }

    static int Vmath_length(lua_State* L)
    {
        void*     v;
        VmathType type = GetVmathType(L, 1, &v);
        if (type == VMATH_TYPE_VECTOR3)
            lua_pushnumber(L, qeVMath::Length(*(Vector3*)v));
        else if (type == VMATH_TYPE_VECTOR4)
            lua_pushnumber(L, qeVMath::Length(*(Vector4*)v));
        else if (type == VMATH_TYPE_QUAT)
            lua_pushnumber(L, qeVMath::Length(*(Quat*)v));
        else
            return RaiseAcceptsOneOfThree(L, "length");
        return 1;
    }

    // The result has the type of the argument, so quats stay quats. As an example, (3, 4, 0) has
    // length 5 and becomes (0.6, 0.8, 0).
    static int Vmath_normalize(lua_State* L)
    {
        void*     v;
        VmathType type = GetVmathType(L, 1, &v);
        if (type == VMATH_TYPE_VECTOR3)
            PushVector3(L, qeVMath::Normalize(*(Vector3*)v));
        else if (type == VMATH_TYPE_VECTOR4)
            PushVector4(L, qeVMath::Normalize(*(Vector4*)v));
        else if (type == VMATH_TYPE_QUAT)
            PushQuat(L, qeVMath::Normalize(*(Quat*)v));
        else
            return RaiseAcceptsOneOfThree(L, "normalize");
        return 1;
    }

    // Order matters, as swapping the arguments flips the sign: (1, 0, 0) with (0, 1, 0) gives (0,
    // 0, 1).
    static int Vmath_cross(lua_State* L)
    {
        Vector3* a = CheckVector3(L, 1);
        Vector3* b = CheckVector3(L, 2);
        PushVector3(L, qeVMath::Cross(*a, *b));
        return 1;
    }

    static int Vmath_lerp(lua_State* L)
    {
        // Checked before the ends are looked at, so a bad t is reported first. It stays a
        // lua_Number for the numeric case and is narrowed to float for the vmath types further
        // down.
        lua_Number t = luaL_checknumber(L, 1);
        if (IsNumberArg(L, 2) && IsNumberArg(L, 3))
        {
            // The ends are single-precision values like every vmath component.
            double a = (double)(float)lua_tonumber(L, 2);
            double b = (double)(float)lua_tonumber(L, 3);
            // Computed in double precision and with no limit on t: from 2 to 10, t = 0.25 gives 8
            // * 0.25 + 2 = 4, and t = 1.5 runs past the end to 14.
            lua_pushnumber(L, (b - a) * t + a);
            return 1;
        }
        void*     a;
        void*     b;
        VmathType type_a = GetVmathType(L, 2, &a);
        VmathType type_b = GetVmathType(L, 3, &b);
        float     ft     = (float)t;
        // Both ends must have the same type. A number paired with a vector has failed the numeric
        // test above, matches none of these branches and ends in the error.
        if (type_a == type_b && type_a == VMATH_TYPE_VECTOR3)
            PushVector3(L, qeVMath::Lerp(ft, *(Vector3*)a, *(Vector3*)b));
        else if (type_a == type_b && type_a == VMATH_TYPE_VECTOR4)
            PushVector4(L, qeVMath::Lerp(ft, *(Vector4*)a, *(Vector4*)b));
        else if (type_a == type_b && type_a == VMATH_TYPE_QUAT)
            PushQuat(L, qeVMath::Lerp(ft, *(Quat*)a, *(Quat*)b));
        else
            return RaiseError(L, "%s.%s takes one number and a pair of either %s.%ss, %s.%ss, %s.%ss or numbers as arguments.",
                              VMATH_MODULE_NAME, "lerp", VMATH_MODULE_NAME, N_VECTOR3, VMATH_MODULE_NAME, N_VECTOR4,
                              VMATH_MODULE_NAME, N_QUAT);
        return 1;
    }

    static int Vmath_slerp(lua_State* L)
    {
        void*     a;
        void*     b;
        VmathType type_a = GetVmathType(L, 2, &a);
        VmathType type_b = GetVmathType(L, 3, &b);
        // Settles the types before t is read, the reverse of Vmath_lerp, so wrong ends are
        // reported ahead of a bad t. Past this test the type is one of three, which is why the
        // final else below can cast to Quat without asking.
        if (type_a != type_b ||
            (type_a != VMATH_TYPE_VECTOR3 && type_a != VMATH_TYPE_VECTOR4 && type_a != VMATH_TYPE_QUAT))
            return RaiseError(L, "%s.%s takes one number and either two %s.%s or two %s.%s as arguments.", VMATH_MODULE_NAME,
                              "slerp", VMATH_MODULE_NAME, N_VECTOR3, VMATH_MODULE_NAME, N_QUAT);
        float t = CheckFloat(L, 1);
        if (type_a == VMATH_TYPE_VECTOR3)
            PushVector3(L, qeVMath::Slerp(t, *(Vector3*)a, *(Vector3*)b));
        else if (type_a == VMATH_TYPE_VECTOR4)
            PushVector4(L, qeVMath::Slerp(t, *(Vector4*)a, *(Vector4*)b));
        else
            PushQuat(L, qeVMath::Slerp(t, *(Quat*)a, *(Quat*)b));
        return 1;
    }

    // Returns a number, not a vector: the factor by which to multiply the second vector to get the
    // projection. For (2, 3, 0) onto (4, 0, 0) it is 8 / 16 = 0.5, and 0.5 * (4, 0, 0) is the
    // projected (2, 0, 0).
    static int Vmath_project(lua_State* L)
    {
        Vector3* v     = CheckVector3(L, 1);
        Vector3* onto  = CheckVector3(L, 2);
        float    denom = qeVMath::Dot(*onto, *onto);
        // Guards the division below. The value is a squared length in single precision, so a tiny
        // vector such as (1e-30, 0, 0), whose square underflows to 0, is refused as well.
        if (denom == 0.0f)
            return RaiseError(L, "The second %s.%s to %s.%s must have a length larger than 0.", VMATH_MODULE_NAME, N_VECTOR3,
                              VMATH_MODULE_NAME, "project");
        lua_pushnumber(L, qeVMath::Dot(*v, *onto) / denom);
        return 1;
    }

    // min if v < min, else max if v > max, else v.
    static float ClampComponent(float v, float lo, float hi)
    {
        // The lower bound is tested first, which decides the result when lo is above hi: with lo =
        // 5 and hi = 1, 3 gives 5 and 7 gives 1. A NaN v fails both comparisons and comes back
        // unchanged.
        return v < lo ? lo : (v > hi ? hi : v);
    }

    static int Vmath_clamp(lua_State* L)
    {
        if (IsNumberArg(L, 1))
        {
            // The numeric case stays in lua_Number throughout, so it keeps the full precision that
            // the vector cases lose to float. It applies the same rule as ClampComponent.
            lua_Number v  = lua_tonumber(L, 1);
            lua_Number lo = luaL_checknumber(L, 2);
            lua_Number hi = luaL_checknumber(L, 3);
            lua_pushnumber(L, v < lo ? lo : (v > hi ? hi : v));
            return 1;
        }
        void*     value;
        VmathType type = GetVmathType(L, 1, &value);
        if (type == VMATH_TYPE_VECTOR3)
        {
            Vector3 v  = *(Vector3*)value;
            // Each bound is chosen on its own and may be a number or a vector3, a number being
            // turned into a vector first. Clamping (-1, 0.5, 9) with 0 and (1, 1, 4) gives (0,
            // 0.5, 4).
            Vector3 lo = IsNumberArg(L, 2) ? Vector3((float)lua_tonumber(L, 2)) : *CheckVector3(L, 2);
            Vector3 hi = IsNumberArg(L, 3) ? Vector3((float)lua_tonumber(L, 3)) : *CheckVector3(L, 3);
            PushVector3(L, Vector3(ClampComponent(v.x, lo.x, hi.x), ClampComponent(v.y, lo.y, hi.y),
                                   ClampComponent(v.z, lo.z, hi.z)));
        }
        else if (type == VMATH_TYPE_VECTOR4)
        {
            Vector4 v  = *(Vector4*)value;
            // As in the vector3 case, but a vector bound has to be a vector4 to match the value.
            Vector4 lo = IsNumberArg(L, 2) ? Vector4((float)lua_tonumber(L, 2)) : *CheckVector4(L, 2);
            Vector4 hi = IsNumberArg(L, 3) ? Vector4((float)lua_tonumber(L, 3)) : *CheckVector4(L, 3);
            PushVector4(L, Vector4(ClampComponent(v.x, lo.x, hi.x), ClampComponent(v.y, lo.y, hi.y),
                                   ClampComponent(v.z, lo.z, hi.z), ClampComponent(v.w, lo.w, hi.w)));
        }
        else
        {
            return RaiseError(L, "%s.%s accepts (%s|%s|%s) as argument.", VMATH_MODULE_NAME, "clamp", "number", N_VECTOR3,
                              N_VECTOR4);
        }
        return 1;
    }

    // ---------------------------------------------------------------------
    // Registration

    static const luaL_Reg VMATH_FUNCTIONS[] = {
        {"vector",               Vmath_vector},
        {"vector3",              Vmath_vector3},
        {"vector4",              Vmath_vector4},
        {"quat",                 Vmath_quat},
        {"matrix4",              Vmath_matrix4},
        {"quat_from_to",         Vmath_quat_from_to},
        {"quat_axis_angle",      Vmath_quat_axis_angle},
        {"quat_basis",           Vmath_quat_basis},
        {"quat_rotation_x",      Vmath_quat_rotation_x},
        {"quat_rotation_y",      Vmath_quat_rotation_y},
        {"quat_rotation_z",      Vmath_quat_rotation_z},
        {"matrix4_frustum",      Vmath_matrix4_frustum},
        {"matrix4_look_at",      Vmath_matrix4_look_at},
        {"matrix4_orthographic", Vmath_matrix4_orthographic},
        {"matrix4_perspective",  Vmath_matrix4_perspective},
        {"matrix4_quat",         Vmath_matrix4_quat},
        {"matrix4_axis_angle",   Vmath_matrix4_axis_angle},
        {"matrix4_rotation_x",   Vmath_matrix4_rotation_x},
        {"matrix4_rotation_y",   Vmath_matrix4_rotation_y},
        {"matrix4_rotation_z",   Vmath_matrix4_rotation_z},
        {"matrix4_translation",  Vmath_matrix4_translation},
        {"dot",                  Vmath_dot},
        {"length_sqr",           Vmath_length_sqr},
        {"length",               Vmath_length},
        {"normalize",            Vmath_normalize},
        {"cross",                Vmath_cross},
        {"lerp",                 Vmath_lerp},
        {"slerp",                Vmath_slerp},
        {"conj",                 Vmath_conj},
        {"rotate",               Vmath_rotate},
        {"project",              Vmath_project},
        {"inv",                  Vmath_inv},
        {"ortho_inv",            Vmath_ortho_inv},
        {"mul_per_elem",         Vmath_mul_per_elem},
        {"quat_matrix4",         Vmath_quat_matrix4},
        {"matrix4_compose",      Vmath_matrix4_compose},
        {"matrix4_scale",        Vmath_matrix4_scale},
        {"clamp",                Vmath_clamp},
        {"quat_to_euler",        Vmath_quat_to_euler},
        {"euler_to_quat",        Vmath_euler_to_quat},
        {0, 0}};

    // The count of 41 includes the {0, 0} entry, whose null name tells luaL_register where to
    // stop. Adding or removing a function means changing both the number and the message here.
    static_assert(sizeof(VMATH_FUNCTIONS) / sizeof(VMATH_FUNCTIONS[0]) == 41, "vmath has 40 functions");

    // Registers the userdata types ahead of the functions that create and check them, so no script
    // can call a vmath function before its types exist.
    void InitializeVmath(lua_State* L)
    {
        int top = lua_gettop(L);
        RegisterVmathTypes(L);
        luaL_register(L, VMATH_MODULE_NAME, VMATH_FUNCTIONS);
        // luaL_register leaves the module table on the stack; popping it restores the height saved
        // in top. The assertion after it also relies on RegisterVmathTypes leaving the stack
        // balanced.
        lua_pop(L, 1);
        QE_ASSERT(top == lua_gettop(L));
    }
}
