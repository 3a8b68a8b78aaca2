#pragma once
// Single-precision vector maths shared by every subsystem.
//
// Conventions every user relies on:
// - Vectors are column vectors and a matrix transforms a vector as M * v.
//   Matrices are column-major: element (row r, column c) is component r of
//   column c. A transform matrix keeps its translation in column 3 and has the
//   row (0, 0, 0, 1) at the bottom.
// - Right-handed axes; rotations about X, Y and Z turn positive angles
//   counter-clockwise when looking from the positive axis toward the origin.
//   The view matrix of MakeLookAt looks along its own -Z. Projections map depth
//   to clip space -1..1.
// - Angles are radians, except in the two Euler conversions, which use degrees
//   and the order rot_Y * rot_Z * rot_X (turn about X first, then Z, then Y).
// - A quaternion is (x, y, z, w), w the scalar part. Products are Hamilton
//   products, so a * b applies b first, then a; a unit q turns v into
//   q * v * conj(q).
//
// Nothing here fails or allocates (except FloatVector): degenerate input gives
// infinities or NaN as IEEE-754 arithmetic makes them, never an error.
#include <math.h>
#include <stdint.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qeVMath
{
    struct Vector4;

    // x, y, z in a 16-byte slot of four floats; the fourth carries nothing.
    struct alignas(16) Vector3
    {
        float x, y, z;
        float m_Pad;

        Vector3() : x(0.0f), y(0.0f), z(0.0f), m_Pad(0.0f) {}
        Vector3(float vx, float vy, float vz) : x(vx), y(vy), z(vz), m_Pad(0.0f) {}
        explicit Vector3(float s) : x(s), y(s), z(s), m_Pad(0.0f) {}
        explicit Vector3(const Vector4& v);   // x, y, z of v

        float& operator[](int i) { return (&x)[i]; }
        float  operator[](int i) const { return (&x)[i]; }
    };

    struct alignas(16) Vector4
    {
        float x, y, z, w;

        Vector4() : x(0.0f), y(0.0f), z(0.0f), w(0.0f) {}
        Vector4(float vx, float vy, float vz, float vw) : x(vx), y(vy), z(vz), w(vw) {}
        explicit Vector4(float s) : x(s), y(s), z(s), w(s) {}
        Vector4(const Vector3& v, float vw) : x(v.x), y(v.y), z(v.z), w(vw) {}

        float& operator[](int i) { return (&x)[i]; }
        float  operator[](int i) const { return (&x)[i]; }
    };

    // Defaults to the identity rotation (0, 0, 0, 1).
    struct alignas(16) Quat
    {
        float x, y, z, w;

        Quat() : x(0.0f), y(0.0f), z(0.0f), w(1.0f) {}
        Quat(float qx, float qy, float qz, float qw) : x(qx), y(qy), z(qz), w(qw) {}
        Quat(const Vector3& v, float qw) : x(v.x), y(v.y), z(v.z), w(qw) {}

        float& operator[](int i) { return (&x)[i]; }
        float  operator[](int i) const { return (&x)[i]; }
    };

    // Three columns; defaults to the identity.
    struct Matrix3
    {
        Vector3 m_Col[3];

        Matrix3();
        Matrix3(const Vector3& c0, const Vector3& c1, const Vector3& c2);
    };

    // Four columns, column-major; defaults to the identity.
    struct alignas(16) Matrix4
    {
        Vector4 m_Col[4];

        Matrix4();
        Matrix4(const Vector4& c0, const Vector4& c1, const Vector4& c2, const Vector4& c3);
    };

    // Rotation, translation and scale; defaults to the identity transform.
    struct Transform
    {
        Quat    m_Rotation;
        Vector3 m_Translation;
        Vector3 m_Scale;

        Transform() : m_Scale(1.0f) {}
        Transform(const Vector3& translation, const Quat& rotation, const Vector3& scale)
            : m_Rotation(rotation), m_Translation(translation), m_Scale(scale) {}
    };

    // A heap array of floats of a size fixed at construction. Owns its values
    // (null when the size is 0); not copyable.
    struct FloatVector
    {
        int32_t m_Size;
        float*  m_Values;

        explicit FloatVector(int32_t new_size);   // asserts new_size >= 0; the values start at 0
        ~FloatVector();                           // frees the values
        FloatVector(const FloatVector&) = delete;
        FloatVector& operator=(const FloatVector&) = delete;
    };

    // Element access (row, column).
    inline float   GetElem(const Matrix4& m, int row, int col);            // element (row, col)
    inline void    SetElem(Matrix4* m, int row, int col, float value);     // sets element (row, col)
    inline Matrix3 GetUpper3x3(const Matrix4& m);                          // x, y, z of columns 0-2

    // Component-wise arithmetic (Vector3, Vector4 and Quat alike).
    inline Vector3 operator+(const Vector3& a, const Vector3& b);          // a + b
    inline Vector3 operator-(const Vector3& a, const Vector3& b);          // a - b
    inline Vector3 operator-(const Vector3& v);                            // flips each sign bit (0 becomes -0)
    inline Vector3 operator*(const Vector3& v, float s);                   // v scaled
    inline Vector3 operator*(float s, const Vector3& v);                   // v scaled
    inline Vector3 operator/(const Vector3& v, float s);                   // each component divided (no reciprocal)
    inline Vector4 operator+(const Vector4& a, const Vector4& b);          // a + b
    inline Vector4 operator-(const Vector4& a, const Vector4& b);          // a - b
    inline Vector4 operator-(const Vector4& v);                            // flips each sign bit
    inline Vector4 operator*(const Vector4& v, float s);                   // v scaled
    inline Vector4 operator*(float s, const Vector4& v);                   // v scaled
    inline Vector4 operator/(const Vector4& v, float s);                   // each component divided
    inline Quat    operator+(const Quat& a, const Quat& b);                // component-wise a + b
    inline Quat    operator-(const Quat& a, const Quat& b);                // component-wise a - b
    inline Quat    operator-(const Quat& q);                               // flips each sign bit
    inline Quat    operator*(const Quat& q, float s);                      // q scaled
    inline Quat    operator*(float s, const Quat& q);                      // q scaled
    inline Quat    operator/(const Quat& q, float s);                      // each component divided
    inline Vector3 MulPerElem(const Vector3& a, const Vector3& b);         // component-wise product
    inline Vector4 MulPerElem(const Vector4& a, const Vector4& b);         // component-wise product

    // Products, lengths and interpolation.
    inline float   Dot(const Vector3& a, const Vector3& b);                // x, y, z products summed
    inline float   Dot(const Vector4& a, const Vector4& b);                // all four products summed
    inline float   Dot(const Quat& a, const Quat& b);                      // all four products summed
    inline float   LengthSqr(const Vector3& v);                            // Dot(v, v)
    inline float   LengthSqr(const Vector4& v);                            // Dot(v, v)
    inline float   LengthSqr(const Quat& q);                               // Dot(q, q)
    inline float   Length(const Vector3& v);                               // sqrt(LengthSqr)
    inline float   Length(const Vector4& v);                               // sqrt(LengthSqr)
    inline float   Length(const Quat& q);                                  // sqrt(LengthSqr)
    inline Vector3 Normalize(const Vector3& v);                            // v * (1 / length); zero gives NaN
    inline Vector4 Normalize(const Vector4& v);                            // v * (1 / length); zero gives NaN
    inline Quat    Normalize(const Quat& q);                               // q * (1 / length); zero gives NaN
    inline Vector3 Cross(const Vector3& a, const Vector3& b);              // right-handed cross product
    inline Vector3 Lerp(float t, const Vector3& a, const Vector3& b);      // a + (b - a) * t
    inline Vector4 Lerp(float t, const Vector4& a, const Vector4& b);      // a + (b - a) * t
    inline Quat    Lerp(float t, const Quat& a, const Quat& b);            // a + (b - a) * t, not normalised or sign-corrected
    inline Vector3 Slerp(float t, const Vector3& a, const Vector3& b);     // spherical; plain lerp weights when nearly parallel
    inline Vector4 Slerp(float t, const Vector4& a, const Vector4& b);     // spherical; plain lerp weights when nearly parallel
    inline Quat    Slerp(float t, const Quat& a, const Quat& b);           // spherical along the shorter arc; not normalised

    // Quaternions.
    inline Quat    operator*(const Quat& a, const Quat& b);                // Hamilton product: b first, then a
    inline Quat    Conjugate(const Quat& q);                               // (-x, -y, -z, w)
    inline Vector3 RotateVectorByQuat(const Quat& q, const Vector3& v);    // q * v * conj(q)
    inline Quat    MakeQuatAxisAngle(float angle, const Vector3& axis);    // axis taken as given, not normalised
    inline Quat    MakeQuatFromAxisAngle(uint32_t axis, float angle);      // axis 0/1/2 = X/Y/Z, table sines; other axes give (0, 0, 0, cos)
    inline Quat    MakeQuatRotationX(float angle);                         // about X
    inline Quat    MakeQuatRotationY(float angle);                         // about Y
    inline Quat    MakeQuatRotationZ(float angle);                         // about Z
    inline Quat    MakeQuatFromTo(const Vector3& a, const Vector3& b);     // turns unit a onto unit b; opposite vectors divide by 0
    inline Quat    MakeQuatFromMatrix3(const Matrix3& m);                  // from a rotation matrix (sign by a fixed rule)
    inline Quat    MakeQuatFromEulerDegrees(float x, float y, float z);    // rot_Y(y) * rot_Z(z) * rot_X(x), table sines
    inline Vector3 MakeEulerDegreesFromQuat(const Quat& q);                // (X bank, Y heading, Z attitude) in degrees
    float          TableCos(float radians);                                // cosine from the 128-entry table of the Euler conversion
    float          TableSin(float radians);                                // TableCos(radians - pi/2)

    // Matrix construction.
    inline Matrix3 MakeMatrix3FromQuat(const Quat& q);                     // rotation of q (not normalised first)
    inline Matrix4 MakeMatrix4FromQuat(const Quat& q);                     // rotation of q, zero translation
    inline Matrix4 MakeRotationX(float angle);                             // about X
    inline Matrix4 MakeRotationY(float angle);                             // about Y
    inline Matrix4 MakeRotationZ(float angle);                             // about Z
    inline Matrix4 MakeRotationAxisAngle(float angle, const Vector3& axis);// axis taken as given
    inline Matrix4 MakeTranslation(const Vector3& v);                      // identity with column 3 = (v, 1)
    inline Matrix4 MakeScale(const Vector3& s);                            // diagonal (s.x, s.y, s.z, 1)
    inline Matrix4 MakeMatrix4FromTransform(const Transform& t);           // translation * rotation * scale
    inline Matrix4 MakeLookAt(const Vector3& eye, const Vector3& target, const Vector3& up); // view matrix looking along -Z
    inline Matrix4 MakePerspective(float fovy, float aspect, float z_near, float z_far);     // fovy in radians
    inline Matrix4 MakeFrustum(float left, float right, float bottom, float top, float z_near, float z_far);      // perspective from planes
    inline Matrix4 MakeOrthographic(float left, float right, float bottom, float top, float z_near, float z_far); // parallel projection

    // Matrix arithmetic and inversion.
    inline Matrix4 MultiplyMatrix4(const Matrix4& a, const Matrix4& b);          // a * b
    inline Vector4 MultiplyMatrix4Vector4(const Matrix4& m, const Vector4& v);   // m * v
    inline Matrix4 operator*(const Matrix4& a, const Matrix4& b);                // MultiplyMatrix4
    inline Vector4 operator*(const Matrix4& m, const Vector4& v);                // MultiplyMatrix4Vector4
    inline Matrix4 operator*(const Matrix4& m, float s);                         // every element scaled
    inline Matrix4 operator*(float s, const Matrix4& m);                         // every element scaled
    inline Matrix4 TransposeMatrix4(const Matrix4& m);                           // transpose
    inline Matrix4 InvertMatrix4(const Matrix4& m);                              // general inverse; singular gives inf/NaN
    inline Matrix4 OrthoInverse(const Matrix4& m);                               // inverse of a rigid transform
    inline void    OrthoInverse(const Vector3 in_cols[4], Vector3 out_cols[4]);  // the same for a 3x4 transform
    inline void    InvertAffineMatrix4(const Matrix4& m, Matrix4* out);          // affine inverse; writes x, y, z of out's columns only

    // Scale and decomposition.
    inline Vector3   GetMatrixColumnLengths(const Matrix4& m);                   // lengths of columns 0-2 over four components
    inline Vector3   SplitScaleFromMatrix(Matrix4* m);                           // divides the scale out; (1, 1, 1) and untouched on a zero column
    inline Transform DecomposeMatrix(const Matrix4& m);                          // rotation, translation, scale
    inline Transform MultiplyTransforms(const Transform& parent, const Transform& child); // child expressed in parent's space
}

