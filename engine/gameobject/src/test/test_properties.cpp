// Instance properties: the transform properties and their typed forms,
// property options, and component properties forwarded to the type.
#include "test_gameobject.h"

#include <map>

#include <qesdk/gameobject/gameobject_properties.h>

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;
    using qeVMath::Quat;
    using qeVMath::Vector3;

    // A typedef is enough here because TEST_F needs only a name for the suite: the tests are
    // listed as InstanceProperties and still run on the GameObjectTest fixture unchanged. They
    // pass 0 as the component id, which addresses the instance's own transform; the
    // ComponentProperties tests further down pass a component's id and so take the route through
    // the type's callbacks.
    typedef GameObjectTest InstanceProperties;

    // A property id is the hash of the whole dotted name, so "scale.xy" is an id of its own and
    // not "scale" with a selector added.
    uint64_t H(const char* name)
    {
        return qeHashString64(name);
    }

    // The record has to go through InitPropertyOptions before use: the count it sets to 0 is what
    // the add and get functions go by.
    PropertyOptions NoOptions()
    {
        PropertyOptions options;
        InitPropertyOptions(&options);
        return options;
    }

    // Compares with an absolute tolerance for each component. EXPECT_NEAR does not end the test,
    // so one failure can report several wrong components at once. The default suits values that
    // are stored and read back; angles computed from a quaternion need a wider eps.
    void ExpectVector(const Vector3& expected, const Vector3& actual, float eps = 1e-5f)
    {
        EXPECT_NEAR(expected.x, actual.x, eps);
        EXPECT_NEAR(expected.y, actual.y, eps);
        EXPECT_NEAR(expected.z, actual.z, eps);
    }

    // Compares component by component, so q and -q count as different although they describe the
    // same rotation. Expected values must have the sign that the code under test produces.
    void ExpectQuat(const Quat& expected, const Quat& actual, float eps = 1e-5f)
    {
        EXPECT_NEAR(expected.x, actual.x, eps);
        EXPECT_NEAR(expected.y, actual.y, eps);
        EXPECT_NEAR(expected.z, actual.z, eps);
        EXPECT_NEAR(expected.w, actual.w, eps);
    }

    // Each write builds on the scale left by the one before, so a write that touches a component
    // it does not name shows up in the next check.
    TEST_F(InstanceProperties, ScaleThenScaleXY)
    {
        HCollection collection = MakeCollection("main");
        HInstance instance = CreateInstance(collection, 0);
        // Brings the dirty flag down first. Without this the check after the first write could
        // pass on a flag left over from creating the instance.
        UpdateCollectionTransforms(collection);
        // A single number is spread over the three components, so 2.0 gives (2, 2, 2). "position"
        // refuses a number, as WrongTypesAreRefused checks.
        EXPECT_EQ(PROPERTY_RESULT_OK, SetProperty(instance, 0, H("scale"), NoOptions(), PropertyVariant::FromNumber(2.0)));
        EXPECT_TRUE(GetCollectionByHandle(collection)->m_DirtyTransforms);
        ExpectVector(Vector3(2.0f, 2.0f, 2.0f), GetInstanceScale(instance));
        // Here the number fills x and y only; z keeps the 2 of the previous write, giving (3, 3,
        // 2).
        EXPECT_EQ(PROPERTY_RESULT_OK, SetProperty(instance, 0, H("scale.xy"), NoOptions(), PropertyVariant::FromNumber(3.0)));
        ExpectVector(Vector3(3.0f, 3.0f, 2.0f), GetInstanceScale(instance));
        // The vector's third component is ignored: z stays 2 and does not become 6.
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyVector3(instance, 0, H("scale.xy"), Vector3(4.0f, 5.0f, 6.0f)));
        ExpectVector(Vector3(4.0f, 5.0f, 2.0f), GetInstanceScale(instance));
        // Sets z to 9 first, so that (7, 8, 1.5) afterwards shows both that "scale.z" took effect
        // and that it left x and y alone.
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyVector3(instance, 0, H("scale"), Vector3(7.0f, 8.0f, 9.0f)));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyNumber(instance, 0, H("scale.z"), 1.5f));
        ExpectVector(Vector3(7.0f, 8.0f, 1.5f), GetInstanceScale(instance));
    }

    // Reading: the variant's type, value, element ids and live storage.
    TEST_F(InstanceProperties, ReadingTransformProperties)
    {
        HCollection collection = MakeCollection("main");
        HInstance instance = CreateInstance(collection, 0);
        // The components differ from one another, so a read from the wrong offset gives a wrong
        // value.
        SetInstancePosition(instance, Vector3(1.0f, 2.0f, 3.0f));
        // Not a unit quaternion: 0.01 + 0.04 + 0.09 + 0.81 = 0.95. The table expects these same
        // four numbers back, so neither setting nor reading may normalise.
        SetInstanceRotation(instance, Quat(0.1f, 0.2f, 0.3f, 0.9f));
        SetInstanceScale3(instance, Vector3(2.0f, 3.0f, 4.0f));
        // The record is fetched for the addresses of its members, which the table compares with
        // the pointer that each read reports.
        Instance* record = GetInstanceFromHandle(instance, 0);

        struct Case
        {
            const char*  m_Name;
            PropertyType m_Type;
            float        m_Values[4];
            // Names of the element ids expected in the value; a null pointer stands for an
            // expected id of 0.
            const char*  m_Elements[4];
            // Where in the instance's record the value must point: for a vector or quaternion its
            // x, for a single element that element itself.
            const float* m_Storage;
        };
        // Members left out of a row are zero, so {2} is 2 followed by three zeros. "scale.xy"
        // reads as a vector3 whose z is 1, not the instance's 4, and names two elements only. The
        // numbers in the "euler" rows are placeholders, as the loop skips them.
        const Case cases[] = {
            {"position", PROPERTY_TYPE_VECTOR3, {1, 2, 3, 0}, {"position.x", "position.y", "position.z", 0}, &record->m_Transform.m_Translation.x},
            {"position.y", PROPERTY_TYPE_NUMBER, {2}, {0, 0, 0, 0}, &record->m_Transform.m_Translation.y},
            {"rotation", PROPERTY_TYPE_QUAT, {0.1f, 0.2f, 0.3f, 0.9f}, {"rotation.x", "rotation.y", "rotation.z", "rotation.w"}, &record->m_Transform.m_Rotation.x},
            {"rotation.w", PROPERTY_TYPE_NUMBER, {0.9f}, {0, 0, 0, 0}, &record->m_Transform.m_Rotation.w},
            {"scale", PROPERTY_TYPE_VECTOR3, {2, 3, 4, 0}, {"scale.x", "scale.y", "scale.z", 0}, &record->m_Transform.m_Scale.x},
            {"scale.xy", PROPERTY_TYPE_VECTOR3, {2, 3, 1, 0}, {"scale.x", "scale.y", 0, 0}, &record->m_Transform.m_Scale.x},
            {"scale.z", PROPERTY_TYPE_NUMBER, {4}, {0, 0, 0, 0}, &record->m_Transform.m_Scale.z},
            {"euler", PROPERTY_TYPE_VECTOR3, {0, 0, 0, 0}, {"euler.x", "euler.y", "euler.z", 0}, &record->m_EulerRotation.x},
            {"euler.z", PROPERTY_TYPE_NUMBER, {0}, {0, 0, 0, 0}, &record->m_EulerRotation.z},
        };
        for (const Case& c : cases)
        {
            // Adds the property's name to failures inside the loop, which would otherwise show
            // only the shared source position.
            SCOPED_TRACE(c.m_Name);
            PropertyValue value;
            // Fatal on failure, because the checks below would otherwise look at a value that was
            // never filled in.
            ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(instance, 0, H(c.m_Name), NoOptions(), value));
            EXPECT_EQ(c.m_Type, value.m_Variant.m_Type);
            // Compares addresses, not contents: a pointer to a copy with equal numbers would fail
            // here.
            EXPECT_EQ(c.m_Storage, value.m_ValuePtr);
            EXPECT_FALSE(value.m_ReadOnly);
            // Goes through the four slots whatever the type, so unused ones must be 0: one for
            // "position", none for "rotation", all four for a plain number.
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(c.m_Elements[i] ? H(c.m_Elements[i]) : 0u, value.m_ElementIds[i]) << i;
            // Five characters are compared, which matches both "euler" and "euler.z". Types,
            // storage and element ids have been checked for them by this point.
            if (strncmp(c.m_Name, "euler", 5) == 0)
                continue;   // the angles of the rotation: EulerAndRotationAgree
            if (c.m_Type == PROPERTY_TYPE_NUMBER)
            {
                // An exact comparison works because the variant's double is the stored float
                // widened. The expected side is 0.9f as a double, which is not the same number as
                // 0.9.
                EXPECT_EQ((double)c.m_Values[0], value.m_Variant.m_Number);
            }
            else
            {
                // For a vector3 the fourth float is not compared, so the 0 in that column of the
                // table makes no promise about it.
                int count = c.m_Type == PROPERTY_TYPE_QUAT ? 4 : 3;
                for (int i = 0; i < count; ++i)
                    EXPECT_FLOAT_EQ(c.m_Values[i], value.m_Variant.m_V4[i]) << i;
            }
        }

        // An unknown name and an element that its property lacks give the same answer: "position"
        // has x, y and z, but no w.
        PropertyValue value;
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, GetProperty(instance, 0, H("size"), NoOptions(), value));
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, GetProperty(instance, 0, H("position.w"), NoOptions(), value));
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, SetProperty(instance, 0, H("size"), NoOptions(), PropertyVariant::FromNumber(1.0)));
    }

    // A value of the wrong type is refused and changes nothing.
    TEST_F(InstanceProperties, WrongTypesAreRefused)
    {
        HCollection collection = MakeCollection("main");
        HInstance instance = CreateInstance(collection, 0);
        SetInstancePosition(instance, Vector3(1.0f, 2.0f, 3.0f));
        // Clears the dirty flag raised by setting the position, so that the check after the loop
        // can tell whether a refused write raised it again.
        UpdateCollectionTransforms(collection);
        struct Case
        {
            const char*     m_Name;
            PropertyVariant m_Value;
        };
        // No conversion is attempted, even between close types: a vector4 is refused for a
        // quaternion though both hold four floats, true is no number, and the text "2" is not
        // parsed. A number for "scale" is missing from the list because it is accepted.
        const Case cases[] = {
            {"position", PropertyVariant::FromNumber(1.0)},
            {"position.x", PropertyVariant::FromVector3(Vector3(9.0f, 9.0f, 9.0f))},
            {"rotation", PropertyVariant::FromVector4(qeVMath::Vector4(0.0f, 0.0f, 0.0f, 1.0f))},
            {"rotation.z", PropertyVariant::FromBoolean(true)},
            {"euler", PropertyVariant::FromQuat(Quat())},
            {"euler.y", PropertyVariant::FromHash(7)},
            {"scale", PropertyVariant::FromQuat(Quat())},
            {"scale.xy", PropertyVariant::FromText("2")},
            {"scale.x", PropertyVariant::FromVector3(Vector3(2.0f, 2.0f, 2.0f))},
        };
        // One instance receives all the refused writes, so the state checks below cover them
        // together.
        for (const Case& c : cases)
            EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, SetProperty(instance, 0, H(c.m_Name), NoOptions(), c.m_Value)) << c.m_Name;
        ExpectVector(Vector3(1.0f, 2.0f, 3.0f), GetInstancePosition(instance));
        // Quat() is the identity, which the instance still has from its creation. Setting the
        // position did not touch it, and none of the refused rotation or angle writes may.
        ExpectQuat(Quat(), GetInstanceRotation(instance));
        ExpectVector(Vector3(1.0f, 1.0f, 1.0f), GetInstanceScale(instance));
        EXPECT_FALSE(GetCollectionByHandle(collection)->m_DirtyTransforms);

        // Typed reads check the type read.
        Vector3 v;
        // Starts at a value the instance does not hold, so the check below shows that a
        // mismatching read leaves its output alone.
        float number = -1.0f;
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, GetPropertyVector3(instance, 0, H("position.x"), &v));
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, GetPropertyNumber(instance, 0, H("position"), &number));
        EXPECT_EQ(-1.0f, number);
        Quat q;
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, GetPropertyQuat(instance, 0, H("euler"), &q));
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyNumber(instance, 0, H("position.z"), &number));
        EXPECT_EQ(3.0f, number);
    }

    // An instance keeps its rotation both as a quaternion and as angles in m_EulerRotation. The
    // test writes one form and reads the other, in both directions, to see that neither is served
    // stale.
    TEST_F(InstanceProperties, EulerAndRotationAgree)
    {
        HCollection collection = MakeCollection("main");
        HInstance instance = CreateInstance(collection, 0);

        // A rotation set, then "euler" read: the angles of the new rotation.
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyQuat(instance, 0, H("rotation"), Quat(0.0f, 0.0f, 0.7071068f, 0.7071068f)));
        Vector3 euler;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyVector3(instance, 0, H("euler"), &euler));
        // For a turn about z, the quaternion's z and w are the sine and cosine of half the angle.
        // 0.7071068 is both for 45 degrees, hence 90. The tolerance is wider because degrees
        // computed from seven digits carry a larger absolute error.
        ExpectVector(Vector3(0.0f, 0.0f, 90.0f), euler, 1e-3f);

        // "euler.z" set, then "rotation" read: the rotation of those angles.
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyNumber(instance, 0, H("euler.z"), 180.0f));
        Quat rotation;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyQuat(instance, 0, H("rotation"), &rotation));
        // Only z was written. The x and y angles are still the 0 obtained from the rotation
        // before, so the expected rotation is that of (0, 0, 180).
        ExpectQuat(qeVMath::MakeQuatFromEulerDegrees(0.0f, 0.0f, 180.0f), rotation);
        // The instance's own getter must agree with the property read, so the new rotation may not
        // exist in the property's answer alone.
        ExpectQuat(rotation, GetInstanceRotation(instance));

        // A whole "euler" written applies at once, even when the angles did not change.
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyQuat(instance, 0, H("rotation"), Quat()));
        // The angles last written were already (0, 0, 180), while the rotation has since been
        // reset to the identity. Skipping the write because the angles look equal would leave the
        // identity in place.
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyVector3(instance, 0, H("euler"), Vector3(0.0f, 0.0f, 180.0f)));
        // Uses the instance's getter with no property read in between, so the write itself has to
        // bring the rotation up to date.
        ExpectQuat(qeVMath::MakeQuatFromEulerDegrees(0.0f, 0.0f, 180.0f), GetInstanceRotation(instance));

        // Elements of the rotation are written as given, without normalising.
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyNumber(instance, 0, H("rotation.w"), 2.0f));
        // The rotation was about (0, 0, 1, 0), so it is now about (0, 0, 1, 2). Normalised, w
        // would come out near 0.894 and not 2.
        EXPECT_FLOAT_EQ(2.0f, GetInstanceRotation(instance).w);
    }

    // Works on ids alone: telling whether an id belongs to the transform needs no instance and no
    // collection.
    TEST_F(InstanceProperties, TransformPropertyIds)
    {
        const char* const names[] = {"position", "position.x", "position.y", "position.z", "rotation", "rotation.x",
                                     "rotation.y", "rotation.z", "rotation.w", "euler", "euler.x", "euler.y",
                                     "euler.z", "scale", "scale.xy", "scale.x", "scale.y", "scale.z"};
        for (const char* name : names)
            EXPECT_TRUE(IsTransformProperty(H(name))) << name;
        // Near misses built from parts that are valid elsewhere: w exists for "rotation" only, and
        // the pair xy for "scale" only.
        for (const char* name : {"size", "scale.w", "euler.w", "position.xy", ""})
            EXPECT_FALSE(IsTransformProperty(H(name))) << name;
    }

    // An entry carries a value and a flag that tells index from key. The test fills the four slots
    // with both kinds, then reads each kind through the right and the wrong getter.
    TEST_F(InstanceProperties, Options)
    {
        PropertyOptions options;
        InitPropertyOptions(&options);
        EXPECT_EQ(0u, GetPropertyOptionsCount(&options));
        EXPECT_EQ(0u, GetPropertyOptionsCount(0));
        // A negative index, to check that the sign survives being stored and read back.
        EXPECT_TRUE(AddPropertyOptionsIndex(&options, -3));
        EXPECT_TRUE(AddPropertyOptionsKey(&options, H("key")));
        EXPECT_TRUE(AddPropertyOptionsIndex(&options, 7));
        // An entry put together by hand, value and flag, has to be readable later just like one
        // made by AddPropertyOptionsKey.
        PropertyOption ready = {H("other"), PROPERTY_OPTION_FLAG_KEY};
        EXPECT_TRUE(AddPropertyOption(&options, ready));
        EXPECT_FALSE(AddPropertyOptionsIndex(&options, 1));   // a fifth
        EXPECT_FALSE(AddPropertyOptionsKey(&options, 1));
        EXPECT_FALSE(AddPropertyOption(&options, ready));
        // The three refused additions must not have moved the count.
        EXPECT_EQ(4u, GetPropertyOptionsCount(&options));

        int32_t index = 0;
        uint64_t key = 0;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyOptionsIndex(&options, 0, &index));
        EXPECT_EQ(-3, index);
        // The slot exists but holds an index, so the answer is a type mismatch and not an invalid
        // index.
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, GetPropertyOptionsKey(&options, 0, &key));
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyOptionsKey(&options, 1, &key));
        EXPECT_EQ(H("key"), key);
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, GetPropertyOptionsIndex(&options, 1, &index));
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyOptionsKey(&options, 3, &key));
        EXPECT_EQ(H("other"), key);
        // The count is 4, so slot 4 is the first one past the end.
        EXPECT_EQ(PROPERTY_RESULT_INVALID_INDEX, GetPropertyOptionsIndex(&options, 4, &index));
        EXPECT_EQ(PROPERTY_RESULT_INVALID_INDEX, GetPropertyOptionsKey(0, 0, &key));

        // A key turned into an index.
        EXPECT_TRUE(SetPropertyOptionsIndex(&options, 1, 12));
        // Slot 1 held a key until now. The set call must change the flag along with the value;
        // otherwise this read would still be a mismatch, as it was above.
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyOptionsIndex(&options, 1, &index));
        EXPECT_EQ(12, index);
        // Setting replaces an entry that exists and never appends one, so the slot just past the
        // end is refused.
        EXPECT_FALSE(SetPropertyOptionsIndex(&options, 4, 0));

        // With a single entry used, slot 1 lies within the four slots but past the count. Both the
        // read and the replacement must go by the count.
        PropertyOptions short_options;
        InitPropertyOptions(&short_options);
        AddPropertyOptionsKey(&short_options, 5);
        EXPECT_EQ(PROPERTY_RESULT_INVALID_INDEX, GetPropertyOptionsKey(&short_options, 1, &key));
        EXPECT_FALSE(SetPropertyOptionsIndex(&short_options, 1, 0));
        // A count past the four slots (the record is public) is not trusted.
        short_options.m_OptionsCount = 200;
        // 4 is below the claimed count of 200, so only a comparison with the real number of slots
        // can refuse it.
        EXPECT_EQ(PROPERTY_RESULT_INVALID_INDEX, GetPropertyOptionsKey(&short_options, 4, &key));
        EXPECT_FALSE(AddPropertyOptionsKey(&short_options, 1));
    }

    // ------------------------------------------------------------------ component properties

    // A component type that keeps property values per (instance, id) and
    // remembers the parameters of the last call.
    struct PropertyStore
    {
        // The instance is part of the key, so the same property id on two instances names two
        // values.
        std::map<std::pair<HInstance, uint64_t>, PropertyVariant> m_Values;
        GetPropertyParams m_LastGet;
        SetPropertyParams m_LastSet;
        // Copied by value, because the parameters hold only a pointer to the options, which may
        // belong to a record that lives no longer than the call.
        PropertyOptions   m_LastOptions;
        // Counts reads and writes together, whether they succeed or fail.
        int               m_Calls = 0;
        PropertyResult    m_Result = PROPERTY_RESULT_OK;   // answered when not OK
    };

    // The callbacks are plain functions without an object of their own, so they meet the tests in
    // this one static store. It survives from test to test; the fixture's SetUp resets it.
    PropertyStore& Store()
    {
        static PropertyStore store;
        return store;
    }

    // Records the call before deciding on an answer, so a failing read can be inspected as well.
    PropertyResult StoreGet(const GetPropertyParams* params, PropertyValue* out_value)
    {
        PropertyStore& store = Store();
        ++store.m_Calls;
        store.m_LastGet = *params;
        store.m_LastOptions = *params->m_Options;
        // Something to see whether a failed read leaks into the caller's value.
        out_value->m_Variant = PropertyVariant::FromNumber(666.0);
        // The forced result comes after the 666 has been written, so a failing read does leave
        // something in the output it was handed.
        if (store.m_Result != PROPERTY_RESULT_OK)
            return store.m_Result;
        // Uses find and not operator[], which would insert an empty variant and make a missing
        // property look present on the next read.
        auto it = store.m_Values.find({params->m_Instance, params->m_PropertyId});
        if (it == store.m_Values.end())
            return PROPERTY_RESULT_NOT_FOUND;
        out_value->m_Variant = it->second;
        // Lets a test see that the flag reaches the caller. It is only reported: StoreSet accepts
        // writes to the same property.
        out_value->m_ReadOnly = true;
        return PROPERTY_RESULT_OK;
    }

    // Keeps a value of whatever type arrives. The mismatches seen in TypedForms therefore come
    // from the typed readers and not from this store.
    PropertyResult StoreSet(const SetPropertyParams* params)
    {
        PropertyStore& store = Store();
        ++store.m_Calls;
        store.m_LastSet = *params;
        store.m_LastOptions = *params->m_Options;
        // A forced failure returns before the map is touched, so the earlier value stays.
        if (store.m_Result != PROPERTY_RESULT_OK)
            return store.m_Result;
        store.m_Values[{params->m_Instance, params->m_PropertyId}] = params->m_Value;
        return PROPERTY_RESULT_OK;
    }

    // Spawns one instance with three components: "plain", "nodata" and "sprite". Only the type of
    // "sprite" has property callbacks, so the others show what happens without them.
    class ComponentProperties : public GameObjectTest
    {
    protected:
        HCollection      m_Collection = 0;
        HInstance        m_Instance = 0;
        PrototypeBuilder m_Prototype;
        // The type's index, kept so that a test can look up the world and context that the
        // callbacks should receive.
        uint32_t         m_PropsType = 0;

        void SetUp() override
        {
            // Must come first: the register used below belongs to the base fixture.
            GameObjectTest::SetUp();
            // Drops values, counters and any forced result that an earlier test left in the static
            // store.
            Store() = PropertyStore();
            uint32_t plain = AddType(&Type("plain"), "plainc");
            // With false the type keeps no user data per instance, so its component takes no word
            // in the instance's user data.
            uint32_t nodata = AddType(&Type("nodata"), "nodatac", false);
            m_PropsType = AddType(&Type("props"), "propsc");
            ComponentType* type = GetComponentTypeAt(m_Register, m_PropsType);
            type->SetGetPropertyFunction(StoreGet);
            type->SetSetPropertyFunction(StoreSet);
            // The props component comes after one with user data and one without.
            m_Prototype.Add(m_Register, plain, "plain").Add(m_Register, nodata, "nodata").Add(m_Register, m_PropsType, "sprite");
            m_Collection = MakeCollection("main");
            m_Instance = Spawn(m_Collection, m_Prototype.Get());
            // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
            // null instance.
            ASSERT_NE(0u, m_Instance);
        }
    };

    TEST_F(ComponentProperties, CallsReachTheComponentsType)
    {
        PropertyOptions options = NoOptions();
        // One index and one key, so the checks below can tell that both the number and the order
        // of the options arrive.
        AddPropertyOptionsIndex(&options, 2);
        AddPropertyOptionsKey(&options, H("tint"));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetProperty(m_Instance, H("sprite"), H("frame"), options, PropertyVariant::FromNumber(4.0)));
        // A reference into the store, not a copy. Reads do not change it, so it can still be
        // compared with the parameters of the GetProperty call below.
        const SetPropertyParams& set = Store().m_LastSet;
        Instance* record = GetInstanceFromHandle(m_Instance, 0);
        EXPECT_EQ(m_Instance, set.m_Instance);
        EXPECT_EQ(H("frame"), set.m_PropertyId);
        EXPECT_EQ(&GetUserData(record)[1], set.m_UserData);   // word 1: "nodata" keeps none
        EXPECT_EQ(0x31u, *set.m_UserData);                    // what create stored for component 2
        // The world and context expected are those of this collection for this type; passing those
        // of another component's type would fail.
        EXPECT_EQ(GetCollectionWorld(m_Collection, m_PropsType), set.m_World);
        EXPECT_EQ(GetComponentTypeContext(m_Collection, m_PropsType), set.m_Context);
        EXPECT_EQ(PROPERTY_TYPE_NUMBER, set.m_Value.m_Type);
        EXPECT_EQ(2u, Store().m_LastOptions.m_OptionsCount);
        EXPECT_EQ(H("tint"), Store().m_LastOptions.m_Options[1].m_Value);

        PropertyValue value;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetProperty(m_Instance, H("sprite"), H("frame"), options, value));
        EXPECT_EQ(4.0, value.m_Variant.m_Number);
        EXPECT_TRUE(value.m_ReadOnly);
        EXPECT_EQ(m_Instance, Store().m_LastGet.m_Instance);
        EXPECT_EQ(set.m_UserData, Store().m_LastGet.m_UserData);
        // StoreGet overwrote m_LastOptions, so this count belongs to the read and not to the
        // earlier write.
        EXPECT_EQ(2u, Store().m_LastOptions.m_OptionsCount);

        // The callback's failure is the answer, and the caller's value is left alone.
        Store().m_Result = PROPERTY_RESULT_UNSUPPORTED_VALUE;
        // Starts as a hash, while StoreGet writes the number 666 before it fails. If the type is
        // still hash, the callback's half-finished output was not passed on.
        PropertyValue untouched;
        untouched.m_Variant = PropertyVariant::FromHash(5);
        EXPECT_EQ(PROPERTY_RESULT_UNSUPPORTED_VALUE, GetProperty(m_Instance, H("sprite"), H("frame"), options, untouched));
        EXPECT_EQ(PROPERTY_TYPE_HASH, untouched.m_Variant.m_Type);
        EXPECT_EQ(PROPERTY_RESULT_UNSUPPORTED_VALUE,
                  SetProperty(m_Instance, H("sprite"), H("frame"), options, PropertyVariant::FromNumber(1.0)));
    }

    // Three failures are kept apart: no such component, a component whose type cannot answer, and
    // a handle that is no longer valid.
    TEST_F(ComponentProperties, MissingComponentsAndCallbacks)
    {
        PropertyValue value;
        // The component is looked up before the property, so the property's name plays no part in
        // this answer.
        EXPECT_EQ(PROPERTY_RESULT_COMP_NOT_FOUND, GetProperty(m_Instance, H("nothing"), H("frame"), NoOptions(), value));
        EXPECT_EQ(PROPERTY_RESULT_COMP_NOT_FOUND,
                  SetProperty(m_Instance, H("nothing"), H("frame"), NoOptions(), PropertyVariant::FromNumber(1.0)));
        // A type without property callbacks.
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, GetProperty(m_Instance, H("plain"), H("frame"), NoOptions(), value));
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND,
                  SetProperty(m_Instance, H("nodata"), H("frame"), NoOptions(), PropertyVariant::FromNumber(1.0)));
        // An instance without components.
        HInstance bare = CreateInstance(m_Collection, 0);
        EXPECT_EQ(PROPERTY_RESULT_COMP_NOT_FOUND, GetProperty(bare, H("sprite"), H("frame"), NoOptions(), value));
        // None of the calls so far found a component with callbacks, so the store must not have
        // been reached.
        EXPECT_EQ(0, Store().m_Calls);

        // Stale handles, whatever the component.
        DeleteNow(bare);
        float number = 0.0f;
        // 0 takes the transform's route and "sprite" the component's. Both must check the handle
        // first: with "sprite" this instance answered that the component was missing while it was
        // alive.
        for (uint64_t component : {(uint64_t)0, H("sprite")})
        {
            EXPECT_EQ(PROPERTY_RESULT_INVALID_INSTANCE, GetProperty(bare, component, H("position"), NoOptions(), value));
            EXPECT_EQ(PROPERTY_RESULT_INVALID_INSTANCE,
                      SetProperty(bare, component, H("position"), NoOptions(), PropertyVariant::FromNumber(1.0)));
            EXPECT_EQ(PROPERTY_RESULT_INVALID_INSTANCE, GetPropertyNumber(bare, component, H("position.x"), &number));
            // A null handle gets the same answer as a stale one.
            EXPECT_EQ(PROPERTY_RESULT_INVALID_INSTANCE, SetPropertyNumber(0, component, H("position.x"), 1.0f));
        }
    }

    // Every typed form writes and reads its own type through a component, and
    // a read of another type is a mismatch.
    TEST_F(ComponentProperties, TypedForms)
    {
        const uint64_t c = H("sprite");
        qeMessage::URL url;
        // Zeroed first so that padding and members not set below have known bytes; the comparison
        // further down covers the whole struct.
        memset(&url, 0, sizeof(url));
        url.m_Socket = 3;
        url.m_Path = 4;
        url.m_Fragment = 5;
        qeVMath::Matrix4 matrix = qeVMath::MakeTranslation(Vector3(1.0f, 2.0f, 3.0f));
        // A literal, so the pointer stays valid while the store holds it.
        const char* text = "hello";

        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyNumber(m_Instance, c, H("number"), 1.5f));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyHash(m_Instance, c, H("hash"), 77));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyURL(m_Instance, c, H("url"), url));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyVector3(m_Instance, c, H("v3"), Vector3(1.0f, 2.0f, 3.0f)));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyVector4(m_Instance, c, H("v4"), qeVMath::Vector4(1.0f, 2.0f, 3.0f, 4.0f)));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyQuat(m_Instance, c, H("quat"), Quat(0.0f, 1.0f, 0.0f, 0.0f)));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyBool(m_Instance, c, H("bool"), true));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyMatrix4(m_Instance, c, H("matrix"), matrix));
        EXPECT_EQ(PROPERTY_RESULT_OK, SetPropertyText(m_Instance, c, H("text"), text));

        // The number, the hash, the flag and the text pointer start out different from what was
        // written, so a read that reports success without storing anything is caught.
        float number = 0.0f;
        uint64_t hash = 0;
        qeMessage::URL url_out;
        memset(&url_out, 0, sizeof(url_out));
        Vector3 v3;
        qeVMath::Vector4 v4;
        Quat quat;
        bool flag = false;
        qeVMath::Matrix4 matrix_out;
        const char* text_out = 0;
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyNumber(m_Instance, c, H("number"), &number));
        EXPECT_EQ(1.5f, number);
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyHash(m_Instance, c, H("hash"), &hash));
        EXPECT_EQ(77u, hash);
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyURL(m_Instance, c, H("url"), &url_out));
        EXPECT_EQ(0, memcmp(&url, &url_out, sizeof(url)));
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyVector3(m_Instance, c, H("v3"), &v3));
        ExpectVector(Vector3(1.0f, 2.0f, 3.0f), v3);
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyVector4(m_Instance, c, H("v4"), &v4));
        EXPECT_EQ(4.0f, v4.w);
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyQuat(m_Instance, c, H("quat"), &quat));
        EXPECT_EQ(1.0f, quat.y);
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyBool(m_Instance, c, H("bool"), &flag));
        EXPECT_TRUE(flag);
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyMatrix4(m_Instance, c, H("matrix"), &matrix_out));
        EXPECT_EQ(0, memcmp(&matrix, &matrix_out, sizeof(matrix)));
        EXPECT_EQ(PROPERTY_RESULT_OK, GetPropertyText(m_Instance, c, H("text"), &text_out));
        // Compares the pointers and not the characters: the text passes through unchanged, without
        // a copy being made on the way.
        EXPECT_EQ(text, text_out);

        // Another type than asked for: a vector4 is no quaternion, a quat no vector4.
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, GetPropertyQuat(m_Instance, c, H("v4"), &quat));
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, GetPropertyVector4(m_Instance, c, H("quat"), &v4));
        // The getter must refuse before it hands out a pointer: the property holds 77 as a hash,
        // which is no text.
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, GetPropertyText(m_Instance, c, H("hash"), &text_out));
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, GetPropertyBool(m_Instance, c, H("number"), &flag));
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, GetPropertyHash(m_Instance, c, H("missing"), &hash));
        // Still the 77 of the successful read above, so a read that finds nothing leaves its
        // output alone.
        EXPECT_EQ(77u, hash);
        // The typed forms pass no options.
        EXPECT_EQ(0u, Store().m_LastOptions.m_OptionsCount);
    }
}
