// The helpers drawing components share: render-constant overrides, vector
// properties and the common log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qesdk/gamesys/gamesys_util.h>
#include <qesdk/ylib/hash.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>

#include "gamesys/components/comp_private.h"

using namespace qeGameSystem;
using namespace qeGameObject;
using qeVMath::Vector3;
using qeVMath::Vector4;

namespace
{
    bool Logged(qeTest::LogCapture& log, const std::string& text) { return log.Contains(text); }

    // A set starts clean, turns dirty when a value really changes or a name is removed, and
    // becomes clean again when it is hashed. The steps share one set, so each expectation depends
    // on the state the step before it left.
    TEST(RenderConstantSet, DirtyOnlyWhenValuesChange)
    {
        RenderConstantSet* set = NewRenderConstantSet();
        const uint64_t tint = qeHashString64("tint");
        const Vector4 red(1, 0, 0, 1);
        EXPECT_FALSE(IsRenderConstantSetDirty(set));
        SetRenderConstantValues(set, tint, &red, 1);
        EXPECT_TRUE(IsRenderConstantSetDirty(set));

        qeHashState32 state;
        qeHashInit32(&state, false);
        // Hashing also clears the dirty flag: the set was dirty just before this call and is
        // expected to be clean after it, with nothing else in between.
        HashRenderConstantSet(set, &state);
        const uint32_t hash = qeHashFinal32(&state);
        EXPECT_FALSE(IsRenderConstantSetDirty(set));
        // The batching hash is the names and values, in order.
        qeHashInit32(&state, false);
        // The expected hash is rebuilt by hand from raw bytes, the name hash first and the vector
        // after it. Swapping the two updates, or feeding in anything more, would give another
        // result.
        qeHashUpdateBuffer32(&state, &tint, sizeof(tint));
        qeHashUpdateBuffer32(&state, &red, sizeof(red));
        EXPECT_EQ(qeHashFinal32(&state), hash);

        SetRenderConstantValues(set, tint, &red, 1);
        EXPECT_FALSE(IsRenderConstantSetDirty(set)) << "the same values again";
        const Vector4 blue(0, 0, 1, 1);
        // A new value under a known name replaces the old one, so the set turns dirty while the
        // count stays at 1.
        SetRenderConstantValues(set, tint, &blue, 1);
        EXPECT_TRUE(IsRenderConstantSetDirty(set));
        EXPECT_EQ(1u, GetRenderConstantCount(set));

        // Many names: the value-hash table grows and keeps every entry.
        for (uint64_t i = 0; i < 40; ++i)
        {
            // The names run from 1000 to 1039, so none of them repeats and each call adds an
            // entry.
            Vector4 v((float) i, 0, 0, 0);
            SetRenderConstantValues(set, 1000 + i, &v, 1);
        }
        // The 40 new names and "tint" make 41.
        EXPECT_EQ(41u, GetRenderConstantCount(set));
        EXPECT_EQ(41u, set->m_ValueHashes.Size());

        // Remove: a name never set is refused and keeps the set clean.
        qeHashInit32(&state, false);
        // The loop left the set dirty, and hashing is the way to make it clean again. The hash
        // itself is thrown away; only the cleared flag matters for the refused removal below.
        HashRenderConstantSet(set, &state);
        qeHashFinal32(&state);
        EXPECT_FALSE(RemoveRenderConstant(set, qeHashString64("never")));
        EXPECT_FALSE(IsRenderConstantSetDirty(set));
        // Removing a name that is present counts as a change, so the set turns dirty. The name can
        // then no longer be found, and the count drops from 41 to 40.
        EXPECT_TRUE(RemoveRenderConstant(set, tint));
        EXPECT_TRUE(IsRenderConstantSetDirty(set));
        qeRender::HConstant c = 0;
        EXPECT_FALSE(FindRenderConstant(set, tint, &c));
        EXPECT_EQ(40u, GetRenderConstantCount(set));
        DeleteRenderConstantSet(set);
    }

