/*
 * Checks the vector, quaternion, matrix and transform functions of qeVMath against hand-computed
 * values and against each other. The helpers in the unnamed namespace compare floats within a
 * tolerance, and SameRotation also accepts the negated quaternion. Vectors are columns, so in a
 * product the right-hand factor acts first, and quaternions, matrices and Transforms are all held
 * to that order. Degenerate input, such as a zero length or a singular matrix, is expected to give
 * non-finite numbers or a fallback value instead of an assertion.
 */
#include <gtest/gtest.h>
#include <qetest/assert_death.h>

#include <qesdk/ylib/vmath.h>

#include <math.h>

#include <string>

using namespace qeVMath;

static_assert(sizeof(Vector3) == 16 && alignof(Vector3) == 16, "Vector3 fills a 16-byte slot");
static_assert(sizeof(Vector4) == 16 && alignof(Vector4) == 16, "Vector4 is 16 bytes");
static_assert(sizeof(Quat) == 16 && alignof(Quat) == 16, "Quat is 16 bytes");
// Near reads a matrix as 16 consecutive floats starting at m_Col[0].x, which works only while the
// four columns lie together without padding.
static_assert(sizeof(Matrix4) == 64 && alignof(Matrix4) == 16, "Matrix4 is 16 floats");

namespace
{
    const float PI = 3.14159265f;

    float Rad(float degrees) { return degrees * PI / 180.0f; }