// ---------------------------------------------------------------------------
// Inline definitions.
// ---------------------------------------------------------------------------

namespace qeVMath
{
    inline Vector3::Vector3(const Vector4& v) : x(v.x), y(v.y), z(v.z), m_Pad(0.0f) {}

    inline Matrix3::Matrix3()
    {
        m_Col[0] = Vector3(1.0f, 0.0f, 0.0f);
        m_Col[1] = Vector3(0.0f, 1.0f, 0.0f);
        m_Col[2] = Vector3(0.0f, 0.0f, 1.0f);
    }

    inline Matrix3::Matrix3(const Vector3& c0, const Vector3& c1, const Vector3& c2)
    {
        m_Col[0] = c0;
        m_Col[1] = c1;
        m_Col[2] = c2;
    }

    inline Matrix4::Matrix4()
    {
        m_Col[0] = Vector4(1.0f, 0.0f, 0.0f, 0.0f);
        m_Col[1] = Vector4(0.0f, 1.0f, 0.0f, 0.0f);
        m_Col[2] = Vector4(0.0f, 0.0f, 1.0f, 0.0f);
        m_Col[3] = Vector4(0.0f, 0.0f, 0.0f, 1.0f);
    }

    inline Matrix4::Matrix4(const Vector4& c0, const Vector4& c1, const Vector4& c2, const Vector4& c3)
    {
        m_Col[0] = c0;
        m_Col[1] = c1;
        m_Col[2] = c2;
        m_Col[3] = c3;
    }