    // Covers writes to one element and to a whole matrix, the refusals that leave values alone,
    // and then how the same constants pass through a copy and onto a draw object. By the end the
    // set holds three names: "color", "bones" and 77.
    TEST(RenderConstantSet, ElementsMatricesAndBounds)
    {
        RenderConstantSet* set = NewRenderConstantSet();
        const uint64_t color = qeHashString64("color");
        const Vector4 v(1, 2, 3, 4);
        SetRenderConstantValues(set, color, &v, 1);
        // Value index 0 and element index 2 pick the z of the first vector, so (1, 2, 3, 4)
        // becomes (1, 2, 0.5, 4). The other three elements are checked too, because a write of one
        // element has to keep its neighbours.
        SetRenderConstantElement(set, 0, color, 0, 2, PropertyVariant::FromNumber(0.5));
        qeRender::HConstant c = 0;
        ASSERT_TRUE(FindRenderConstant(set, color, &c));
        uint32_t count = 0;
        const Vector4* values = qeRender::GetConstantValues(c, &count);
        EXPECT_EQ(1.0f, values[0].x);
        EXPECT_EQ(2.0f, values[0].y);
        EXPECT_EQ(0.5f, values[0].z);
        EXPECT_EQ(4.0f, values[0].w);

        // A user matrix with one matrix: index 1 scales to 4, out of bounds.
        const uint64_t m = qeHashString64("bones");
        // Four vectors hold exactly one 4x4 matrix. Their zeros are the baseline for the
        // "unchanged" check further down.
        Vector4 zero[4];
        SetRenderConstantValues(set, m, zero, 4);
        ASSERT_TRUE(FindRenderConstant(set, m, &c));
        // The type decides how a value index is read. As a user matrix, the index counts whole
        // matrices of four vectors, so index 1 would begin at vector 1 * 4 = 4, while the valid
        // vectors are 0 to 3.
        qeRender::SetConstantType(c, qeRender::CONSTANT_TYPE_USER_MATRIX4);
        // The capture has to exist before the refused writes, since the test learns of a refusal
        // only from the log and the stored values.
        qeTest::LogCapture log;
        qeVMath::Matrix4 identity;
        SetRenderConstantElement(set, 0, m, 1, NO_ELEMENT_INDEX, PropertyVariant::FromMatrix4(identity));
        EXPECT_TRUE(Logged(log, "Tried to set index outside of bounds for property")) ;
        EXPECT_TRUE(Logged(log, "[4]: 4"));
        // The value index is valid here, but a single element is named, and a matrix constant is
        // written only as a whole.
        SetRenderConstantElement(set, 0, m, 0, 1, PropertyVariant::FromNumber(1.0));
        EXPECT_TRUE(Logged(log, "Setting a specific element in a matrix constant for the property"));
        values = qeRender::GetConstantValues(c, &count);
        EXPECT_EQ(0.0f, values[0].x) << "unchanged";
        // Without an element index the identity covers all four vectors, which puts a 1 in the x
        // of the first and the w of the last. The pointer fetched before this call is read again
        // afterwards, so the write has to happen in place.
        SetRenderConstantElement(set, 0, m, 0, NO_ELEMENT_INDEX, PropertyVariant::FromMatrix4(identity));
        EXPECT_EQ(1.0f, values[0].x);
        EXPECT_EQ(1.0f, values[3].w);

        // A constant without a material starts as one zero Vector4.
        SetRenderConstantElement(set, 0, 77, 0, NO_ELEMENT_INDEX, PropertyVariant::FromVector4(v));
        ASSERT_TRUE(FindRenderConstant(set, 77, &c));
        values = qeRender::GetConstantValues(c, &count);
        EXPECT_EQ(1u, count);
        EXPECT_EQ(3.0f, values[0].z);

        // Copy: nothing with a missing set; otherwise names, values and dirty.
        CopyRenderConstantSet(0, set);
        // Copying from a missing set must not empty the target: the set still has to supply three
        // constants to the copy made next.
        CopyRenderConstantSet(set, 0);
        RenderConstantSet* copy = NewRenderConstantSet();
        CopyRenderConstantSet(copy, set);
        EXPECT_TRUE(IsRenderConstantSetDirty(copy));
        EXPECT_EQ(GetRenderConstantCount(set), GetRenderConstantCount(copy));
        ASSERT_TRUE(FindRenderConstant(copy, color, &c));
        EXPECT_EQ(0.5f, qeRender::GetConstantValues(c, &count)[0].z);

        // Apply: the draw object points at the set's buffer, filled in order.
        qeRender::DrawObject o;
        // The draw object shares the copy's buffer instead of getting one of its own. The three
        // names expected in it are "color", "bones" and 77.
        ApplyRenderConstantSet(&o, copy);
        EXPECT_EQ(copy->m_ConstantBuffer, o.m_ConstantBuffer);
        EXPECT_EQ(3u, qeRender::GetNamedConstantCount(o.m_ConstantBuffer));
        Vector4* nv = 0;
        uint32_t ncount = 0;
        qeRender::ConstantType type;
        // The matrix constant has now gone through a copy and an apply. Its four vectors and its
        // type must both survive, since without the type the vectors would no longer be known as
        // one matrix.
        ASSERT_TRUE(qeRender::GetNamedConstant(o.m_ConstantBuffer, m, &nv, &ncount, &type));
        EXPECT_EQ(4u, ncount);
        EXPECT_EQ(qeRender::CONSTANT_TYPE_USER_MATRIX4, type);
        // Everything read through the draw object comes before this line, because its buffer
        // belongs to the copy.
        DeleteRenderConstantSet(copy);
        DeleteRenderConstantSet(set);
    }

