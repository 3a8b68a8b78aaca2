// Constants of every type and named constant buffers.
#include "test_render.h"

#include <functional>

using namespace qeRender;
using namespace qeRenderTest;
using qeVMath::Matrix4;
using qeVMath::Vector4;

namespace
{
    // Fills all four components alike, so a check of any single component identifies the vector.
    Vector4 V(float f) { return Vector4(f, f, f, f); }

    // Reads the matrix as 16 consecutive floats in storage order, column after column, the layout
    // in which uploads are recorded. The tolerance is absolute, not relative to the size of the
    // cells, and b must point to at least 16 floats.
    bool SameMatrix(const Matrix4& a, const float* b, float eps = 1e-5f)
    {
        const float* fa = (const float*) &a;
        for (int i = 0; i < 16; ++i)
            if (fabsf(fa[i] - b[i]) > eps)
                return false;
        return true;
    }
}

TEST(Constant, OwnedAndBorrowedValues)
{
    HConstant c = NewConstant(42);
    // 99 is a marker: reading 0 afterwards proves that the count is written even when the constant
    // has no values.
    uint32_t count = 99;
    EXPECT_EQ(nullptr, GetConstantValues(c, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(42u, GetConstantName(c));
    EXPECT_EQ(CONSTANT_TYPE_USER, GetConstantType(c));
    EXPECT_EQ(-1, GetConstantLocation(c));

    Vector4 three[3] = { V(1), V(2), V(3) };
    ASSERT_EQ(RESULT_OK, SetConstantValues(c, three, 3));
    EXPECT_TRUE(IsConstantValuesOwned(c));
    const Vector4* storage = GetConstantValues(c, &count);
    EXPECT_EQ(3u, count);
    // The low four address bits must be zero, which means the owned storage is aligned to 16
    // bytes.
    EXPECT_EQ(0u, ((uintptr_t) storage) & 15);
    EXPECT_EQ(2.0f, storage[1].y);

    // A smaller count reuses the storage and reports the smaller count.
    Vector4 one = V(9);
    ASSERT_EQ(RESULT_OK, SetConstantValues(c, &one, 1));
    // The same pointer comes back, so reading through the older "storage" is still valid here. It
    // would not be after a call that replaces the storage.
    EXPECT_EQ(storage, GetConstantValues(c, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(9.0f, storage[0].x);

    // Borrowed values are not freed with the constant (the sanitizer checks
    // that the owned storage was released when it was replaced).
    Vector4 shared[2] = { V(5), V(6) };
    SetConstantValuesRef(c, shared, 2);
    EXPECT_FALSE(IsConstantValuesOwned(c));
    EXPECT_EQ(shared, GetConstantValues(c, &count));
    EXPECT_EQ(2u, count);
    // A second constant borrows the same array and is deleted while c still refers to it. The
    // array must stay readable afterwards, as neither constant owns it.
    HConstant borrower = NewConstant(43);
    SetConstantValuesRef(borrower, shared, 2);
    DeleteConstant(borrower);
    EXPECT_EQ(6.0f, shared[1].w);

    // Setting values on a borrowing constant makes it own a copy.
    ASSERT_EQ(RESULT_OK, SetConstantValues(c, three, 3));
    EXPECT_TRUE(IsConstantValuesOwned(c));
    // A different address proves that the values were copied and that c no longer refers to the
    // caller's array.
    EXPECT_NE(shared, GetConstantValues(c, &count));
    // The count is kept in 15 bits: a larger one is refused, not truncated.
    std::vector<Vector4> huge(0x8000);
    // 0x8000 is 32768, one more than 15 bits can hold. The refused call must leave the earlier
    // three values in place, and the largest count that fits, 0x7FFF, must still be accepted.
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, SetConstantValues(c, huge.data(), 0x8000));
    GetConstantValues(c, &count);
    EXPECT_EQ(3u, count);
    EXPECT_EQ(RESULT_OK, SetConstantValues(c, huge.data(), 0x7FFF));
    GetConstantValues(c, &count);
    EXPECT_EQ(0x7FFFu, count);
    SetConstantType(c, CONSTANT_TYPE_WORLD);
    SetConstantLocation(c, 12);
    SetConstantName(c, 44);
    EXPECT_EQ(CONSTANT_TYPE_WORLD, GetConstantType(c));
    EXPECT_EQ(12, GetConstantLocation(c));
    EXPECT_EQ(44u, GetConstantName(c));
    DeleteConstant(c);
}

TEST(Constant, EveryTypeHasItsName)
{
    // Compares the 14 characters of the prefix. A type without a name of its own would give the
    // "<unknown" text and fail here, so a new type added before CONSTANT_TYPE_COUNT is covered
    // without touching the test.
    for (int32_t t = 0; t < CONSTANT_TYPE_COUNT; ++t)
    {
        EXPECT_EQ(0, strncmp("CONSTANT_TYPE_", ConstantTypeToString((ConstantType) t), 14)) << t;
    }
    EXPECT_STREQ("CONSTANT_TYPE_USER_COLOR", ConstantTypeToString(CONSTANT_TYPE_USER_COLOR));
    // 18 is the first value past the known types; the last one, CONSTANT_TYPE_USER_COLOR, is 17.
    EXPECT_STREQ("<unknown qeRender::ConstantType>", ConstantTypeToString((ConstantType) 18));
}

// Every constant type uploads what the table of types says.
TEST_F(RenderTest, ApplyConstantOfEveryType)
{
    using namespace qeVMath;
    // View, projection, world and texture matrices all differ, so a type that uploads the wrong
    // one, or multiplies in the wrong order, doesn't match its expected value.
    Matrix4 view = MakeLookAt(Vector3(1, 2, 5), Vector3(0, 0, 0), Vector3(0, 1, 0));
    Matrix4 proj = MakePerspective(1.0f, 1.5f, 0.1f, 100.0f);
    SetViewMatrix(m_Context, view);
    SetProjectionMatrix(m_Context, proj);
    SetFrameTime(m_Context, 3.0f, 0.5f);
    Matrix4 world = MakeTranslation(Vector3(4, 5, 6)) * MakeRotationY(0.3f) * MakeScale(Vector3(2, 2, 2));
    Matrix4 tex = MakeScale(Vector3(0.5f, 0.25f, 1));
    // Products apply from right to left: a point goes through the view first and then the
    // projection. The world matrix above likewise scales, rotates and then translates.
    Matrix4 vp = proj * view;

    Matrix4 normal;
    // The expected normal matrix is the transposed inverse of view * world. The bottom row of the
    // inverse is set to exactly 0, 0, 0, 1 before transposing and so becomes the last column. What
    // stood in the fourth column moves to the bottom row, and SameMatrix compares that too.
    InvertAffineMatrix4(view * world, &normal);
    normal.m_Col[0].w = normal.m_Col[1].w = normal.m_Col[2].w = 0.0f;
    normal.m_Col[3].w = 1.0f;
    normal = TransposeMatrix4(normal);

    struct Case { ConstantType m_Type; Matrix4 m_Expected; };
    // One row for each type whose matrix comes from the context or from the world and texture
    // arguments. The combined inverses are taken of the finished product, not put together from
    // single inverses.
    const Case matrices[] = {
        { CONSTANT_TYPE_VIEWPROJ, vp },
        { CONSTANT_TYPE_WORLD, world },
        { CONSTANT_TYPE_TEXTURE, tex },
        { CONSTANT_TYPE_VIEW, view },
        { CONSTANT_TYPE_PROJECTION, proj },
        { CONSTANT_TYPE_NORMAL, normal },
        { CONSTANT_TYPE_WORLDVIEW, view * world },
        { CONSTANT_TYPE_WORLDVIEWPROJ, vp * world },
        { CONSTANT_TYPE_WORLD_INVERSE, InvertMatrix4(world) },
        { CONSTANT_TYPE_VIEW_INVERSE, InvertMatrix4(view) },
        { CONSTANT_TYPE_PROJECTION_INVERSE, InvertMatrix4(proj) },
        { CONSTANT_TYPE_VIEWPROJ_INVERSE, InvertMatrix4(vp) },
        { CONSTANT_TYPE_WORLDVIEW_INVERSE, InvertMatrix4(view * world) },
        { CONSTANT_TYPE_WORLDVIEWPROJ_INVERSE, InvertMatrix4(vp * world) },
    };
    HConstant c = NewConstant(1);
    // Vector i holds i in all components. The matrix types in the table must ignore these values
    // and upload one matrix, although the constant holds eight vectors.
    Vector4 user[8];
    for (int i = 0; i < 8; ++i)
        user[i] = V((float) i);
    ASSERT_EQ(RESULT_OK, SetConstantValues(c, user, 8));

    for (const Case& k : matrices)
    {
        Device().m_Uploads.clear();
        // The location to upload to is the argument 77. The constant's own location was not set
        // and plays no part, as the check on m_Location shows.
        ApplyConstant(m_Context, GraphicsContext(), world, tex, k.m_Type, 77, c);
        ASSERT_EQ(1u, Device().m_Uploads.size()) << ConstantTypeToString(k.m_Type);
        const ConstantUpload& u = Device().m_Uploads[0];
        EXPECT_TRUE(u.m_Matrix);
        EXPECT_EQ(1, u.m_Count);
        EXPECT_EQ(77u, u.m_Location);
        EXPECT_TRUE(SameMatrix(k.m_Expected, u.m_Values.data())) << ConstantTypeToString(k.m_Type);
    }

    // The vector types: own values (count Vector4) and the time pair.
    const ConstantType vectors[] = { CONSTANT_TYPE_USER, CONSTANT_TYPE_USER_COLOR };
    for (ConstantType t : vectors)
    {
        Device().m_Uploads.clear();
        ApplyConstant(m_Context, GraphicsContext(), world, tex, t, 5, c);
        ASSERT_EQ(1u, Device().m_Uploads.size());
        EXPECT_FALSE(Device().m_Uploads[0].m_Matrix);
        EXPECT_EQ(8, Device().m_Uploads[0].m_Count);
        // Eight vectors are 32 floats, so index 31 is the last component of the last vector, 7. It
        // shows that the values were passed on to the end.
        EXPECT_EQ(7.0f, Device().m_Uploads[0].m_Values[31]);
    }
    Device().m_Uploads.clear();
    // The time comes from SetFrameTime as (3.0, 0.5, 0, 0). The constant's own eight values are
    // ignored, hence a count of 1.
    ApplyConstant(m_Context, GraphicsContext(), world, tex, CONSTANT_TYPE_TIME, 5, c);
    ASSERT_EQ(1u, Device().m_Uploads.size());
    EXPECT_FALSE(Device().m_Uploads[0].m_Matrix);
    EXPECT_EQ(1, Device().m_Uploads[0].m_Count);
    EXPECT_EQ(std::vector<float>({ 3.0f, 0.5f, 0.0f, 0.0f }), Device().m_Uploads[0].m_Values);

    // Eight values of a user matrix are two matrices.
    Device().m_Uploads.clear();
    ApplyConstant(m_Context, GraphicsContext(), world, tex, CONSTANT_TYPE_USER_MATRIX4, 5, c);
    ASSERT_EQ(1u, Device().m_Uploads.size());
    EXPECT_TRUE(Device().m_Uploads[0].m_Matrix);
    // The count for matrices is in matrices, not vectors: 8 / 4 = 2.
    EXPECT_EQ(2, Device().m_Uploads[0].m_Count);

    // Unknown types upload nothing.
    Device().m_Uploads.clear();
    // 18 and -1 lie just outside the valid range at either end. Both calls run before the check,
    // so one empty list covers the two.
    ApplyConstant(m_Context, GraphicsContext(), world, tex, (ConstantType) 18, 5, c);
    ApplyConstant(m_Context, GraphicsContext(), world, tex, (ConstantType) -1, 5, c);
    EXPECT_TRUE(Device().m_Uploads.empty());
    DeleteConstant(c);
}

// The projection pair follows the device's clip-space depth range.
class ZeroToOneDepth : public RenderTest
{
protected:
    // Vulkan's clip space has depth from 0 to 1, where OpenGL's runs from -1 to 1. Choosing this
    // family is what makes the context remap the projection.
    qeGraphics::AdapterFamily Family() override { return qeGraphics::ADAPTER_FAMILY_VULKAN; }
};

TEST_F(ZeroToOneDepth, ProjectionConstantsUseTheRemappedPair)
{
    using namespace qeVMath;
    Matrix4 proj = MakePerspective(1.0f, 1.0f, 1.0f, 10.0f);
    SetProjectionMatrix(m_Context, proj);
    // The remap computes z' = 0.5 * z + 0.5 * w, so depth -1 becomes 0 and depth 1 stays 1. It is
    // multiplied from the left because it acts after the projection.
    Matrix4 z;
    z.m_Col[2].z = 0.5f;
    z.m_Col[3].z = 0.5f;
    HConstant c = NewConstant(1);
    Device().m_Uploads.clear();
    // SetProjectionMatrix was given the plain matrix, and the upload is expected to hold the
    // remapped one. Callers therefore must not remap it themselves, or it would be applied twice.
    ApplyConstant(m_Context, GraphicsContext(), Matrix4(), Matrix4(), CONSTANT_TYPE_PROJECTION, 0, c);
    ASSERT_EQ(1u, Device().m_Uploads.size());
    EXPECT_TRUE(SameMatrix(z * proj, Device().m_Uploads[0].m_Values.data()));
    // The near plane maps to depth 0.
    Vector4 p = (z * proj) * Vector4(0, 0, -1, 1);
    EXPECT_NEAR(0.0f, p.z / p.w, 1e-5f);
    DeleteConstant(c);
}

// The named constant buffer's edge cases: each row runs operations on a
// fresh buffer and lists the entries (name, offset, count, type) and the x
// components of the whole values array that must result.
TEST(NamedConstantBuffer, EdgeCases)
{
    // Offset and count are in Vector4, not floats. The type is compared as its number: 0 is
    // CONSTANT_TYPE_USER and 17 is CONSTANT_TYPE_USER_COLOR.
    struct ExpectedEntry { uint64_t m_Name; uint32_t m_Offset; uint32_t m_Count; uint32_t m_Type; };
    struct Case
    {
        const char*                               m_Name;
        std::function<void(HNamedConstantBuffer)> m_Run;
        std::vector<ExpectedEntry>                m_Entries;
        std::vector<float>                        m_Values;
    };
    const Vector4 one[1] = { V(1) };
    const Vector4 two[2] = { V(2), V(3) };
    const Vector4 nine[1] = { V(9) };
    // Entries and values are ordered independently. In the first row, name 1 is removed, name 2
    // slides down to offset 0, and name 1 returns at offset 1 with {2, 3}. In the removal row the
    // last entry takes the freed slot, giving names 3, 2, while the values only close the gap,
    // giving {2, 3, 9}. So code must go by an entry's offset and not by its position.
    const Case cases[] = {
        { "another count replaces the entry at the end",
          [&](HNamedConstantBuffer b) { SetNamedConstant(b, 1, one, 1); SetNamedConstant(b, 2, one, 1); SetNamedConstant(b, 1, two, 2); },
          { { 2, 0, 1, 0 }, { 1, 1, 2, 0 } }, { 1, 2, 3 } },
        { "the same count overwrites in place and keeps the type",
          [&](HNamedConstantBuffer b) {
              SetNamedConstantWithType(b, 1, two, 2, CONSTANT_TYPE_USER_COLOR);
              SetNamedConstantWithType(b, 1, one, 1, CONSTANT_TYPE_USER);  // replaced: count differs
              // The count is the same as in the step before, so only the value changes to 9. The
              // matrix type passed here is dropped and the entry keeps type 0.
              SetNamedConstantWithType(b, 1, nine, 1, CONSTANT_TYPE_USER_MATRIX4); },
          { { 1, 0, 1, 0 } }, { 9 } },
        { "removing the first of three moves the third into its slot",
          [&](HNamedConstantBuffer b) { SetNamedConstant(b, 1, one, 1); SetNamedConstant(b, 2, two, 2); SetNamedConstant(b, 3, nine, 1); RemoveNamedConstant(b, 1); },
          { { 3, 2, 1, 0 }, { 2, 0, 2, 0 } }, { 2, 3, 9 } },
        { "removing an absent name does nothing",
          [&](HNamedConstantBuffer b) { SetNamedConstant(b, 1, one, 1); RemoveNamedConstant(b, 5); },
          { { 1, 0, 1, 0 } }, { 1 } },
        { "at index on a new name fills the room before it with zeros",
          [&](HNamedConstantBuffer b) { EXPECT_EQ(RESULT_OK, SetNamedConstantAtIndex(b, 4, nine, 1, 3, CONSTANT_TYPE_USER)); },
          { { 4, 0, 4, 0 } }, { 0, 0, 0, 9 } },
        { "growing an entry shifts the following entry's values",
          [&](HNamedConstantBuffer b) {
              SetNamedConstant(b, 1, one, 1); SetNamedConstant(b, 2, two, 2);
              // Writing one value at index 2 needs three values, so the entry grows by two. Index
              // 1, which nobody wrote, becomes zero, and the offset of name 2 moves from 1 to 3.
              EXPECT_EQ(RESULT_OK, SetNamedConstantAtIndex(b, 1, nine, 1, 2, CONSTANT_TYPE_USER)); },
          { { 1, 0, 3, 0 }, { 2, 3, 2, 0 } }, { 1, 0, 9, 2, 3 } },
        { "writing inside an entry changes only those values",
          [&](HNamedConstantBuffer b) { SetNamedConstant(b, 1, two, 2); EXPECT_EQ(RESULT_OK, SetNamedConstantAtIndex(b, 1, nine, 1, 1, CONSTANT_TYPE_USER)); },
          { { 1, 0, 2, 0 } }, { 2, 9 } },
        { "another type on an entry with values is -5 and changes nothing",
          [&](HNamedConstantBuffer b) {
              SetNamedConstant(b, 1, two, 2);
              // Index 4 would also grow the entry from two values to five. That the values stay
              // {2, 3} shows the type is checked before any room is made.
              EXPECT_EQ(RESULT_TYPE_MISMATCH, SetNamedConstantAtIndex(b, 1, nine, 1, 4, CONSTANT_TYPE_USER_MATRIX4)); },
          { { 1, 0, 2, 0 } }, { 2, 3 } },
        { "clearing removes everything",
          [&](HNamedConstantBuffer b) { SetNamedConstant(b, 1, two, 2); ClearNamedConstantBuffer(b); },
          { }, { } },
        { "a copy is exact and a copy onto itself changes nothing",
          [&](HNamedConstantBuffer b) {
              HNamedConstantBuffer src = NewNamedConstantBuffer();
              SetNamedConstant(src, 7, two, 2);
              SetNamedConstantWithType(src, 8, nine, 1, CONSTANT_TYPE_USER_COLOR);
              SetNamedConstant(b, 1, one, 1);
              // The copy replaces the old contents, so name 1 disappears. The source is deleted
              // before the results are compared, which means b has to hold its own values.
              CopyNamedConstantBuffer(b, src);
              CopyNamedConstantBuffer(b, b);
              DeleteNamedConstantBuffer(src); },
          { { 7, 0, 2, 0 }, { 8, 2, 1, 17 } }, { 2, 3, 9 } },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        HNamedConstantBuffer b = NewNamedConstantBuffer();
        c.m_Run(b);
        // The sizes are asserted before the loops because these index the buffer's arrays
        // directly, without a range check of their own here.
        ASSERT_EQ(c.m_Entries.size(), GetNamedConstantCount(b));
        for (size_t i = 0; i < c.m_Entries.size(); ++i)
        {
            // Read from the buffer's own array because the offset is part of what is tested, and
            // GetNamedConstant gives values, count and type but no offset.
            const NamedConstantBuffer::Entry& e = b->m_Constants[(uint32_t) i];
            EXPECT_EQ(c.m_Entries[i].m_Name, e.m_NameHash) << i;
            EXPECT_EQ(c.m_Entries[i].m_Offset, e.m_ValueIndex) << i;
            EXPECT_EQ(c.m_Entries[i].m_Count, e.m_NumValues) << i;
            EXPECT_EQ(c.m_Entries[i].m_Type, e.m_ConstantType) << i;
        }
        ASSERT_EQ(c.m_Values.size(), GetNamedConstantValueCount(b));
        for (size_t i = 0; i < c.m_Values.size(); ++i)
        {
            EXPECT_EQ(c.m_Values[i], b->m_Values[(uint32_t) i].x) << i;
            // The test vectors have equal components, so checking x and w shows that the whole
            // vector was moved or zeroed, not just its first part.
            EXPECT_EQ(c.m_Values[i], b->m_Values[(uint32_t) i].w) << i;
        }
        DeleteNamedConstantBuffer(b);
    }
}

TEST(NamedConstantBuffer, LookupsIterationAndGrowth)
{
    HNamedConstantBuffer b = NewNamedConstantBuffer();
    EXPECT_EQ(16u, b->m_Constants.Capacity());
    Vector4* values = 0;
    uint32_t count = 0;
    ConstantType type = CONSTANT_TYPE_USER;
    EXPECT_FALSE(GetNamedConstant(b, 1, &values, &count, &type));

    // Entries grow by 8 past the first 16; values by exactly the shortfall.
    Vector4 v[3] = { V(1), V(2), V(3) };
    // 17 names with three values each need 17 entries and 51 values. The 17th entry exceeds the
    // first 16, so the capacity goes to 16 + 8 = 24.
    for (uint64_t name = 1; name <= 17; ++name)
        SetNamedConstantWithType(b, name, v, 3, CONSTANT_TYPE_USER_COLOR);
    EXPECT_EQ(24u, b->m_Constants.Capacity());
    EXPECT_EQ(51u, b->m_Values.Capacity());
    ASSERT_TRUE(GetNamedConstant(b, 17, &values, &count, &type));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(CONSTANT_TYPE_USER_COLOR, type);
    EXPECT_EQ(3.0f, values[2].z);
    // The lookup returns a pointer into the buffer's own storage: 16 earlier names of three values
    // put name 17 at 48. Growing the buffer can move that storage, so such a pointer should not be
    // kept across a set call.
    EXPECT_EQ(b->m_Values.Begin() + 48, values);

    uint64_t sum = 0;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the running
    // sum travels through the user pointer. Names 1 to 17 add up to 153.
    IterateNamedConstants(b, [](uint64_t name, void* user) { *(uint64_t*) user += name; }, &sum);
    EXPECT_EQ(17u * 18u / 2u, sum);

    // Clearing keeps the storage for the next frame.
    ClearNamedConstantBuffer(b);
    EXPECT_EQ(0u, GetNamedConstantCount(b));
    EXPECT_EQ(51u, b->m_Values.Capacity());

    // SetNamedConstants takes each constant's name, values, count and type.
    HConstant cs[2] = { NewConstant(100), NewConstant(200) };
    ASSERT_EQ(RESULT_OK, SetConstantValues(cs[0], v, 2));
    ASSERT_EQ(RESULT_OK, SetConstantValues(cs[1], v, 3));
    // A type other than the default shows that the constant's type is taken over along with its
    // values.
    SetConstantType(cs[1], CONSTANT_TYPE_WORLD);
    SetNamedConstants(b, cs, 2);
    ASSERT_TRUE(GetNamedConstant(b, 200, &values, &count, &type));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(CONSTANT_TYPE_WORLD, type);
    DeleteConstant(cs[0]);
    DeleteConstant(cs[1]);
    DeleteNamedConstantBuffer(b);
    // Deleting a null buffer is accepted.
    DeleteNamedConstantBuffer(0);
}

TEST_F(RenderTest, ApplyNamedConstantBufferUploadsOnlyUniformsOfTheProgram)
{
    HNamedConstantBuffer b = NewNamedConstantBuffer();
    Vector4 m[8];
    for (int i = 0; i < 8; ++i)
        m[i] = V((float) i);
    // Eight vectors of a user matrix are two matrices and are uploaded with count 2, while the
    // three plain vectors of name 11 keep count 3.
    SetNamedConstantWithType(b, 10, m, 8, CONSTANT_TYPE_USER_MATRIX4);
    SetNamedConstant(b, 11, m, 3);
    SetNamedConstant(b, 12, m, 1);   // not a uniform of the program

    struct Lookup
    {
        // Stands in for a program's uniform table: name 10 is at location 4, name 11 at 9, and
        // other names give -1. The result is signed so that -1 can mean "not a uniform".
        static int64_t Location(void*, uint64_t name) { return name == 10 ? 4 : name == 11 ? 9 : -1; }
    };
    Device().m_Uploads.clear();
    // The user pointer is 0 because this lookup ignores it.
    ApplyNamedConstantBufferWithLookup(m_Context, Lookup::Location, 0, b);
    ASSERT_EQ(2u, Device().m_Uploads.size());
    EXPECT_TRUE(Device().m_Uploads[0].m_Matrix);
    EXPECT_EQ(2, Device().m_Uploads[0].m_Count);
    EXPECT_EQ(4u, Device().m_Uploads[0].m_Location);
    // Two matrices are 32 floats, so index 31 is the last cell of the second one and comes from
    // m[7].
    EXPECT_EQ(7.0f, Device().m_Uploads[0].m_Values[31]);
    EXPECT_FALSE(Device().m_Uploads[1].m_Matrix);
    EXPECT_EQ(3, Device().m_Uploads[1].m_Count);
    EXPECT_EQ(9u, Device().m_Uploads[1].m_Location);

    struct NoUniforms
    {
        static int64_t Location(void*, uint64_t) { return -1; }
    };
    Device().m_Uploads.clear();
    // The buffer is the same as before, so the empty result comes from the lookup alone.
    ApplyNamedConstantBufferWithLookup(m_Context, NoUniforms::Location, 0, b);
    EXPECT_TRUE(Device().m_Uploads.empty());
    DeleteNamedConstantBuffer(b);
}