    inline float GetElem(const Matrix4& m, int row, int col) { return m.m_Col[col][row]; }
    inline void  SetElem(Matrix4* m, int row, int col, float value) { m->m_Col[col][row] = value; }

    inline Matrix3 GetUpper3x3(const Matrix4& m)
    {
        return Matrix3(Vector3(m.m_Col[0]), Vector3(m.m_Col[1]), Vector3(m.m_Col[2]));
    }

    // Vector3 arithmetic
    inline Vector3 operator+(const Vector3& a, const Vector3& b) { return Vector3(a.x + b.x, a.y + b.y, a.z + b.z); }
    inline Vector3 operator-(const Vector3& a, const Vector3& b) { return Vector3(a.x - b.x, a.y - b.y, a.z - b.z); }
    inline Vector3 operator-(const Vector3& v) { return Vector3(-v.x, -v.y, -v.z); }
    inline Vector3 operator*(const Vector3& v, float s) { return Vector3(v.x * s, v.y * s, v.z * s); }
    inline Vector3 operator*(float s, const Vector3& v) { return v * s; }
    inline Vector3 operator/(const Vector3& v, float s) { return Vector3(v.x / s, v.y / s, v.z / s); }

    // Vector4 arithmetic
    inline Vector4 operator+(const Vector4& a, const Vector4& b) { return Vector4(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w); }
    inline Vector4 operator-(const Vector4& a, const Vector4& b) { return Vector4(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w); }
    inline Vector4 operator-(const Vector4& v) { return Vector4(-v.x, -v.y, -v.z, -v.w); }
    inline Vector4 operator*(const Vector4& v, float s) { return Vector4(v.x * s, v.y * s, v.z * s, v.w * s); }
    inline Vector4 operator*(float s, const Vector4& v) { return v * s; }
    inline Vector4 operator/(const Vector4& v, float s) { return Vector4(v.x / s, v.y / s, v.z / s, v.w / s); }

    // Quat component-wise arithmetic
    inline Quat operator+(const Quat& a, const Quat& b) { return Quat(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w); }
    inline Quat operator-(const Quat& a, const Quat& b) { return Quat(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w); }
    inline Quat operator-(const Quat& q) { return Quat(-q.x, -q.y, -q.z, -q.w); }
    inline Quat operator*(const Quat& q, float s) { return Quat(q.x * s, q.y * s, q.z * s, q.w * s); }
    inline Quat operator*(float s, const Quat& q) { return q * s; }
    inline Quat operator/(const Quat& q, float s) { return Quat(q.x / s, q.y / s, q.z / s, q.w / s); }

