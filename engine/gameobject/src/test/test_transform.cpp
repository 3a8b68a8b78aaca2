// Transforms: world matrices recomputed level by level, scale and rotation
// inherited through the matrix product, the lazy agreement of Euler angles
// and rotations, a single instance's chain, and bone transforms.
#include "test_gameobject.h"

#include <math.h>

#include <qesdk/gameobject/gameobject_properties.h>

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;
    using qeVMath::Matrix4;
    using qeVMath::Quat;
    using qeVMath::Transform;
    using qeVMath::Vector3;

    typedef GameObjectTest Transforms;

    // Default tolerance of the helpers below. Passing 0.0f instead asks for equality by value,
    // which still accepts 0 against -0, so a test that cares about the sign of a zero has to
    // compare bytes.
    const float EPS = 1e-5f;

    void ExpectVector(const Vector3& expected, const Vector3& actual, float eps = EPS)
    {
        EXPECT_NEAR(expected.x, actual.x, eps);
        EXPECT_NEAR(expected.y, actual.y, eps);
        EXPECT_NEAR(expected.z, actual.z, eps);
    }

    // Compares component by component, so a quaternion and its opposite fail against each other
    // although they describe the same rotation. Expected values need the right sign as well.
    void ExpectQuat(const Quat& expected, const Quat& actual, float eps = EPS)
    {
        EXPECT_NEAR(expected.x, actual.x, eps);
        EXPECT_NEAR(expected.y, actual.y, eps);
        EXPECT_NEAR(expected.z, actual.z, eps);
        EXPECT_NEAR(expected.w, actual.w, eps);
    }

    void ExpectMatrix(const Matrix4& expected, const Matrix4& actual, float eps = EPS)
    {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                EXPECT_NEAR(expected.m_Col[c][r], actual.m_Col[c][r], eps) << "row " << r << " column " << c;
    }

    // Takes degrees and hands radians to the vector maths: 90 becomes about 1.5708.
    Quat RotationZ(float degrees)
    {
        return qeVMath::MakeQuatRotationZ(degrees * 0.017453292f);
    }

    // The start value of -1 makes a read that writes nothing stand out from real zero angles. A
    // failed read is recorded with EXPECT, since gtest's ASSERT macros do not compile in a
    // function that returns a value.
    Vector3 ReadEuler(HInstance instance)
    {
        Vector3 euler(-1.0f);
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyVector3(instance, 0, qeHashString64("euler"), &euler));
        return euler;
    }

    TEST_F(Transforms, ScaledParentMovesAndScalesItsChild)
    {
        HCollection collection = MakeCollection("main");
        HInstance parent = CreateInstance(collection, 0);
        HInstance child = CreateInstance(collection, 0);
        ASSERT_EQ(RESULT_OK, SetParent(child, parent));
        // Computes the world matrices while the local transforms are still at their defaults, so
        // the check before the next update has a known old value to find, the origin.
        UpdateCollectionTransforms(collection);

        SetInstancePosition(parent, Vector3(10.0f, 0.0f, 0.0f));
        SetInstanceScale(parent, 2.0f);
        SetInstancePosition(child, Vector3(1.0f, 0.0f, 0.0f));
        // World values are those of the last recomputation.
        ExpectVector(Vector3(0.0f, 0.0f, 0.0f), GetInstanceWorldPosition(child));
        // The setters mark the collection instead of recomputing it; the full pass below clears
        // the mark.
        EXPECT_TRUE(GetCollectionByHandle(collection)->m_DirtyTransforms);

        UpdateCollectionTransforms(collection);
        EXPECT_FALSE(GetCollectionByHandle(collection)->m_DirtyTransforms);
        // The parent's scale acts on the child's offset before the parent's position is added: 10
        // + 2 * 1 = 12.
        ExpectVector(Vector3(12.0f, 0.0f, 0.0f), GetInstanceWorldPosition(child));
        EXPECT_FLOAT_EQ(2.0f, GetInstanceWorldUniformScale(child));
        ExpectVector(Vector3(2.0f, 2.0f, 2.0f), GetInstanceWorldScale(child));
        // The child's own transform is untouched.
        ExpectVector(Vector3(1.0f, 0.0f, 0.0f), GetInstancePosition(child));
        EXPECT_FLOAT_EQ(1.0f, GetInstanceUniformScale(child));
    }

    TEST_F(Transforms, LocalAndWorldUniformScales)
    {
        HCollection collection = MakeCollection("main");
        HInstance root = CreateInstance(collection, 0);
        // Three different factors tell the two uniform getters apart: a getter that picked another
        // component could not report 2 locally or 4 in the world.
        SetInstanceScale3(root, Vector3(2.0f, 3.0f, 4.0f));
        UpdateCollectionTransforms(collection);
        EXPECT_FLOAT_EQ(2.0f, GetInstanceUniformScale(root));        // smallest local component
        EXPECT_FLOAT_EQ(4.0f, GetInstanceWorldUniformScale(root));   // largest world column
        ExpectVector(Vector3(2.0f, 3.0f, 4.0f), GetInstanceWorldScale(root));

        // Replaces x and y and keeps the 4 in z. The local getter shows the result without an
        // update.
        SetInstanceScaleXY(root, 5.0f, 6.0f);
        ExpectVector(Vector3(5.0f, 6.0f, 4.0f), GetInstanceScale(root));
    }

    // A three-level chain with rotations, scales and positions gives the plain
    // products of the local matrices, also after the middle one is re-parented.
    TEST_F(Transforms, ThreeLevelsAreMatrixProducts)
    {
        HCollection collection = MakeCollection("main");
        HInstance a = CreateInstance(collection, 0);
        HInstance b = CreateInstance(collection, 0);
        HInstance c = CreateInstance(collection, 0);
        ASSERT_EQ(RESULT_OK, SetParent(b, a));
        ASSERT_EQ(RESULT_OK, SetParent(c, b));

        // b's uneven scale followed by c's turn about y shears the result, which a translation,
        // rotation and scale triple cannot hold. That is why the world values are compared as
        // matrices.
        Transform ta(Vector3(1.0f, 2.0f, 3.0f), RotationZ(90.0f), Vector3(2.0f, 1.0f, 1.0f));
        Transform tb(Vector3(0.5f, 0.0f, -1.0f), qeVMath::MakeQuatRotationX(0.3f), Vector3(1.0f, 3.0f, 0.5f));
        Transform tc(Vector3(4.0f, -2.0f, 1.0f), qeVMath::MakeQuatRotationY(-1.1f), Vector3(1.5f, 1.5f, 1.5f));
        HInstance handles[] = {a, b, c};
        Transform transforms[] = {ta, tb, tc};
        for (int i = 0; i < 3; ++i)
        {
            SetInstancePosition(handles[i], transforms[i].m_Translation);
            SetInstanceRotation(handles[i], transforms[i].m_Rotation);
            SetInstanceScale3(handles[i], transforms[i].m_Scale);
        }
        UpdateCollectionTransforms(collection);

        // The same values as the vector maths' products, to the bit.
        Matrix4 ma = qeVMath::MakeMatrix4FromTransform(ta);
        Matrix4 mb = qeVMath::MakeMatrix4FromTransform(tb);
        Matrix4 mc = qeVMath::MakeMatrix4FromTransform(tc);
        ExpectMatrix(ma, *GetInstanceWorldMatrix(a), 0.0f);
        ExpectMatrix(ma * mb, *GetInstanceWorldMatrix(b), 0.0f);
        // Float matrix products are not associative to the last bit, so the brackets matter at
        // zero tolerance: the parent's finished world matrix is multiplied by the local one of the
        // child.
        ExpectMatrix((ma * mb) * mc, *GetInstanceWorldMatrix(c), 0.0f);

        // b becomes a root: c follows it.
        ASSERT_EQ(RESULT_OK, SetParent(b, 0));
        UpdateCollectionTransforms(collection);
        // b keeps its local transform when it loses its parent, so its world matrix goes from ma *
        // mb to mb. SetParent does not preserve the place in the world here.
        ExpectMatrix(mb, *GetInstanceWorldMatrix(b), 0.0f);
        ExpectMatrix(mb * mc, *GetInstanceWorldMatrix(c), 0.0f);

        // One chain alone gives the same matrices.
        Collection* record = GetCollectionByHandle(collection);
        Matrix4 before = *GetInstanceWorldMatrix(c);
        // The wipe makes sure that a match afterwards comes from the single-chain call and not
        // from the matrix the full pass left in the slot. The value to compare with was copied out
        // first for the same reason.
        record->m_WorldTransforms[GetInstanceFromHandle(c, 0)->m_Index] = Matrix4();
        UpdateTransformsForInstance(record, GetInstanceFromHandle(c, 0));
        ExpectMatrix(before, *GetInstanceWorldMatrix(c), 0.0f);

        // World rotation and transform of a rotated, uniformly scaled chain.
        SetInstanceScale(b, 3.0f);
        SetInstanceRotation(b, RotationZ(90.0f));
        SetInstanceRotation(c, RotationZ(90.0f));
        // c still has the scale 1.5 from the start; with 1 the world scale becomes 3 * 1 = 3. Even
        // scales also keep the columns at right angles, so a rotation can be read back from the
        // matrix.
        SetInstanceScale(c, 1.0f);
        UpdateCollectionTransforms(collection);
        ExpectQuat(RotationZ(180.0f), GetInstanceWorldRotation(c));
        Transform world = GetInstanceWorldTransform(c);
        ExpectVector(Vector3(3.0f, 3.0f, 3.0f), world.m_Scale);
        // By hand: c's offset (4, -2, 1) times 3 is (12, -6, 3), a quarter turn makes it (6, 12,
        // 3), and b's (0.5, 0, -1) added gives (6.5, 12, 2).
        ExpectVector(GetInstanceWorldPosition(c), world.m_Translation);
    }

    // The collection pass and the single chain give the same bits for roots
    // that are merely moved (unit rotation and scale) and for every near
    // miss: zeros of either sign, the opposite unit quaternion, a scale
    // component off by one step.
    TEST_F(Transforms, MovedRootsMatchTheSingleChainBitForBit)
    {
        HCollection collection = MakeCollection("main");
        // The next float above 1. A comparison with a tolerance would take it for unit scale.
        const float up = nextafterf(1.0f, 2.0f);
        struct Case
        {
            const char* m_Name;
            Quat        m_Rotation;
            Vector3     m_Scale;
        };
        // -0.0f == 0.0f holds in C++, so a plain comparison takes the negative zeros for the unit
        // rotation although their bits differ. The opposite quaternion turns nothing either, yet
        // its w is -1.
        const Case cases[] = {
            {"unit", Quat(0.0f, 0.0f, 0.0f, 1.0f), Vector3(1.0f, 1.0f, 1.0f)},
            {"negative zero x", Quat(-0.0f, 0.0f, 0.0f, 1.0f), Vector3(1.0f, 1.0f, 1.0f)},
            {"negative zero z", Quat(0.0f, 0.0f, -0.0f, 1.0f), Vector3(1.0f, 1.0f, 1.0f)},
            {"opposite", Quat(0.0f, 0.0f, 0.0f, -1.0f), Vector3(1.0f, 1.0f, 1.0f)},
            {"scale x", Quat(0.0f, 0.0f, 0.0f, 1.0f), Vector3(up, 1.0f, 1.0f)},
            {"scale z", Quat(0.0f, 0.0f, 0.0f, 1.0f), Vector3(1.0f, 1.0f, -1.0f)},
            {"turned", RotationZ(30.0f), Vector3(1.0f, 1.0f, 1.0f)},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            HInstance instance = CreateInstance(collection, 0);
            // One ordinary coordinate, one zero and one negative zero, so the translation raises
            // the question of signs as well.
            SetInstancePosition(instance, Vector3(-3.5f, 0.0f, -0.0f));
            SetInstanceRotation(instance, c.m_Rotation);
            SetInstanceScale3(instance, c.m_Scale);
            UpdateCollectionTransforms(collection);
            Matrix4 pass = *GetInstanceWorldMatrix(instance);
            Collection* record = GetCollectionByHandle(collection);
            Instance* at = GetInstanceFromHandle(instance, 0);
            record->m_WorldTransforms[at->m_Index] = Matrix4();
            UpdateTransformsForInstance(record, at);
            // Bytes are compared because EXPECT_NEAR would let 0 pass for -0.
            EXPECT_EQ(0, memcmp(&pass, GetInstanceWorldMatrix(instance), sizeof(pass)));
            // The reference has a plain 0 in z where the instance was given -0. That does no harm,
            // as this comparison goes by value.
            ExpectMatrix(qeVMath::MakeMatrix4FromTransform(Transform(Vector3(-3.5f, 0.0f, 0.0f), c.m_Rotation, c.m_Scale)), pass, 0.0f);
        }
    }

    // A zero scale column cannot be normalised: the world rotation is read from
    // the columns as they are, and stays finite.
    TEST_F(Transforms, ZeroScaleKeepsWorldRotationFinite)
    {
        HCollection collection = MakeCollection("main");
        HInstance root = CreateInstance(collection, 0);
        SetInstanceRotation(root, RotationZ(90.0f));
        // The x axis collapses: the first world column is (0, 0, 0), and dividing it by its length
        // would be 0 / 0, a NaN that would end up in the quaternion.
        SetInstanceScale3(root, Vector3(0.0f, 1.0f, 1.0f));
        UpdateCollectionTransforms(collection);
        Quat q = GetInstanceWorldRotation(root);
        // Finite components are all that is asked. No particular rotation is expected from a
        // matrix that has lost an axis.
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(isfinite(q[i])) << i;
        ExpectVector(Vector3(0.0f, 1.0f, 1.0f), GetInstanceWorldScale(root));
    }

    TEST_F(Transforms, EulerAnglesFromRotations)
    {
        struct Case
        {
            Quat    m_Rotation;
            Vector3 m_Euler;
        };
        // Angles are in degrees. In the second case atan2 of two equal values is 45, and twice
        // that is 90. At a pole two of the angles turn about the same axis, so many triples fit
        // one rotation; the expected ones settle this with x at 0.
        const Case cases[] = {
            {Quat(0.0f, 0.0f, 0.0f, 1.0f), Vector3(0.0f, 0.0f, 0.0f)},
            {Quat(0.0f, 0.0f, 0.7071068f, 0.7071068f), Vector3(0.0f, 0.0f, 90.0f)},     // only z: 2 atan2(z, w)
            {Quat(0.5f, 0.5f, 0.5f, 0.5f), Vector3(0.0f, 90.0f, 90.0f)},                // t = 0.5: the pole
            {Quat(0.5f, -0.5f, -0.5f, 0.5f), Vector3(0.0f, -90.0f, -90.0f)},            // t = -0.5: the other pole
            {Quat(0.7071068f, 0.0f, 0.0f, 0.7071068f), Vector3(90.0f, 0.0f, 0.0f)},
        };
        HCollection collection = MakeCollection("main");
        HInstance instance = CreateInstance(collection, 0);
        for (const Case& c : cases)
        {
            // The instance is shared, so the angles read for the case before have to be replaced.
            // No update runs before the read, which must therefore not depend on a recomputation.
            SetInstanceRotation(instance, c.m_Rotation);
            ExpectVector(c.m_Euler, ReadEuler(instance), 1e-3f);
        }
    }

    // Angles written through the live storage of "euler" (as an animation
    // does) are the authority at the next recomputation; a rotation set
    // through the setter is the authority otherwise.
    TEST_F(Transforms, ChangedEulerAnglesDriveTheRotation)
    {
        HCollection collection = MakeCollection("main");
        HInstance instance = CreateInstance(collection, 0);
        SetInstancePosition(instance, Vector3(1.0f, 0.0f, 0.0f));

        PropertyOptions options;
        InitPropertyOptions(&options);
        PropertyValue value;
        // "euler.z" addresses a single component, and the pointer leads into live storage. The
        // write below is a bare float store that marks nothing, so the next update has to find the
        // change by itself.
        ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(instance, 0, qeHashString64("euler.z"), options, value));
        ASSERT_NE(nullptr, value.m_ValuePtr);
        *value.m_ValuePtr = 90.0f;
        UpdateCollectionTransforms(collection);
        ExpectQuat(RotationZ(90.0f), GetInstanceRotation(instance), 1e-4f);
        const Matrix4* world = GetInstanceWorldMatrix(instance);
        // Column 0 is where the x axis ends up: a quarter turn about z takes (1, 0, 0) to (0, 1,
        // 0). The position does not enter this column.
        ExpectVector(Vector3(0.0f, 1.0f, 0.0f), Vector3(world->m_Col[0]), 1e-4f);

        // Agreed now: a rotation set afterwards wins.
        SetInstanceRotation(instance, Quat());
        // If the 90 degrees still counted as a change, this update would bring them back over the
        // identity.
        UpdateCollectionTransforms(collection);
        ExpectQuat(Quat(), GetInstanceRotation(instance));

        // A change of sign only (0 to -0) still counts as a change.
        ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(instance, 0, qeHashString64("euler.x"), options, value));
        // Confirms that the angles are zero at this point, so the write of -0 below alters a sign
        // bit and nothing else.
        ExpectVector(Vector3(0.0f, 0.0f, 0.0f), ReadEuler(instance));
        // This rotation is meant to lose. No angles are read after it, so the 45 degrees do not
        // reach the stored ones, and the changed sign makes those the authority: the result is the
        // identity.
        SetInstanceRotation(instance, RotationZ(45.0f));
        *value.m_ValuePtr = -0.0f;
        UpdateCollectionTransforms(collection);
        ExpectQuat(Quat(), GetInstanceRotation(instance));
    }

    TEST_F(Transforms, SingleChainUpdateLeavesTheRestAlone)
    {
        HCollection collection = MakeCollection("main");
        HInstance root = CreateInstance(collection, 0);
        HInstance child = CreateInstance(collection, 0);
        HInstance other = CreateInstance(collection, 0);
        ASSERT_EQ(RESULT_OK, SetParent(child, root));
        UpdateCollectionTransforms(collection);

        SetInstancePosition(root, Vector3(5.0f, 0.0f, 0.0f));
        SetInstancePosition(child, Vector3(0.0f, 1.0f, 0.0f));
        SetInstancePosition(other, Vector3(7.0f, 7.0f, 7.0f));
        Collection* c = GetCollectionByHandle(collection);
        Collection* owner = 0;
        Instance* record = GetInstanceFromHandle(child, &owner);
        ASSERT_EQ(c, owner);
        // The chain includes the ancestors, so the root's matrix is refreshed too and the child
        // lands at (5 + 0, 0 + 1, 0).
        UpdateTransformsForInstance(c, record);

        ExpectVector(Vector3(5.0f, 1.0f, 0.0f), GetInstanceWorldPosition(child));
        ExpectVector(Vector3(5.0f, 0.0f, 0.0f), GetInstanceWorldPosition(root));
        ExpectVector(Vector3(0.0f, 0.0f, 0.0f), GetInstanceWorldPosition(other));
        // The mark has to stay: other still has its old world position and needs the full pass.
        EXPECT_TRUE(c->m_DirtyTransforms);
    }

    TEST_F(Transforms, StaleHandlesGiveNeutralValues)
    {
        HCollection collection = MakeCollection("main");
        HInstance instance = CreateInstance(collection, 0);
        // Values away from the defaults, so that anything left over from the deleted instance
        // would show in the checks below.
        SetInstancePosition(instance, Vector3(3.0f, 3.0f, 3.0f));
        SetInstanceScale(instance, 3.0f);
        SetInstanceRotation(instance, RotationZ(30.0f));
        UpdateCollectionTransforms(collection);
        DeleteNow(instance);

        for (HInstance stale : {instance, (HInstance)0, (HInstance)0x12345})
        {
            // The setters give no result to check here, so the getters have to show that the
            // writes were dropped: position reads 0 and not 1, scale reads 1 and not 5.
            SetInstancePosition(stale, Vector3(1.0f, 1.0f, 1.0f));
            SetInstanceScale(stale, 5.0f);
            ExpectVector(Vector3(0.0f, 0.0f, 0.0f), GetInstancePosition(stale));
            ExpectQuat(Quat(), GetInstanceRotation(stale));
            ExpectVector(Vector3(1.0f, 1.0f, 1.0f), GetInstanceScale(stale));
            EXPECT_EQ(1.0f, GetInstanceUniformScale(stale));
            ExpectVector(Vector3(0.0f, 0.0f, 0.0f), GetInstanceWorldPosition(stale));
            ExpectQuat(Quat(), GetInstanceWorldRotation(stale));
            ExpectVector(Vector3(1.0f, 1.0f, 1.0f), GetInstanceWorldScale(stale));
            EXPECT_EQ(1.0f, GetInstanceWorldUniformScale(stale));
            // The result is dereferenced at once, so the getter must return a valid pointer even
            // for a stale handle.
            ExpectMatrix(Matrix4(), *GetInstanceWorldMatrix(stale), 0.0f);
            Transform t = GetInstanceWorldTransform(stale);
            ExpectVector(Vector3(1.0f, 1.0f, 1.0f), t.m_Scale);
            Transform bones[1];
            EXPECT_EQ(0u, SetBoneTransforms(stale, 0, bones, 1));
        }
        // No check follows: the call passes by returning from a null collection.
        UpdateCollectionTransforms(0);
    }

    // Bones take transforms depth first along sibling chains; non-bones are
    // skipped with their subtrees; the component transform goes under the
    // first transform only.
    TEST_F(Transforms, BoneTransformsDepthFirst)
    {
        HCollection collection = MakeCollection("main");
        HInstance model = CreateInstance(collection, 0);
        HInstance sibling = CreateInstance(collection, 0);   // created first: last in the model's child list
        HInstance b0 = CreateInstance(collection, 0);
        HInstance b1 = CreateInstance(collection, 0);
        HInstance plain = CreateInstance(collection, 0);
        HInstance hidden = CreateInstance(collection, 0);
        HInstance b2 = CreateInstance(collection, 0);
        ASSERT_EQ(RESULT_OK, SetParent(sibling, model));
        ASSERT_EQ(RESULT_OK, SetParent(b0, model));      // model: b0, sibling
        // SetParent puts the child at the front of its parent's list, so the walk meets b0's
        // children in the reverse order of these calls.
        ASSERT_EQ(RESULT_OK, SetParent(b1, b0));
        ASSERT_EQ(RESULT_OK, SetParent(plain, b0));
        ASSERT_EQ(RESULT_OK, SetParent(hidden, plain));
        ASSERT_EQ(RESULT_OK, SetParent(b2, b0));         // b0: b2, plain, b1
        // model and plain stay non-bones. hidden is a bone below a non-bone, which shows that the
        // walk does not go through plain to reach it.
        for (HInstance bone : {sibling, b0, b1, hidden, b2})
            SetBone(bone, true);
        UpdateCollectionTransforms(collection);

        Transform transforms[5];
        // x is the index plus one, so a bone's position tells which transform it was given.
        for (int i = 0; i < 5; ++i)
            transforms[i].m_Translation = Vector3((float)(i + 1), 0.0f, 0.0f);
        Transform component(Vector3(0.0f, 100.0f, 0.0f), Quat(), Vector3(2.0f));

        // Three transforms: b0, b2, b1; the sibling is not reached.
        EXPECT_EQ(3u, SetBoneTransforms(b0, &component, transforms, 3));
        EXPECT_TRUE(GetCollectionByHandle(collection)->m_DirtyTransforms);
        // The component transform applied to (1, 0, 0): x is 0 + 2 * 1 = 2 and y is the
        // component's 100.
        ExpectVector(Vector3(2.0f, 100.0f, 0.0f), GetInstancePosition(b0));
        ExpectVector(Vector3(2.0f, 2.0f, 2.0f), GetInstanceScale(b0));
        // b2 gets the bare second transform. Its position is local, so the component already
        // reaches it through b0 and would count twice if applied here.
        ExpectVector(Vector3(2.0f, 0.0f, 0.0f), GetInstancePosition(b2));
        // plain used up no transform, so b1 gets the third one.
        ExpectVector(Vector3(3.0f, 0.0f, 0.0f), GetInstancePosition(b1));
        ExpectVector(Vector3(0.0f, 0.0f, 0.0f), GetInstancePosition(hidden));
        ExpectVector(Vector3(0.0f, 0.0f, 0.0f), GetInstancePosition(sibling));

        // More transforms than bones: the sibling gets the fourth, and only four are used.
        EXPECT_EQ(4u, SetBoneTransforms(b0, 0, transforms, 5));
        ExpectVector(Vector3(1.0f, 0.0f, 0.0f), GetInstancePosition(b0));
        // Once b0's subtree is done the walk goes on to b0's next sibling: 1 for b0, 2 for b2, 3
        // for b1, 4 for the sibling.
        ExpectVector(Vector3(4.0f, 0.0f, 0.0f), GetInstancePosition(sibling));
        ExpectVector(Vector3(0.0f, 0.0f, 0.0f), GetInstancePosition(hidden));

        // Nothing used, nothing marked.
        UpdateCollectionTransforms(collection);
        EXPECT_EQ(0u, SetBoneTransforms(plain, 0, transforms, 0));
        // b0 and its bones lie below model, yet a non-bone at the start hides its whole subtree.
        EXPECT_EQ(0u, SetBoneTransforms(model, 0, transforms, 2));   // a non-bone with no bone siblings
        EXPECT_FALSE(GetCollectionByHandle(collection)->m_DirtyTransforms);
    }
}