    // Builds the ids for a property called "scale". The fourth name has two meanings: the w
    // element for a four-element vector, or the "scale.xy" alias, which addresses x and y
    // together, for a three-element one. Sets are allowed until a test raises the read-only flag.
    VectorPropertyNames ScaleNames(bool vector4)
    {
        VectorPropertyNames n;
        n.m_Whole = qeHashString64("scale");
        n.m_X = qeHashString64("scale.x");
        n.m_Y = qeHashString64("scale.y");
        n.m_Z = qeHashString64("scale.z");
        n.m_Fourth = qeHashString64(vector4 ? "scale.w" : "scale.xy");
        n.m_ReadOnly = 0;
        return n;
    }

    TEST(VectorProperty, Vector3WithXyAlias)
    {
        VectorPropertyNames names = ScaleNames(false);
        Vector3 v(1, 1, 3);
        // A number given to the alias goes to both x and y and leaves z alone: (1, 1, 3) becomes
        // (2, 2, 3).
        EXPECT_EQ(PROPERTY_RESULT_OK, SetVector3Property(qeHashString64("scale.xy"), PropertyVariant::FromNumber(2.0), &v, names));
        EXPECT_EQ(2.0f, v.x);
        EXPECT_EQ(2.0f, v.y);
        EXPECT_EQ(3.0f, v.z);
        // A Vector3 given to the alias supplies only x and y, and its z is dropped: (2, 2, 3) with
        // (5, 6, 7) becomes (5, 6, 3).
        EXPECT_EQ(PROPERTY_RESULT_OK, SetVector3Property(names.m_Fourth, PropertyVariant::FromVector3(Vector3(5, 6, 7)), &v, names));
        EXPECT_EQ(5.0f, v.x);
        EXPECT_EQ(6.0f, v.y);
        EXPECT_EQ(3.0f, v.z);
        // The three refusals cover the three kinds of name: the alias takes no Vector4, the whole
        // vector takes no number, and a single element takes no vector.
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, SetVector3Property(names.m_Fourth, PropertyVariant::FromVector4(Vector4()), &v, names));
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, SetVector3Property(names.m_Whole, PropertyVariant::FromNumber(1.0), &v, names));
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, SetVector3Property(names.m_Z, PropertyVariant::FromVector3(v), &v, names));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetVector3Property(names.m_Z, PropertyVariant::FromNumber(9.0), &v, names));
        EXPECT_EQ(9.0f, v.z);
        // With three elements the fourth name is "scale.xy", so "scale.w" matches none of the ids.
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, SetVector3Property(qeHashString64("scale.w"), PropertyVariant::FromNumber(1.0), &v, names));

        PropertyValue out;
        // Reading the alias gives the full vector, z included, here (5, 6, 9), along with the ids
        // of its elements.
        EXPECT_EQ(PROPERTY_RESULT_OK, GetVector3Property(out, names.m_Fourth, v, names));
        EXPECT_EQ(PROPERTY_TYPE_VECTOR3, out.m_Variant.m_Type);
        EXPECT_EQ(names.m_X, out.m_ElementIds[0]);
        EXPECT_EQ(names.m_Y, out.m_ElementIds[1]);
        EXPECT_EQ(9.0f, out.m_Variant.m_V4[2]);
        // A single element comes back as a plain number. The same output record is used again, so
        // its type has to be overwritten.
        EXPECT_EQ(PROPERTY_RESULT_OK, GetVector3Property(out, names.m_Y, v, names));
        EXPECT_EQ(PROPERTY_TYPE_NUMBER, out.m_Variant.m_Type);
        EXPECT_EQ(6.0, out.m_Variant.m_Number);
        EXPECT_EQ(nullptr, out.m_ValuePtr);

        // Read-only blocks sets, and x keeps its 5. Gets still work and pass the flag on to the
        // caller.
        names.m_ReadOnly = 1;
        EXPECT_EQ(PROPERTY_RESULT_UNSUPPORTED_OPERATION, SetVector3Property(names.m_X, PropertyVariant::FromNumber(0.0), &v, names));
        EXPECT_EQ(5.0f, v.x);
        EXPECT_EQ(PROPERTY_RESULT_OK, GetVector3Property(out, names.m_Whole, v, names));
        EXPECT_TRUE(out.m_ReadOnly);
    }

    TEST(VectorProperty, Vector4)
    {
        VectorPropertyNames names = ScaleNames(true);
        Vector4 v(1, 2, 3, 4);
        PropertyValue out;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetVector4Property(out, names.m_Whole, v, names));
        EXPECT_EQ(PROPERTY_TYPE_VECTOR4, out.m_Variant.m_Type);
        EXPECT_EQ(names.m_Fourth, out.m_ElementIds[3]);
        EXPECT_EQ(4.0f, out.m_Variant.m_V4[3]);
        EXPECT_EQ(PROPERTY_RESULT_OK, GetVector4Property(out, names.m_Fourth, v, names));
        EXPECT_EQ(4.0, out.m_Variant.m_Number);
        // With four elements the fourth name is an ordinary element, so a number changes w alone,
        // from 4 to 8.
        EXPECT_EQ(PROPERTY_RESULT_OK, SetVector4Property(names.m_Fourth, PropertyVariant::FromNumber(8.0), &v, names));
        EXPECT_EQ(8.0f, v.w);
        // The whole vector needs all four elements, so a Vector3 is refused and not padded.
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, SetVector4Property(names.m_Whole, PropertyVariant::FromVector3(Vector3()), &v, names));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetVector4Property(names.m_Whole, PropertyVariant::FromVector4(Vector4(5, 6, 7, 8)), &v, names));
        EXPECT_EQ(6.0f, v.y);
    }

    TEST(GameSystemLog, BufferFullTextsAndMessageErrors)
    {
        qeTest::LogCapture log;
        LogBufferFullError("Sprite", "sprite.max_count", 128);
        EXPECT_TRUE(Logged(log, "Sprite could not be created since the buffer is full (128). Increase the 'sprite.max_count' value in "
                                "[game.project](morvel://open?path=/game.project)"));
        // A fixed limit has no project setting behind it, so this text names none.
        LogBufferFullFixedError("Camera", 64);
        EXPECT_TRUE(Logged(log, "Camera could not be created since the buffer is full (64). This value cannot be changed"));

        // The 600 characters are more than the formatting buffer takes, which is reported with a
        // line of its own. The short message afterwards shows that formatting still works after
        // such a failure.
        std::string long_text(600, 'x');
        LogMessageError(0, "%s", long_text.c_str());
        EXPECT_TRUE(Logged(log, "Buffer underflow when formatting message-error (LogMessageError)"));
        LogMessageError(0, "plain %d", 7);
        EXPECT_TRUE(Logged(log, "plain 7"));
    }

    // The kind follows from the extension: 1 for a material, 2 for a render target, 3 for a
    // compute program and 0 for the other paths. The dot in "/a.dir/noext" belongs to a folder and
    // must not be taken for an extension, and an empty path is accepted as well.
    TEST(GameSystemPaths, MaterialPathKind)
    {
        struct Case { const char* m_Path; uint32_t m_Kind; };
        const Case cases[] = {
            { "/a/b.materialc", 1 }, { "/a/b.render_targetc", 2 }, { "/c.computec", 3 },
            { "/a/b.texturec", 0 }, { "/a.dir/noext", 0 }, { "", 0 },
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.m_Kind, GetMaterialPathKind(c.m_Path)) << c.m_Path;
        }
    }

    // A resource type whose objects are heap bytes; counts live objects.
    int g_LiveResources = 0;
    qeResource::Result CreateBytes(const qeResource::CreateParams* params)
    {
        // The file's content is ignored. Each resource gets an allocation of its own, so the
        // addresses differ and the slot checks can tell the resources apart by pointer.
        params->m_Resource->SetResource(new char(1));
        ++g_LiveResources;
        return qeResource::RESULT_OK;
    }
    qeResource::Result DestroyBytes(const qeResource::DestroyParams* params)
    {
        // The resource is stored as a void pointer and has to be cast back to the type it was
        // allocated with before it is deleted.
        delete (char*) params->m_Resource->m_Resource;
        --g_LiveResources;
        return qeResource::RESULT_OK;
    }

    // Follows the references through one slot. The slot owns one reference to whatever it points
    // at: a successful change moves that ownership to the new resource, and a refused one leaves
    // both pointer and reference as they were.
    TEST(ResourceSlotProperty, KeepsOneReferenceAndTheOldResourceOnFailure)
    {
        qeTest::TempDir dir("qe_slot");
        qeTest::WriteFile(dir / "a.texturec", "a");
        qeTest::WriteFile(dir / "b.texturec", "b");
        qeTest::WriteFile(dir / "m.materialc", "m");
        qeResource::NewFactoryParams params;
        qeResource::SetDefaultFactoryParams(&params);
        qeResource::HFactory factory = qeResource::NewFactory(&params, ("file:" + dir.m_Path).c_str());
        ASSERT_NE(nullptr, factory);
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(factory, "texturec", 0, 0, CreateBytes, 0, DestroyBytes, 0));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(factory, "materialc", 0, 0, CreateBytes, 0, DestroyBytes, 0));
        void* a = 0;
        void* b = 0;
        void* m = 0;
        // Each Get gives the test a reference that it holds to the end, so a and b stay alive
        // after the slot has moved on from them.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(factory, "/a.texturec", &a));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(factory, "/b.texturec", &b));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(factory, "/m.materialc", &m));

        void* slot = a;
        qeResource::IncRef(factory, a);   // the slot's own reference
        // The cases run in order on the same slot. The refusals and the unchanged value come first
        // and expect a, and only the last case moves the slot to b.
        struct Case { const char* m_What; PropertyVariant m_Variant; PropertyResult m_Result; void* m_Slot; };
        const Case cases[] = {
            { "not a hash",         PropertyVariant::FromNumber(1.0),                         PROPERTY_RESULT_TYPE_MISMATCH,     a },
            { "unknown path",       PropertyVariant::FromHash(qeHashString64("/x.texturec")), PROPERTY_RESULT_RESOURCE_NOT_FOUND, a },
            { "another type",       PropertyVariant::FromHash(qeHashString64("/m.materialc")), PROPERTY_RESULT_UNSUPPORTED_VALUE, a },
            { "the same resource",  PropertyVariant::FromHash(qeHashString64("/a.texturec")), PROPERTY_RESULT_OK,                a },
            { "a new resource",     PropertyVariant::FromHash(qeHashString64("/b.texturec")), PROPERTY_RESULT_OK,                b },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_What);
            // Only textures are allowed here. The loaded material is therefore an unsupported
            // value, while a path the factory does not know is reported as not found.
            EXPECT_EQ(c.m_Result, SetResourceFromProperty(factory, c.m_Variant, EXT_HASH_TEXTUREC, &slot));
            EXPECT_EQ(c.m_Slot, slot);
        }
        // Of two allowed types the material matches.
        const uint64_t both[] = { EXT_HASH_TEXTUREC, EXT_HASH_MATERIALC };
        EXPECT_EQ(PROPERTY_RESULT_OK, SetResourceFromPropertyOfTypes(factory, PropertyVariant::FromHash(qeHashString64("/m.materialc")), both, 2, &slot));
        EXPECT_EQ(m, slot);

        PropertyValue value;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetResourcePathProperty(factory, slot, value));
        EXPECT_EQ(PROPERTY_TYPE_HASH, value.m_Variant.m_Type);
        EXPECT_EQ(qeHashString64("/m.materialc"), value.m_Variant.m_Hash);
        // The address of a local variable is no resource of this factory, so no path can be found
        // for it.
        char foreign = 0;
        EXPECT_EQ(PROPERTY_RESULT_RESOURCE_NOT_FOUND, GetResourcePathProperty(factory, &foreign, value));

        // Releasing what the test holds and the slot's reference frees all:
        // no reference was lost or leaked on the way.
        qeResource::Release(factory, slot);
        qeResource::Release(factory, a);
        qeResource::Release(factory, b);
        qeResource::Release(factory, m);
        // Checked before the factory is deleted, so that the count reflects the releases alone and
        // not any cleanup by the factory.
        EXPECT_EQ(0, g_LiveResources);
        qeResource::DeleteFactory(factory);
    }
}