    inline Vector3 MulPerElem(const Vector3& a, const Vector3& b) { return Vector3(a.x * b.x, a.y * b.y, a.z * b.z); }
    inline Vector4 MulPerElem(const Vector4& a, const Vector4& b) { return Vector4(a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w); }

    inline float Dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
    inline float Dot(const Vector4& a, const Vector4& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
    inline float Dot(const Quat& a, const Quat& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

    inline float LengthSqr(const Vector3& v) { return Dot(v, v); }
    inline float LengthSqr(const Vector4& v) { return Dot(v, v); }
    inline float LengthSqr(const Quat& q) { return Dot(q, q); }
    inline float Length(const Vector3& v) { return sqrtf(LengthSqr(v)); }
    inline float Length(const Vector4& v) { return sqrtf(LengthSqr(v)); }
    inline float Length(const Quat& q) { return sqrtf(LengthSqr(q)); }

    inline Vector3 Normalize(const Vector3& v) { return v * (1.0f / Length(v)); }
    inline Vector4 Normalize(const Vector4& v) { return v * (1.0f / Length(v)); }
    inline Quat    Normalize(const Quat& q) { return q * (1.0f / Length(q)); }

    inline Vector3 Cross(const Vector3& a, const Vector3& b)
    {
        return Vector3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    }

    inline Vector3 Lerp(float t, const Vector3& a, const Vector3& b) { return a + (b - a) * t; }
    inline Vector4 Lerp(float t, const Vector4& a, const Vector4& b) { return a + (b - a) * t; }
    inline Quat    Lerp(float t, const Quat& a, const Quat& b) { return a + (b - a) * t; }

    namespace detail
    {
        // The weights of a spherical interpolation for the cosine d of the
        // angle between the ends; close to parallel the sine of the angle is
        // too small to divide by, so plain lerp weights take over.
        inline void SlerpWeights(float t, float d, float* s0, float* s1)
        {
            if (d < 0.999f)
            {
                float angle = acosf(d);
                float recip = 1.0f / sinf(angle);
                *s0 = sinf((1.0f - t) * angle) * recip;
                *s1 = sinf(t * angle) * recip;
            }
            else
            {
                *s0 = 1.0f - t;
                *s1 = t;
            }
        }
    }

    inline Vector3 Slerp(float t, const Vector3& a, const Vector3& b)
    {
        float s0, s1;
        detail::SlerpWeights(t, Dot(a, b), &s0, &s1);
        return a * s0 + b * s1;
    }

    inline Vector4 Slerp(float t, const Vector4& a, const Vector4& b)
    {
        float s0, s1;
        detail::SlerpWeights(t, Dot(a, b), &s0, &s1);
        return a * s0 + b * s1;
    }

    inline Quat Slerp(float t, const Quat& a, const Quat& b)
    {
        // q and -q are the same rotation: start from whichever is nearer b.
        Quat  start = a;
        float d     = Dot(a, b);
        if (d < 0.0f)
        {
            d     = -d;
            start = -a;
        }
        float s0, s1;
        detail::SlerpWeights(t, d, &s0, &s1);
        return start * s0 + b * s1;
    }

    // Quaternions

    inline Quat operator*(const Quat& a, const Quat& b)
    {
        return Quat(a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                    a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                    a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
                    a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z);
    }

    inline Quat Conjugate(const Quat& q) { return Quat(-q.x, -q.y, -q.z, q.w); }

    inline Vector3 RotateVectorByQuat(const Quat& q, const Vector3& v)
    {
        float tx = q.w * v.x + q.y * v.z - q.z * v.y;
        float ty = q.w * v.y + q.z * v.x - q.x * v.z;
        float tz = q.w * v.z + q.x * v.y - q.y * v.x;
        float tw = q.x * v.x + q.y * v.y + q.z * v.z;
        return Vector3(tw * q.x + tx * q.w - ty * q.z + tz * q.y,
                       tw * q.y + ty * q.w - tz * q.x + tx * q.z,
                       tw * q.z + tz * q.w - tx * q.y + ty * q.x);
    }

    inline Quat MakeQuatAxisAngle(float angle, const Vector3& axis)
    {
        float half = angle * 0.5f;
        return Quat(axis * sinf(half), cosf(half));
    }

    inline Quat MakeQuatRotationX(float angle) { float h = angle * 0.5f; return Quat(sinf(h), 0.0f, 0.0f, cosf(h)); }
    inline Quat MakeQuatRotationY(float angle) { float h = angle * 0.5f; return Quat(0.0f, sinf(h), 0.0f, cosf(h)); }
    inline Quat MakeQuatRotationZ(float angle) { float h = angle * 0.5f; return Quat(0.0f, 0.0f, sinf(h), cosf(h)); }

    inline Quat MakeQuatFromTo(const Vector3& a, const Vector3& b)
    {
        float s = sqrtf(2.0f * (1.0f + Dot(a, b)));
        return Quat(Cross(a, b) / s, s * 0.5f);
    }

    inline Quat MakeQuatFromMatrix3(const Matrix3& m)
    {
        float xx = m.m_Col[0].x, yx = m.m_Col[0].y, zx = m.m_Col[0].z;
        float xy = m.m_Col[1].x, yy = m.m_Col[1].y, zy = m.m_Col[1].z;
        float xz = m.m_Col[2].x, yz = m.m_Col[2].y, zz = m.m_Col[2].z;

        float trace    = xx + yy + zz;
        bool  negTrace = trace < 0.0f;
        bool  ZgtX     = zz > xx;
        bool  ZgtY     = zz > yy;
        bool  YgtX     = yy > xx;
        bool  largestXorY = (!ZgtX || !ZgtY) && negTrace;
        bool  largestYorZ = (YgtX || ZgtX) && negTrace;
        bool  largestZorX = (ZgtY || !YgtX) && negTrace;

        // Flipping two signs moves the largest diagonal term into the
        // radicand, which keeps the square root well away from zero.
        if (largestXorY) { zz = -zz; xy = -xy; }
        if (largestYorZ) { xx = -xx; yz = -yz; }
        if (largestZorX) { yy = -yy; zx = -zx; }

        float radicand = xx + yy + zz + 1.0f;
        float scale    = 0.5f / sqrtf(radicand);
        float tx = (zy - yz) * scale;
        float ty = (xz - zx) * scale;
        float tz = (yx - xy) * scale;
        float tw = radicand * scale;

        Quat q(tx, ty, tz, tw);
        if (largestXorY)
            q = Quat(tw, tz, ty, tx);
        if (largestYorZ)
            q = Quat(q.y, q.x, q.w, q.z);
        return q;
    }

    inline Quat MakeQuatFromAxisAngle(uint32_t axis, float angle)
    {
        float half = angle * 0.5f;
        Quat  q(0.0f, 0.0f, 0.0f, TableCos(half));
        float s = TableSin(half);
        if (axis == 0)
            q.x = s;
        else if (axis == 1)
            q.y = s;
        else if (axis == 2)
            q.z = s;
        return q;
    }

    inline Quat MakeQuatFromEulerDegrees(float x, float y, float z)
    {
        // A NaN angle counts as non-zero.
        bool nx = !(x == 0.0f), ny = !(y == 0.0f), nz = !(z == 0.0f);
        if (!nx && !ny && !nz)
            return Quat();

        const float half_per_degree = 0.008726646f;   // pi / 360
        float hx = x * half_per_degree;
        float hy = y * half_per_degree;
        float hz = z * half_per_degree;

        if (nx && !ny && !nz)
            return Quat(TableSin(hx), 0.0f, 0.0f, TableCos(hx));
        if (!nx && ny && !nz)
            return Quat(0.0f, TableSin(hy), 0.0f, TableCos(hy));
        if (!nx && !ny && nz)
            return Quat(0.0f, 0.0f, TableSin(hz), TableCos(hz));

        float cx = TableCos(hx), sx = TableSin(hx);
        float cy = TableCos(hy), sy = TableSin(hy);
        float cz = TableCos(hz), sz = TableSin(hz);
        return Quat(sz * sy * cx + cz * cy * sx,
                    cz * sy * cx + sx * sz * cy,
                    sz * cy * cx - sx * sy * cz,
                    cz * cy * cx - sx * sz * sy);
    }

    inline Vector3 MakeEulerDegreesFromQuat(const Quat& q)
    {
        const float degrees_per_radian = 57.29578f;
        bool nx = q.x != 0.0f, ny = q.y != 0.0f, nz = q.z != 0.0f;
        if (!nx && !ny && !nz)
            return Vector3(0.0f, 0.0f, 0.0f);
        if (nx && !ny && !nz)
            return Vector3(2.0f * atan2f(q.x, q.w) * degrees_per_radian, 0.0f, 0.0f);
        if (!nx && ny && !nz)
            return Vector3(0.0f, 2.0f * atan2f(q.y, q.w) * degrees_per_radian, 0.0f);
        if (!nx && !ny && nz)
            return Vector3(0.0f, 0.0f, 2.0f * atan2f(q.z, q.w) * degrees_per_radian);

        float test = q.x * q.y + q.z * q.w;
        if (test > 0.4999f)   // attitude near +90 degrees: bank is folded into heading
            return Vector3(0.0f, 2.0f * atan2f(q.x, q.w) * degrees_per_radian, 90.0f);
        if (test < -0.4999f)  // attitude near -90 degrees
            return Vector3(0.0f, -2.0f * atan2f(q.x, q.w) * degrees_per_radian, -90.0f);

        float heading  = atan2f(2.0f * q.y * q.w - 2.0f * q.x * q.z, 1.0f - 2.0f * q.y * q.y - 2.0f * q.z * q.z);
        float attitude = asinf(2.0f * test);
        float bank     = atan2f(2.0f * q.x * q.w - 2.0f * q.y * q.z, 1.0f - 2.0f * q.x * q.x - 2.0f * q.z * q.z);
        return Vector3(bank * degrees_per_radian, heading * degrees_per_radian, attitude * degrees_per_radian);
    }

    // Matrix construction

    inline Matrix3 MakeMatrix3FromQuat(const Quat& q)
    {
        float x = q.x, y = q.y, z = q.z, w = q.w;
        return Matrix3(Vector3(1.0f - 2.0f * y * y - 2.0f * z * z, 2.0f * (x * y + z * w), 2.0f * (x * z - y * w)),
                       Vector3(2.0f * (x * y - z * w), 1.0f - 2.0f * x * x - 2.0f * z * z, 2.0f * (y * z + x * w)),
                       Vector3(2.0f * (x * z + y * w), 2.0f * (y * z - x * w), 1.0f - 2.0f * x * x - 2.0f * y * y));
    }

    inline Matrix4 MakeMatrix4FromQuat(const Quat& q)
    {
        Matrix3 r = MakeMatrix3FromQuat(q);
        return Matrix4(Vector4(r.m_Col[0], 0.0f), Vector4(r.m_Col[1], 0.0f), Vector4(r.m_Col[2], 0.0f),
                       Vector4(0.0f, 0.0f, 0.0f, 1.0f));
    }

    inline Matrix4 MakeRotationX(float angle)
    {
        float c = cosf(angle), s = sinf(angle);
        return Matrix4(Vector4(1.0f, 0.0f, 0.0f, 0.0f), Vector4(0.0f, c, s, 0.0f), Vector4(0.0f, -s, c, 0.0f),
                       Vector4(0.0f, 0.0f, 0.0f, 1.0f));
    }

    inline Matrix4 MakeRotationY(float angle)
    {
        float c = cosf(angle), s = sinf(angle);
        return Matrix4(Vector4(c, 0.0f, -s, 0.0f), Vector4(0.0f, 1.0f, 0.0f, 0.0f), Vector4(s, 0.0f, c, 0.0f),
                       Vector4(0.0f, 0.0f, 0.0f, 1.0f));
    }

    inline Matrix4 MakeRotationZ(float angle)
    {
        float c = cosf(angle), s = sinf(angle);
        return Matrix4(Vector4(c, s, 0.0f, 0.0f), Vector4(-s, c, 0.0f, 0.0f), Vector4(0.0f, 0.0f, 1.0f, 0.0f),
                       Vector4(0.0f, 0.0f, 0.0f, 1.0f));
    }

    inline Matrix4 MakeRotationAxisAngle(float angle, const Vector3& axis)
    {
        float c = cosf(angle), s = sinf(angle), t = 1.0f - c;
        float x = axis.x, y = axis.y, z = axis.z;
        return Matrix4(Vector4(x * x * t + c, x * y * t + z * s, x * z * t - y * s, 0.0f),
                       Vector4(x * y * t - z * s, y * y * t + c, y * z * t + x * s, 0.0f),
                       Vector4(x * z * t + y * s, y * z * t - x * s, z * z * t + c, 0.0f),
                       Vector4(0.0f, 0.0f, 0.0f, 1.0f));
    }

    inline Matrix4 MakeTranslation(const Vector3& v)
    {
        Matrix4 m;
        m.m_Col[3] = Vector4(v, 1.0f);
        return m;
    }

    inline Matrix4 MakeScale(const Vector3& s)
    {
        return Matrix4(Vector4(s.x, 0.0f, 0.0f, 0.0f), Vector4(0.0f, s.y, 0.0f, 0.0f), Vector4(0.0f, 0.0f, s.z, 0.0f),
                       Vector4(0.0f, 0.0f, 0.0f, 1.0f));
    }

    inline Matrix4 MakeMatrix4FromTransform(const Transform& t)
    {
        Matrix3 r = MakeMatrix3FromQuat(t.m_Rotation);
        return Matrix4(Vector4(r.m_Col[0] * t.m_Scale.x, 0.0f), Vector4(r.m_Col[1] * t.m_Scale.y, 0.0f),
                       Vector4(r.m_Col[2] * t.m_Scale.z, 0.0f), Vector4(t.m_Translation, 1.0f));
    }

    inline Matrix4 MakeLookAt(const Vector3& eye, const Vector3& target, const Vector3& up)
    {
        Vector3 y_axis = Normalize(up);
        Vector3 z_axis = Normalize(eye - target);
        Vector3 x_axis = Normalize(Cross(y_axis, z_axis));
        y_axis = Cross(z_axis, x_axis);
        Matrix4 eye_frame(Vector4(x_axis, 0.0f), Vector4(y_axis, 0.0f), Vector4(z_axis, 0.0f), Vector4(eye, 1.0f));
        return OrthoInverse(eye_frame);
    }

    inline Matrix4 MakePerspective(float fovy, float aspect, float z_near, float z_far)
    {
        float f          = tanf(1.5707964f - fovy * 0.5f);
        float range_recip = 1.0f / (z_near - z_far);
        Matrix4 m(Vector4(0.0f), Vector4(0.0f), Vector4(0.0f), Vector4(0.0f));
        SetElem(&m, 0, 0, f / aspect);
        SetElem(&m, 1, 1, f);
        SetElem(&m, 2, 2, (z_near + z_far) * range_recip);
        SetElem(&m, 3, 2, -1.0f);
        SetElem(&m, 2, 3, z_near * z_far * range_recip * 2.0f);
        return m;
    }

    inline Matrix4 MakeFrustum(float left, float right, float bottom, float top, float z_near, float z_far)
    {
        float width_recip  = 1.0f / (right - left);
        float height_recip = 1.0f / (top - bottom);
        float depth_recip  = 1.0f / (z_near - z_far);
        float near2        = z_near + z_near;
        Matrix4 m(Vector4(0.0f), Vector4(0.0f), Vector4(0.0f), Vector4(0.0f));
        SetElem(&m, 0, 0, near2 * width_recip);
        SetElem(&m, 0, 2, (right + left) * width_recip);
        SetElem(&m, 1, 1, near2 * height_recip);
        SetElem(&m, 1, 2, (top + bottom) * height_recip);
        SetElem(&m, 2, 2, (z_far + z_near) * depth_recip);
        SetElem(&m, 2, 3, near2 * z_far * depth_recip);
        SetElem(&m, 3, 2, -1.0f);
        return m;
    }

    inline Matrix4 MakeOrthographic(float left, float right, float bottom, float top, float z_near, float z_far)
    {
        float width_recip  = 1.0f / (right - left);
        float height_recip = 1.0f / (top - bottom);
        float depth_recip  = 1.0f / (z_near - z_far);
        Matrix4 m(Vector4(0.0f), Vector4(0.0f), Vector4(0.0f), Vector4(0.0f));
        SetElem(&m, 0, 0, 2.0f * width_recip);
        SetElem(&m, 1, 1, 2.0f * height_recip);
        SetElem(&m, 2, 2, 2.0f * depth_recip);
        SetElem(&m, 0, 3, -(right + left) * width_recip);
        SetElem(&m, 1, 3, -(top + bottom) * height_recip);
        SetElem(&m, 2, 3, (z_far + z_near) * depth_recip);
        SetElem(&m, 3, 3, 1.0f);
        return m;
    }

    // Matrix arithmetic

#if defined(__SSE2__)
    // m0 * v.x + m1 * v.y + m2 * v.z + m3 * v.w, summed left to right in each
    // lane: the products and sums of the scalar form below, so the same bits.
    inline __m128 MultiplyColumns(__m128 m0, __m128 m1, __m128 m2, __m128 m3, __m128 v)
    {
        __m128 r = _mm_add_ps(_mm_mul_ps(m0, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 0, 0, 0))),
                              _mm_mul_ps(m1, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1))));
        r = _mm_add_ps(r, _mm_mul_ps(m2, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2))));
        return _mm_add_ps(r, _mm_mul_ps(m3, _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3))));
    }

    inline Vector4 MultiplyMatrix4Vector4(const Matrix4& m, const Vector4& v)
    {
        Vector4 out;
        _mm_store_ps(&out.x, MultiplyColumns(_mm_load_ps(&m.m_Col[0].x), _mm_load_ps(&m.m_Col[1].x), _mm_load_ps(&m.m_Col[2].x),
                                             _mm_load_ps(&m.m_Col[3].x), _mm_load_ps(&v.x)));
        return out;
    }

    inline Matrix4 MultiplyMatrix4(const Matrix4& a, const Matrix4& b)
    {
        const __m128 a0 = _mm_load_ps(&a.m_Col[0].x), a1 = _mm_load_ps(&a.m_Col[1].x);
        const __m128 a2 = _mm_load_ps(&a.m_Col[2].x), a3 = _mm_load_ps(&a.m_Col[3].x);
        Matrix4 out;
        for (int c = 0; c < 4; ++c)
            _mm_store_ps(&out.m_Col[c].x, MultiplyColumns(a0, a1, a2, a3, _mm_load_ps(&b.m_Col[c].x)));
        return out;
    }