    ::testing::AssertionResult Near(const float* actual, const float* expected, int count, float tolerance)
    {
        for (int i = 0; i < count; ++i)
        {
            // Written as a negated "within tolerance" so that NaN fails: a comparison with NaN is
            // false, and "greater than tolerance" would let it pass. A tolerance of 0 asks for
            // equal values, but still takes -0 and 0 as equal.
            if (!(fabsf(actual[i] - expected[i]) <= tolerance))
            {
                std::string a, e;
                for (int j = 0; j < count; ++j)
                {
                    a += std::to_string(actual[j]) + " ";
                    e += std::to_string(expected[j]) + " ";
                }
                return ::testing::AssertionFailure() << "component " << i << " differs: got ( " << a << ") expected ( " << e << ")";
            }
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Near(const Vector3& a, const Vector3& e, float tol = 1e-5f) { return Near(&a.x, &e.x, 3, tol); }
    ::testing::AssertionResult Near(const Vector4& a, const Vector4& e, float tol = 1e-5f) { return Near(&a.x, &e.x, 4, tol); }
    ::testing::AssertionResult Near(const Quat& a, const Quat& e, float tol = 1e-5f) { return Near(&a.x, &e.x, 4, tol); }
    ::testing::AssertionResult Near(const Matrix4& a, const Matrix4& e, float tol = 1e-5f) { return Near(&a.m_Col[0].x, &e.m_Col[0].x, 16, tol); }

    // q and -q are the same rotation.
    ::testing::AssertionResult SameRotation(const Quat& a, const Quat& e, float tol = 1e-5f)
    {
        if (Near(a, e, tol))
            return ::testing::AssertionSuccess();
        return Near(a, -e, tol);
    }

    // Lets a matrix literal be laid out row by row although Matrix4 stores columns. For example
    // rows[7] goes to row 1, column 3.
    Matrix4 RowMajor(const float (&rows)[16])
    {
        Matrix4 m;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                SetElem(&m, r, c, rows[r * 4 + c]);
        return m;
    }

    bool AnyNonFinite(const Matrix4& m)
    {
        for (int i = 0; i < 16; ++i)
            if (!isfinite(GetElem(m, i / 4, i % 4)))
                return true;
        return false;
    }

    // Covers the identity, half turns, where w is close to 0, and turns past 180 degrees, where w
    // is negative: 200 degrees gives cos(100 degrees), about -0.17. Other tests pick entries 7 and
    // 9 by number, so add new ones at the end.
    const Quat TEST_QUATS[] = {
        Quat(),
        MakeQuatRotationX(PI),
        MakeQuatRotationY(PI),
        MakeQuatRotationZ(PI),
        MakeQuatRotationX(Rad(30)),
        MakeQuatRotationY(Rad(-120)),
        MakeQuatRotationZ(Rad(170)),
        MakeQuatAxisAngle(Rad(200), Normalize(Vector3(1, 2, 3))),
        MakeQuatAxisAngle(Rad(179), Normalize(Vector3(-1, 0.5f, 0.2f))),
        MakeQuatAxisAngle(Rad(75), Normalize(Vector3(0.3f, -0.9f, 0.4f))),
        MakeQuatAxisAngle(Rad(260), Normalize(Vector3(0.1f, 0.1f, -1.0f))),
    };
}

TEST(VMath, ComponentWiseArithmetic)
{
    Vector3 a(1, -2, 3), b(4, 5, -6);
    EXPECT_TRUE(Near(a + b, Vector3(5, 3, -3)));
    EXPECT_TRUE(Near(a - b, Vector3(-3, -7, 9)));
    EXPECT_TRUE(Near(a * 2.0f, Vector3(2, -4, 6)));
    EXPECT_TRUE(Near(2.0f * a, Vector3(2, -4, 6)));
    EXPECT_TRUE(Near(Vector3(1, 2, 3) / 3.0f, Vector3(1.0f / 3.0f, 2.0f / 3.0f, 1.0f)));
    EXPECT_EQ(1.0f / 3.0f, (Vector3(1, 1, 1) / 3.0f).x);   // a true division, not times a reciprocal
    EXPECT_TRUE(Near(MulPerElem(a, b), Vector3(4, -10, -18)));
    EXPECT_FLOAT_EQ(4 - 10 - 18, Dot(a, b));
    EXPECT_FLOAT_EQ(14.0f, LengthSqr(a));
    EXPECT_FLOAT_EQ(sqrtf(14.0f), Length(a));
    EXPECT_TRUE(Near(Cross(Vector3(1, 0, 0), Vector3(0, 1, 0)), Vector3(0, 0, 1)));   // right-handed
    // Each component is written out as its two products, which come to (-3, 18, 13).
    EXPECT_TRUE(Near(Cross(a, b), Vector3(-2 * -6 - 3 * 5, 3 * 4 - 1 * -6, 1 * 5 - -2 * 4)));
    // The weight comes first. For x this is 1 + 0.25 * (4 - 1) = 1.75.
    EXPECT_TRUE(Near(Lerp(0.25f, a, b), Vector3(1.75f, -0.25f, 0.75f)));

    Vector4 c(1, 2, 3, 4), d(-1, 0, 1, 2);
    EXPECT_TRUE(Near(c + d, Vector4(0, 2, 4, 6)));
    EXPECT_TRUE(Near(c - d, Vector4(2, 2, 2, 2)));
    EXPECT_TRUE(Near(MulPerElem(c, d), Vector4(-1, 0, 3, 8)));
    EXPECT_FLOAT_EQ(-1 + 0 + 3 + 8, Dot(c, d));
    EXPECT_FLOAT_EQ(sqrtf(30.0f), Length(c));
    EXPECT_TRUE(Near(Lerp(0.5f, c, d), Vector4(0, 1, 2, 3)));
    EXPECT_FLOAT_EQ(30.0f, Dot(Quat(1, 2, 3, 4), Quat(1, 2, 3, 4)));   // all four components
    // Both inputs are the same rotation, yet the midpoint is the zero quaternion, which has no
    // direction to normalise. Slerp, by contrast, negates the start when the dot product is
    // negative.
    EXPECT_TRUE(Near(Lerp(0.5f, Quat(0, 0, 0, 1), Quat(0, 0, 0, -1)), Quat(0, 0, 0, 0)));   // no sign correction

    // Negation flips sign bits, so zero becomes -0.
    Vector3 n = -Vector3(0, 1, -2);
    // -0 compares equal to 0, so Near cannot see the flipped sign and signbit has to be asked.
    EXPECT_TRUE(signbit(n.x));
    EXPECT_TRUE(Near(n, Vector3(0, -1, 2)));
    Vector4 n4 = -Vector4(0, 0, 0, 0);
    EXPECT_TRUE(signbit(n4.x) && signbit(n4.y) && signbit(n4.z) && signbit(n4.w));
    Quat cq = Conjugate(Quat(0, 1, 2, 3));
    EXPECT_TRUE(signbit(cq.x));
    EXPECT_TRUE(Near(cq, Quat(0, -1, -2, 3)));
}

// Normalize divides by the length without a special case for zero, so a zero vector gives 0 / 0 in
// its components. A caller that may hold a zero vector has to test for it beforehand.
TEST(VMath, NormalizeAndDegenerateInputGiveNaNWithoutFailing)
{
    EXPECT_TRUE(Near(Normalize(Vector3(3, 0, 4)), Vector3(0.6f, 0, 0.8f)));
    EXPECT_TRUE(Near(Normalize(Vector4(0, 0, 0, 2)), Vector4(0, 0, 0, 1)));
    // Only the length changes; a negative w stays negative.
    EXPECT_TRUE(Near(Normalize(Quat(0, 0, 0, -5)), Quat(0, 0, 0, -1)));
    Vector3 z3 = Normalize(Vector3());
    Vector4 z4 = Normalize(Vector4());
    Quat    zq = Normalize(Quat(0, 0, 0, 0));
    EXPECT_TRUE(isnan(z3.x) && isnan(z3.y) && isnan(z3.z));
    EXPECT_TRUE(isnan(z4.x) && isnan(z4.w));
    EXPECT_TRUE(isnan(zq.x) && isnan(zq.w));
    // Opposite vectors divide by zero.
    Quat from_to = MakeQuatFromTo(Vector3(1, 0, 0), Vector3(-1, 0, 0));
    // One non-finite component is enough here, whether it is NaN or infinity.
    EXPECT_FALSE(isfinite(from_to.x) && isfinite(from_to.y) && isfinite(from_to.z));
}

TEST(VMath, QuaternionProductsAndRotationsAgreeWithMatrices)
{
    // Counter-clockwise about each axis, looking from the positive axis.
    struct Case
    {
        // m_Q and m_M describe the same rotation, and both must take m_In to m_Out.
        Quat    m_Q;
        Matrix4 m_M;
        Vector3 m_In;
        Vector3 m_Out;
    };
    // The last row turns by 120 degrees about the diagonal (1, 1, 1), which moves the axes round
    // in a cycle: X to Y, Y to Z, Z to X.
    const Case cases[] = {
        {MakeQuatRotationX(PI / 2), MakeRotationX(PI / 2), Vector3(0, 1, 0), Vector3(0, 0, 1)},
        {MakeQuatRotationY(PI / 2), MakeRotationY(PI / 2), Vector3(0, 0, 1), Vector3(1, 0, 0)},
        {MakeQuatRotationZ(PI / 2), MakeRotationZ(PI / 2), Vector3(1, 0, 0), Vector3(0, 1, 0)},
        {MakeQuatAxisAngle(PI / 2, Vector3(0, 0, 1)), MakeRotationAxisAngle(PI / 2, Vector3(0, 0, 1)), Vector3(1, 0, 0), Vector3(0, 1, 0)},
        {MakeQuatAxisAngle(2 * PI / 3, Normalize(Vector3(1, 1, 1))), MakeRotationAxisAngle(2 * PI / 3, Normalize(Vector3(1, 1, 1))),
         Vector3(1, 0, 0), Vector3(0, 1, 0)},
    };
    for (const Case& c : cases)
    {
        EXPECT_TRUE(Near(RotateVectorByQuat(c.m_Q, c.m_In), c.m_Out));
        // w = 1 makes the input a point; these matrices have no translation, so the result equals
        // that of the quaternion. The conversion back to Vector3 drops w.
        EXPECT_TRUE(Near(Vector3(MultiplyMatrix4Vector4(c.m_M, Vector4(c.m_In, 1))), c.m_Out));
        EXPECT_TRUE(Near(MakeMatrix4FromQuat(c.m_Q), c.m_M));
    }
    // The axis is used as given: a longer axis scales the vector part.
    EXPECT_TRUE(Near(MakeQuatAxisAngle(PI, Vector3(0, 2, 0)), Quat(0, 2, 0, cosf(PI / 2))));

    // a * b applies b first; compare with the matrix product for several pairs.
    for (const Quat& a : TEST_QUATS)
        for (const Quat& b : TEST_QUATS)
        {
            Quat    ab = a * b;
            Vector3 v(0.3f, -1.2f, 2.5f);
            // Rotating by the product must match rotating by b and then by a. Swapping the factors
            // would go unnoticed for pairs about the same axis, which is why all pairs of the
            // table are tried.
            EXPECT_TRUE(Near(RotateVectorByQuat(ab, v), RotateVectorByQuat(a, RotateVectorByQuat(b, v)), 1e-4f));
            EXPECT_TRUE(Near(MakeMatrix4FromQuat(ab), MakeMatrix4FromQuat(a) * MakeMatrix4FromQuat(b), 1e-5f));
        }
    // Hamilton convention: i * j = k.
    EXPECT_TRUE(Near(Quat(1, 0, 0, 0) * Quat(0, 1, 0, 0), Quat(0, 0, 1, 0)));

    // From-to turns one unit vector onto the other.
    Vector3 from = Normalize(Vector3(1, 2, 0.5f)), to = Normalize(Vector3(-0.4f, 0.1f, 1));
    // Both vectors are normalised before the call, so the rotated one can be compared directly
    // with the target.
    EXPECT_TRUE(Near(RotateVectorByQuat(MakeQuatFromTo(from, to), from), to));
}

TEST(VMath, Slerp)
{
    Quat a = Quat(), b = MakeQuatRotationZ(PI / 2);
    // Half of a quarter turn is an eighth: the quaternion for 90 degrees about Z holds a half
    // angle of 45 degrees, and the midpoint holds 22.5.
    EXPECT_TRUE(Near(Slerp(0.5f, a, b), MakeQuatRotationZ(PI / 4)));
    EXPECT_TRUE(Near(Slerp(0.0f, a, b), a));
    EXPECT_TRUE(Near(Slerp(1.0f, a, b), b));
    // The shorter arc: -b is the same rotation, and the start is negated.
    EXPECT_TRUE(SameRotation(Slerp(0.5f, a, -b), MakeQuatRotationZ(PI / 4)));

    // From q to -q the start is negated, the dot becomes 1, and the lerp
    // weights give -q for every t.
    Quat q = MakeQuatAxisAngle(1.0f, Normalize(Vector3(1, 2, 3)));
    // This holds even at t = 0, where the result is -q and not the start value as passed in. Code
    // that compares components at the ends has to allow for that.
    for (float t : {0.0f, 0.3f, 0.5f, 1.0f})
        EXPECT_TRUE(Near(Slerp(t, q, -q), -q));

    // Vectors are never negated and not normalised.
    EXPECT_TRUE(Near(Slerp(0.5f, Vector3(1, 0, 0), Vector3(0, 1, 0)), Vector3(sqrtf(0.5f), sqrtf(0.5f), 0)));
    EXPECT_TRUE(Near(Slerp(0.5f, Vector4(1, 0, 0, 0), Vector4(0, 0, 0, -1)), Vector4(sqrtf(0.5f), 0, 0, -sqrtf(0.5f))));
    // The dot product is 4, outside the range of acos, so the spherical formula could not be used
    // for these vectors.
    EXPECT_TRUE(Near(Slerp(0.5f, Vector3(2, 0, 0), Vector3(2, 0, 0)), Vector3(2, 0, 0)));   // parallel: lerp weights
    // Opposite vectors: acos(-1) = pi and a near-zero sine; no special case.
    Vector3 opposite = Slerp(0.5f, Vector3(1, 0, 0), Vector3(-1, 0, 0));
    // At t = 0.5 both weights are sin(pi / 2) / sin(pi), equal and very large. Depending on
    // rounding, x cancels to about zero, stays large or is not finite, so the test accepts each of
    // these.
    EXPECT_TRUE(!isfinite(opposite.x) || fabsf(opposite.x) > 1000.0f || fabsf(opposite.x) < 1e-3f);
}

TEST(VMath, QuatFromMatrix)
{
    Matrix3 identity;
    EXPECT_TRUE(Near(MakeQuatFromMatrix3(identity), Quat(0, 0, 0, 1)));
    // A half turn has trace -1 and w = 0, so the axis cannot be found by dividing by w; the
    // diagonal has to supply it. The three half turns cover each axis as the largest component.
    EXPECT_TRUE(Near(MakeQuatFromMatrix3(GetUpper3x3(MakeRotationX(PI))), Quat(1, 0, 0, 0)));
    EXPECT_TRUE(Near(MakeQuatFromMatrix3(GetUpper3x3(MakeRotationY(PI))), Quat(0, 1, 0, 0)));
    EXPECT_TRUE(Near(MakeQuatFromMatrix3(GetUpper3x3(MakeRotationZ(PI))), Quat(0, 0, 1, 0)));
    // Every branch of the sign rule gives back the rotation, and a positive
    // trace gives back a positive w.
    for (const Quat& q : TEST_QUATS)
    {
        Quat back = MakeQuatFromMatrix3(MakeMatrix3FromQuat(q));
        // A matrix does not record the sign of its quaternion, so q may come back as -q.
        EXPECT_TRUE(SameRotation(back, q, 1e-5f));
        EXPECT_NEAR(1.0f, Length(back), 1e-5f);
        Matrix3 m = MakeMatrix3FromQuat(q);
        // The trace is 1 + 2 cos(angle), positive for turns of less than 120 degrees either way.
        // The 260 degree entry has a trace of about 0.65 but a w of about -0.64, so it has to come
        // back negated.
        if (m.m_Col[0].x + m.m_Col[1].y + m.m_Col[2].z > 0.0f)
        {
            EXPECT_GT(back.w, 0.0f);
        }
    }
}

TEST(VMath, EulerConversions)
{
    // Zero angles must give the identity exactly, hence the tolerance of 0.
    EXPECT_TRUE(Near(MakeQuatFromEulerDegrees(0, 0, 0), Quat(0, 0, 0, 1), 0.0f));

    const float s45 = sinf(PI / 4);
    struct Case
    {
        float m_X, m_Y, m_Z;
        Quat  m_Expected;
    };
    // The combined rows fix the order: the turn about X is applied first, then Z, then Y. In the
    // 450 degree row the half angle is 225 degrees, so the result is the negative of the
    // quaternion for 90 degrees; angles are not reduced to one turn first.
    const Case cases[] = {
        {90, 0, 0, Quat(s45, 0, 0, s45)},
        {0, 90, 0, Quat(0, s45, 0, s45)},
        {0, 0, 90, Quat(0, 0, s45, s45)},
        {-90, 0, 0, Quat(-s45, 0, 0, s45)},
        {450, 0, 0, Quat(sinf(Rad(225)), 0, 0, cosf(Rad(225)))},                              // wraps through the turn index
        {40, 20, 30, MakeQuatRotationY(Rad(20)) * MakeQuatRotationZ(Rad(30)) * MakeQuatRotationX(Rad(40))},
        {-75, 160, 10, MakeQuatRotationY(Rad(160)) * MakeQuatRotationZ(Rad(10)) * MakeQuatRotationX(Rad(-75))},
        {0, 45, -60, MakeQuatRotationY(Rad(45)) * MakeQuatRotationZ(Rad(-60))},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.m_X << ", " << c.m_Y << ", " << c.m_Z);
        // The sines come from an interpolated 128-entry table, whose chords
        // fall short of the circle by up to 3e-4.
        EXPECT_TRUE(Near(MakeQuatFromEulerDegrees(c.m_X, c.m_Y, c.m_Z), c.m_Expected, 1e-3f));
    }

    struct Back
    {
        Quat    m_Q;
        Vector3 m_Degrees;
    };
    // A turn about a single axis keeps its angle: 135 degrees about Z comes back as (0, 0, 135),
    // although (180, 180, 45) names the same rotation. In the rows with Z at 90 or -90, X comes
    // back as 0, because only the sum or the difference of X and Y can be recovered.
    const Back backs[] = {
        {Quat(), Vector3(0, 0, 0)},
        {MakeQuatRotationX(Rad(70)), Vector3(70, 0, 0)},
        {MakeQuatRotationY(Rad(-30)), Vector3(0, -30, 0)},
        {MakeQuatRotationZ(Rad(135)), Vector3(0, 0, 135)},
        {MakeQuatRotationY(Rad(30)) * MakeQuatRotationZ(Rad(90)), Vector3(0, 30, 90)},     // test = 0.5
        {MakeQuatRotationY(Rad(30)) * MakeQuatRotationZ(Rad(-90)), Vector3(0, 30, -90)},   // test = -0.5
        // At Z = -90 a turn about X equals the opposite turn about Y, so the
        // bank folds into the heading as Y - X.
        {MakeQuatRotationY(Rad(50)) * MakeQuatRotationZ(Rad(-90)) * MakeQuatRotationX(Rad(20)), Vector3(0, 30, -90)},
        {MakeQuatRotationY(Rad(50)) * MakeQuatRotationZ(Rad(90)) * MakeQuatRotationX(Rad(20)), Vector3(0, 70, 90)},
        {MakeQuatRotationY(Rad(20)) * MakeQuatRotationZ(Rad(30)) * MakeQuatRotationX(Rad(40)), Vector3(40, 20, 30)},
        {MakeQuatRotationY(Rad(-100)) * MakeQuatRotationZ(Rad(-45)) * MakeQuatRotationX(Rad(120)), Vector3(120, -100, -45)},
    };
    for (const Back& b : backs)
    {
        SCOPED_TRACE(testing::Message() << b.m_Degrees.x << ", " << b.m_Degrees.y << ", " << b.m_Degrees.z);
        EXPECT_TRUE(Near(MakeEulerDegreesFromQuat(b.m_Q), b.m_Degrees, 1e-3f));
    }

    // A NaN angle takes the general path and produces numbers without trapping.
    Quat nan_q = MakeQuatFromEulerDegrees(NAN, 0, 0);
    (void)nan_q;
    // These angles fall on table entries, 0 and 128 / 4 = 32, where no interpolation error arises.
    // The last tolerance can therefore be tighter than the one used for the Euler angles above.
    EXPECT_FLOAT_EQ(1.0f, TableCos(0.0f));
    EXPECT_NEAR(0.0f, TableSin(0.0f), 1e-6f);
    EXPECT_NEAR(1.0f, TableSin(PI / 2), 1e-4f);
}

TEST(VMath, MatrixProductsAndInverses)
{
    Matrix4 t = MakeTranslation(Vector3(1, 2, 3));
    Matrix4 r = MakeRotationZ(PI / 2);
    Matrix4 s = MakeScale(Vector3(2, 3, 4));
    // GetElem takes the row first, then the column; the translation sits in column 3.
    EXPECT_FLOAT_EQ(1.0f, GetElem(t, 0, 3));
    EXPECT_FLOAT_EQ(3.0f, GetElem(t, 2, 3));
    EXPECT_FLOAT_EQ(3.0f, GetElem(s, 1, 1));
    EXPECT_FLOAT_EQ(1.0f, GetElem(s, 3, 3));
    // Column vectors: t * r * s scales first, then rotates, then translates.
    Vector4 p = MultiplyMatrix4(MultiplyMatrix4(t, r), s) * Vector4(1, 0, 0, 1);
    EXPECT_TRUE(Near(p, Vector4(1, 4, 3, 1)));
    EXPECT_TRUE(Near(MakeMatrix4FromTransform(Transform(Vector3(1, 2, 3), MakeQuatRotationZ(PI / 2), Vector3(2, 3, 4))), t * r * s));
    Matrix4 s2 = 2.0f * s;   // every element, the bottom row too
    EXPECT_TRUE(Near(s2, RowMajor({4, 0, 0, 0, 0, 6, 0, 0, 0, 0, 8, 0, 0, 0, 0, 2}), 0.0f));

    // The bottom row is not (0, 0, 0, 1), so this matrix needs the general inverse; neither the
    // affine nor the orthonormal shortcut applies.
    Matrix4 g = RowMajor({2, 0, 1, 3, 1, 3, 2, -1, 0, 1, 4, 2, 1, -2, 0, 5});
    Matrix4 gt = TransposeMatrix4(g);
    EXPECT_FLOAT_EQ(GetElem(g, 1, 3), GetElem(gt, 3, 1));
    EXPECT_TRUE(Near(g * InvertMatrix4(g), Matrix4(), 1e-5f));
    EXPECT_TRUE(Near(InvertMatrix4(g) * g, Matrix4(), 1e-5f));
    Matrix4 zero(Vector4(0.0f), Vector4(0.0f), Vector4(0.0f), Vector4(0.0f));
    // A singular matrix is not reported. The caller sees it only through non-finite elements.
    EXPECT_TRUE(AnyNonFinite(InvertMatrix4(zero)));

    // A rigid transform: the orthonormal and the general inverse agree.
    Matrix4 rigid = MakeTranslation(Vector3(-4, 5, 0.5f)) * MakeMatrix4FromQuat(TEST_QUATS[7]);
    Matrix4 oi    = OrthoInverse(rigid);
    EXPECT_TRUE(Near(oi, InvertMatrix4(rigid), 1e-5f));
    // The bottom row is compared without tolerance, so it has to be exact and free of rounding.
    EXPECT_TRUE(Near(Vector4(0, 0, 0, 1), Vector4(GetElem(oi, 3, 0), GetElem(oi, 3, 1), GetElem(oi, 3, 2), GetElem(oi, 3, 3)), 0.0f));
    // This overload takes the three axes and the translation as four Vector3 columns, for
    // transforms stored without a bottom row.
    Vector3 in[4]  = {Vector3(rigid.m_Col[0]), Vector3(rigid.m_Col[1]), Vector3(rigid.m_Col[2]), Vector3(rigid.m_Col[3])};
    Vector3 out[4];
    OrthoInverse(in, out);
    for (int c = 0; c < 4; ++c)
        EXPECT_TRUE(Near(out[c], Vector3(oi.m_Col[c])));

    // The affine inverse writes x, y and z only.
    Matrix4 affine = MakeTranslation(Vector3(1, -2, 3)) * MakeRotationAxisAngle(0.7f, Normalize(Vector3(1, 1, 0))) * s;
    // The values 9 and 7 are markers: x, y and z must be overwritten, while the 7 in each w must
    // survive. A caller who wants a complete matrix therefore sets the w values to 0, 0, 0, 1
    // before or after the call.
    Matrix4 inv(Vector4(9, 9, 9, 7), Vector4(9, 9, 9, 7), Vector4(9, 9, 9, 7), Vector4(9, 9, 9, 7));
    InvertAffineMatrix4(affine, &inv);
    Matrix4 expected = InvertMatrix4(affine);
    for (int c = 0; c < 4; ++c)
    {
        EXPECT_EQ(7.0f, inv.m_Col[c].w);
        EXPECT_TRUE(Near(Vector3(inv.m_Col[c]), Vector3(expected.m_Col[c]), 1e-5f));
    }
}

TEST(VMath, ProjectionsMapDepthToMinusOneToOne)
{
    const float z_near = 0.5f, z_far = 100.0f;
    Matrix4 persp = MakePerspective(Rad(60), 16.0f / 9.0f, z_near, z_far);
    // The angle is the full vertical field of view, so half of it, 30 degrees, enters the tangent:
    // f is about 1.732. Only the x scale is divided by the aspect ratio.
    float   f     = 1.0f / tanf(Rad(30));
    EXPECT_NEAR(f / (16.0f / 9.0f), GetElem(persp, 0, 0), 1e-5f);
    EXPECT_NEAR(f, GetElem(persp, 1, 1), 1e-5f);
    // This element makes the clip-space w equal to -z, the distance in front of the camera.
    EXPECT_FLOAT_EQ(-1.0f, GetElem(persp, 3, 2));
    EXPECT_EQ(0.0f, GetElem(persp, 3, 3));
    EXPECT_EQ(0.0f, GetElem(persp, 0, 2));

    // The volume is 3 wide and 2 high and lies off centre, which gives the offset terms values
    // other than zero: (2 - 1) / 3 = 1/3 across and (1.5 - 0.5) / 2 = 1/2 up.
    Matrix4 frustum = MakeFrustum(-1, 2, -0.5f, 1.5f, z_near, z_far);
    Matrix4 ortho   = MakeOrthographic(-1, 2, -0.5f, 1.5f, z_near, z_far);
    EXPECT_FLOAT_EQ(2 * z_near / 3, GetElem(frustum, 0, 0));
    EXPECT_FLOAT_EQ(1.0f / 3.0f, GetElem(frustum, 0, 2));
    EXPECT_FLOAT_EQ(1.0f / 2.0f, GetElem(frustum, 1, 2));
    // The orthographic offset belongs in the translation column, since w stays 1 and no later
    // division by depth applies to it.
    EXPECT_FLOAT_EQ(-1.0f / 3.0f, GetElem(ortho, 0, 3));
    EXPECT_FLOAT_EQ(1.0f, GetElem(ortho, 3, 3));

    struct Case
    {
        const char* m_Name;
        Matrix4     m_M;
    };
    const Case cases[] = {{"perspective", persp}, {"frustum", frustum}, {"orthographic", ortho}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        // The camera looks along -Z: the near plane goes to -1, the far plane to +1.
        Vector4 n  = c.m_M * Vector4(0, 0, -z_near, 1);
        Vector4 fa = c.m_M * Vector4(0, 0, -z_far, 1);
        EXPECT_NEAR(-1.0f, n.z / n.w, 1e-5f);
        EXPECT_NEAR(1.0f, fa.z / fa.w, 1e-4f);
    }

    // A zero near plane leaves (2, 3) at 0; nothing is reported here.
    EXPECT_EQ(0.0f, GetElem(MakePerspective(1.0f, 1.0f, 0.0f, 10.0f), 2, 3));

    // Look-at: the view looks from the eye along its -Z.
    Matrix4 view = MakeLookAt(Vector3(0, 0, 5), Vector3(0, 0, 0), Vector3(0, 1, 0));
    EXPECT_TRUE(Near(view * Vector4(0, 0, 0, 1), Vector4(0, 0, -5, 1)));
    EXPECT_TRUE(Near(view * Vector4(0, 0, 5, 1), Vector4(0, 0, 0, 1)));
    Matrix4 side = MakeLookAt(Vector3(3, 0, 0), Vector3(0, 0, 0), Vector3(0, 2, 0));
    // The up vector has length 2 here; the view must still keep distances, so the origin lies 3
    // units ahead.
    EXPECT_TRUE(Near(side * Vector4(0, 0, 0, 1), Vector4(0, 0, -3, 1)));
    EXPECT_TRUE(Near(side * Vector4(3, 0, -1, 1), Vector4(1, 0, 0, 1)));    // the world's -Z is to the camera's right
}

TEST(VMath, ScaleSplitDecompositionAndTransforms)
{
    Quat    rotation = TEST_QUATS[9];
    Matrix4 m        = MakeMatrix4FromTransform(Transform(Vector3(7, -8, 9), rotation, Vector3(2, 0.5f, 3)));
    // The columns of a rotation have length 1, so after scaling their lengths are the scale
    // factors. A length cannot be negative, so a mirroring scale loses its sign.
    EXPECT_TRUE(Near(GetMatrixColumnLengths(m), Vector3(2, 0.5f, 3)));

    Transform d = DecomposeMatrix(m);
    EXPECT_TRUE(Near(d.m_Translation, Vector3(7, -8, 9)));
    EXPECT_TRUE(Near(d.m_Scale, Vector3(2, 0.5f, 3), 1e-5f));
    EXPECT_TRUE(SameRotation(d.m_Rotation, rotation, 1e-5f));

    Matrix4 split = m;
    // The scale is returned and also divided out of the argument in place, which leaves
    // translation times rotation.
    EXPECT_TRUE(Near(SplitScaleFromMatrix(&split), Vector3(2, 0.5f, 3)));
    EXPECT_TRUE(Near(split, MakeTranslation(Vector3(7, -8, 9)) * MakeMatrix4FromQuat(rotation), 1e-5f));

    // A zero column: scale (1, 1, 1), the matrix untouched, the rotation from the unscaled columns.
    Matrix4 flat = MakeScale(Vector3(2, 0, 1));
    Matrix4 copy = flat;
    // One zero column makes the whole scale fall back to 1, not just that axis: the factor 2 in X
    // stays in the matrix and is not reported.
    EXPECT_TRUE(Near(SplitScaleFromMatrix(&copy), Vector3(1, 1, 1), 0.0f));
    EXPECT_TRUE(Near(copy, flat, 0.0f));
    Transform fd = DecomposeMatrix(flat);
    EXPECT_TRUE(Near(fd.m_Scale, Vector3(1, 1, 1), 0.0f));
    EXPECT_TRUE(Near(fd.m_Rotation, MakeQuatFromMatrix3(GetUpper3x3(flat)), 0.0f));

    // Composing transforms matches composing their matrices (uniform parent scale).
    Transform parent(Vector3(1, 2, 3), MakeQuatRotationY(0.8f), Vector3(2, 2, 2));
    Transform child(Vector3(-1, 0.5f, 4), MakeQuatRotationX(-0.3f), Vector3(1, 3, 0.5f));
    // The parent comes first, as in the matrix product. Its scale is uniform because an uneven
    // one, applied after a rotated child, can shear, and a Transform has no field for shear.
    Transform world = MultiplyTransforms(parent, child);
    EXPECT_TRUE(Near(MakeMatrix4FromTransform(world), MakeMatrix4FromTransform(parent) * MakeMatrix4FromTransform(child), 1e-5f));
    Transform identity;
    EXPECT_TRUE(Near(MultiplyTransforms(identity, child).m_Translation, child.m_Translation));
    EXPECT_TRUE(Near(identity.m_Scale, Vector3(1, 1, 1), 0.0f));
    EXPECT_TRUE(Near(identity.m_Rotation, Quat(0, 0, 0, 1), 0.0f));
}

TEST(VMath, FloatVectorOwnsItsValues)
{
    FloatVector empty(0);
    // Size 0 is valid and leaves m_Values null, so check m_Size before reading an element.
    EXPECT_EQ(0, empty.m_Size);
    EXPECT_EQ(nullptr, empty.m_Values);

    // Held by pointer so that the delete below runs the destructor here, after the last element
    // has been written.
    FloatVector* v = new FloatVector(5);
    ASSERT_EQ(5, v->m_Size);
    ASSERT_NE(nullptr, v->m_Values);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(0.0f, v->m_Values[i]);
    v->m_Values[4] = 2.5f;
    delete v;

    QE_EXPECT_ASSERT(FloatVector bad(-1), "new_size >= 0");
}

TEST(VMath, QuatFromAxisAngleUsesTheSineTable)
{
    // The table has 128 entries over a turn with linear interpolation between
    // them, so the half-angle sine and cosine are off by at most
    // (2 pi / 128)^2 / 8 from the exact values.
    const float tolerance = 3.1e-4f;
    // The half angle is what gets looked up. The negative angle and the one past two full turns
    // check that the table index wraps: 4 * PI + 0.3 looks up 2 * PI + 0.15.
    const float angles[] = {0.0f, 0.1f, PI / 3, PI / 2, 2.0f, PI, -1.25f, 5.5f, 4 * PI + 0.3f};
    for (float angle : angles)
    {
        for (uint32_t axis = 0; axis < 3; ++axis)
        {
            Quat q = MakeQuatFromAxisAngle(axis, angle);
            float expected[3] = {0.0f, 0.0f, 0.0f};
            // Axis 0, 1 or 2 selects x, y or z for the sine, and the other two must stay at zero.
            expected[axis] = sinf(angle * 0.5f);
            EXPECT_NEAR(expected[0], q.x, tolerance) << angle << " axis " << axis;
            EXPECT_NEAR(expected[1], q.y, tolerance) << angle << " axis " << axis;
            EXPECT_NEAR(expected[2], q.z, tolerance) << angle << " axis " << axis;
            EXPECT_NEAR(cosf(angle * 0.5f), q.w, tolerance) << angle << " axis " << axis;
        }
    }
    // A quarter turn about Z takes X onto Y.
    Vector3 v = RotateVectorByQuat(MakeQuatFromAxisAngle(2, PI / 2), Vector3(1, 0, 0));
    EXPECT_NEAR(0.0f, v.x, 1e-3f);
    EXPECT_NEAR(1.0f, v.y, 1e-3f);
    // An axis past Z leaves only the cosine.
    Quat bad = MakeQuatFromAxisAngle(7, PI / 2);
    // The result is about (0, 0, 0, 0.707), which is not a unit quaternion, so the axis has to be
    // 0, 1 or 2 for a usable rotation.
    EXPECT_EQ(0.0f, bad.x + bad.y + bad.z);
}