#else
    inline Vector4 MultiplyMatrix4Vector4(const Matrix4& m, const Vector4& v)
    {
        return m.m_Col[0] * v.x + m.m_Col[1] * v.y + m.m_Col[2] * v.z + m.m_Col[3] * v.w;
    }

    inline Matrix4 MultiplyMatrix4(const Matrix4& a, const Matrix4& b)
    {
        return Matrix4(MultiplyMatrix4Vector4(a, b.m_Col[0]), MultiplyMatrix4Vector4(a, b.m_Col[1]),
                       MultiplyMatrix4Vector4(a, b.m_Col[2]), MultiplyMatrix4Vector4(a, b.m_Col[3]));
    }
#endif

    inline Matrix4 operator*(const Matrix4& a, const Matrix4& b) { return MultiplyMatrix4(a, b); }
    inline Vector4 operator*(const Matrix4& m, const Vector4& v) { return MultiplyMatrix4Vector4(m, v); }

    inline Matrix4 operator*(const Matrix4& m, float s)
    {
        return Matrix4(m.m_Col[0] * s, m.m_Col[1] * s, m.m_Col[2] * s, m.m_Col[3] * s);
    }

    inline Matrix4 operator*(float s, const Matrix4& m) { return m * s; }

    inline Matrix4 TransposeMatrix4(const Matrix4& m)
    {
        Matrix4 t;
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                t.m_Col[c][r] = m.m_Col[r][c];
        return t;
    }

    inline Matrix4 InvertMatrix4(const Matrix4& m)
    {
        // eRC: element (row R, column C).
        float e00 = m.m_Col[0].x, e01 = m.m_Col[1].x, e02 = m.m_Col[2].x, e03 = m.m_Col[3].x;
        float e10 = m.m_Col[0].y, e11 = m.m_Col[1].y, e12 = m.m_Col[2].y, e13 = m.m_Col[3].y;
        float e20 = m.m_Col[0].z, e21 = m.m_Col[1].z, e22 = m.m_Col[2].z, e23 = m.m_Col[3].z;
        float e30 = m.m_Col[0].w, e31 = m.m_Col[1].w, e32 = m.m_Col[2].w, e33 = m.m_Col[3].w;

        // 2x2 determinants of the top two rows (s) and the bottom two rows (c)
        // from which every 3x3 cofactor is assembled.
        float s0 = e00 * e11 - e10 * e01;
        float s1 = e00 * e12 - e10 * e02;
        float s2 = e00 * e13 - e10 * e03;
        float s3 = e01 * e12 - e11 * e02;
        float s4 = e01 * e13 - e11 * e03;
        float s5 = e02 * e13 - e12 * e03;
        float c0 = e20 * e31 - e30 * e21;
        float c1 = e20 * e32 - e30 * e22;
        float c2 = e20 * e33 - e30 * e23;
        float c3 = e21 * e32 - e31 * e22;
        float c4 = e21 * e33 - e31 * e23;
        float c5 = e22 * e33 - e32 * e23;

        // aRC: element (R, C) of the adjugate.
        float a00 =  e11 * c5 - e12 * c4 + e13 * c3;
        float a01 = -e01 * c5 + e02 * c4 - e03 * c3;
        float a02 =  e31 * s5 - e32 * s4 + e33 * s3;
        float a03 = -e21 * s5 + e22 * s4 - e23 * s3;
        float a10 = -e10 * c5 + e12 * c2 - e13 * c1;
        float a11 =  e00 * c5 - e02 * c2 + e03 * c1;
        float a12 = -e30 * s5 + e32 * s2 - e33 * s1;
        float a13 =  e20 * s5 - e22 * s2 + e23 * s1;
        float a20 =  e10 * c4 - e11 * c2 + e13 * c0;
        float a21 = -e00 * c4 + e01 * c2 - e03 * c0;
        float a22 =  e30 * s4 - e31 * s2 + e33 * s0;
        float a23 = -e20 * s4 + e21 * s2 - e23 * s0;
        float a30 = -e10 * c3 + e11 * c1 - e12 * c0;
        float a31 =  e00 * c3 - e01 * c1 + e02 * c0;
        float a32 = -e30 * s3 + e31 * s1 - e32 * s0;
        float a33 =  e20 * s3 - e21 * s1 + e22 * s0;

        // Expansion along row 0: the cofactor of (0, c) is adjugate (c, 0).
        float det       = e00 * a00 + e01 * a10 + e02 * a20 + e03 * a30;
        float det_recip = 1.0f / det;
        return Matrix4(Vector4(a00, a10, a20, a30) * det_recip, Vector4(a01, a11, a21, a31) * det_recip,
                       Vector4(a02, a12, a22, a32) * det_recip, Vector4(a03, a13, a23, a33) * det_recip);
    }

    inline void OrthoInverse(const Vector3 in_cols[4], Vector3 out_cols[4])
    {
        const Vector3& c0 = in_cols[0];
        const Vector3& c1 = in_cols[1];
        const Vector3& c2 = in_cols[2];
        const Vector3& t  = in_cols[3];
        Vector3 r0(c0.x, c1.x, c2.x);
        Vector3 r1(c0.y, c1.y, c2.y);
        Vector3 r2(c0.z, c1.z, c2.z);
        out_cols[0] = r0;
        out_cols[1] = r1;
        out_cols[2] = r2;
        out_cols[3] = -(r0 * t.x + r1 * t.y + r2 * t.z);
    }

    inline Matrix4 OrthoInverse(const Matrix4& m)
    {
        Vector3 in[4] = {Vector3(m.m_Col[0]), Vector3(m.m_Col[1]), Vector3(m.m_Col[2]), Vector3(m.m_Col[3])};
        Vector3 out[4];
        OrthoInverse(in, out);
        return Matrix4(Vector4(out[0], 0.0f), Vector4(out[1], 0.0f), Vector4(out[2], 0.0f), Vector4(out[3], 1.0f));
    }

    inline void InvertAffineMatrix4(const Matrix4& m, Matrix4* out)
    {
        Vector3 c0(m.m_Col[0]), c1(m.m_Col[1]), c2(m.m_Col[2]), t(m.m_Col[3]);
        // Rows of the inverse are the cross products of column pairs over the determinant.
        Vector3 r0 = Cross(c1, c2);
        Vector3 r1 = Cross(c2, c0);
        Vector3 r2 = Cross(c0, c1);
        float   det_recip = 1.0f / Dot(c2, r2);
        r0 = r0 * det_recip;
        r1 = r1 * det_recip;
        r2 = r2 * det_recip;
        Vector3 inv0(r0.x, r1.x, r2.x);
        Vector3 inv1(r0.y, r1.y, r2.y);
        Vector3 inv2(r0.z, r1.z, r2.z);
        Vector3 inv_t = -(inv0 * t.x + inv1 * t.y + inv2 * t.z);
        const Vector3* cols[4] = {&inv0, &inv1, &inv2, &inv_t};
        for (int c = 0; c < 4; ++c)
        {
            out->m_Col[c].x = cols[c]->x;
            out->m_Col[c].y = cols[c]->y;
            out->m_Col[c].z = cols[c]->z;
        }
    }

    // Scale and decomposition

    inline Vector3 GetMatrixColumnLengths(const Matrix4& m)
    {
        return Vector3(Length(m.m_Col[0]), Length(m.m_Col[1]), Length(m.m_Col[2]));
    }

    inline Vector3 SplitScaleFromMatrix(Matrix4* m)
    {
        Vector3 lengths = GetMatrixColumnLengths(*m);
        if (lengths.x == 0.0f || lengths.y == 0.0f || lengths.z == 0.0f)
            return Vector3(1.0f);
        m->m_Col[0] = m->m_Col[0] / lengths.x;
        m->m_Col[1] = m->m_Col[1] / lengths.y;
        m->m_Col[2] = m->m_Col[2] / lengths.z;
        return lengths;
    }

    inline Transform DecomposeMatrix(const Matrix4& m)
    {
        Matrix4 rotation = m;
        Vector3 scale    = SplitScaleFromMatrix(&rotation);
        return Transform(Vector3(m.m_Col[3]), MakeQuatFromMatrix3(GetUpper3x3(rotation)), scale);
    }

    inline Transform MultiplyTransforms(const Transform& parent, const Transform& child)
    {
        Transform out;
        out.m_Rotation    = parent.m_Rotation * child.m_Rotation;
        out.m_Translation = parent.m_Translation +
                            RotateVectorByQuat(parent.m_Rotation, MulPerElem(parent.m_Scale, child.m_Translation));
        out.m_Scale       = MulPerElem(parent.m_Scale, child.m_Scale);
        return out;
    }
}
