// The "go" module run from Lua through the engine's script context. The
// current instance is the script instance of "/self", a game object with a
// real script component; "/other" is a plain game object beside it.
#include "test_script.h"

#include <qesdk/gameobject/gameobject_anim.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_update.h>
#include <qesdk/script/script.h>

#include "gameobject/comp_anim.h"

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // Lets a test call the module straight from C++: Run executes a chunk outside any script
    // callback, and the instance set by MakeCurrent stands in for the one the engine would have
    // made current.
    class GoModule : public ScriptTest
    {
    protected:
        // Both handles belong to the collection, which the base TearDown deletes, so the fixture
        // does not delete them itself.
        HInstance m_Self = 0;
        HInstance m_Other = 0;

        void SetUp() override
        {
            // The animation type must exist before the collection makes its worlds.
            GameObjectTest::SetUp();
            ComponentType type;
            memset((void*)&type, 0, sizeof(type));
            type.m_ResourceType = (qeResource::HResourceType)0x8000;
            type.m_Name = "animc";
            ASSERT_EQ(RESULT_OK, CompAnimCreateType(0, &type));
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &type));
            ScriptTest::SetUpAfterRegister();

            Script* script = Load("");
            ASSERT_TRUE(script != 0) << AllLines();
            // SpawnScript marks the script as live by hand, so it counts as past its init although
            // the set-up runs none.
            m_Self = SpawnScript(script, "/self");
            ASSERT_NE(0u, m_Self);
            m_Other = CreateInstance(m_Collection, 0);
            ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, m_Other, "/other"));
            // Comes last because it needs the script instance, and it stays in force for the whole
            // test unless the test switches it.
            MakeCurrent(m_Self);
        }

        // The base TearDown expects no current instance and an unchanged stack. SetInstance takes
        // the pushed nil off the stack, so both hold, also after a test that left another value
        // current.
        void TearDown() override
        {
            lua_pushnil(L);
            qeScript::SetInstance(L);
            ScriptTest::TearDown();
        }

        // Fetches the instance's userdata from the registry, the form in which the module looks it
        // up, and SetInstance pops it again. The game object must come from SpawnScript:
        // InstanceOf returns null for one without a "script" component, and the result is used
        // unchecked. It may live in another collection than m_Collection.
        void MakeCurrent(HInstance instance)
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, InstanceOf(instance)->m_InstanceReference);
            qeScript::SetInstance(L);
        }

        // Runs Update without PostUpdate, so a test that wants marked objects really deleted has
        // to call PostUpdate itself.
        void Frame(float dt)
        {
            UpdateContext context;
            context.m_DT = dt;
            EXPECT_TRUE(Update(m_Collection, &context));
        }
    };

    // The checks build on each other: the caller moves to (1, 2, 3) and "/other" to x 5, and the
    // later lines rely on those positions.
    TEST_F(GoModule, TransformsAndNextFrameWorldPosition)
    {
        EXPECT_EQ("", Run("go.set_position(vmath.vector3(1, 2, 3))"));
        EXPECT_EQ("", Run("go.set_position(vmath.vector3(5, 0, 0), '/other')"));
        EXPECT_FLOAT_EQ(5.0f, GetInstancePosition(m_Other).x);
        // The world position is read after a frame has run, since setting the local position does
        // not by itself bring the world transform up to date.
        Frame(0.016f);
        EXPECT_EQ("", Run("local p = go.get_world_position() assert(p.x == 1 and p.y == 2 and p.z == 3)"));
        // A nil id means the caller, hence y 2. With a second argument the id is not used either:
        // "/other" is at x 5, yet the expected result is 1, the caller's own x.
        EXPECT_EQ("", Run("assert(go.get_position(nil).y == 2) assert(go.get_position('/other', 1).x == 1)"));
        // A single number sets the three axes alike. go.set_scale_xy ignores the z of its vector,
        // so the -1 is neither refused nor stored and z keeps the 2 from the call before.
        EXPECT_EQ("", Run("go.set_scale(2) assert(go.get_scale_uniform() == 2) go.set_scale_xy(vmath.vector3(3, 4, -1))"
                          "local s = go.get_scale() assert(s.x == 3 and s.y == 4 and s.z == 2)"));
        EXPECT_EQ("", Run("assert(go.get_id() == hash('/self')) assert(go.get_id('/other') == hash('/other'))"
                          "assert(go.get_parent() == nil) assert(go.exists('/other')) assert(not go.exists('/none'))"));
        // Scripts may hold these as plain numbers, so the values are pinned. 6 and 40 are also the
        // upper ends of their ranges: ArgumentErrors expects 7 and 41 to be refused.
        EXPECT_EQ("", Run("assert(go.PLAYBACK_LOOP_PINGPONG == 6 and go.EASING_OUTINBOUNCE == 40 and go.EASING_INQUAD == 1)"));
        // The scale changed after the last frame, so the world transform is refreshed first. The
        // point (1, 2, 3) is the caller's own position and therefore maps to its local origin,
        // whatever the scale.
        EXPECT_EQ("", Run("go.update_world_transform() local p = go.world_to_local_position(vmath.vector3(1, 2, 3)) assert(p.x == 0)"));
    }

    // An id value remembers the instance it last named; it still names
    // whatever instance carries the id now: none after a deletion (the same
    // error as a name never used), a new instance that took the id, and in
    // another collection that collection's own instance.
    TEST_F(GoModule, IdValuesFollowDeletionReuseAndOtherCollections)
    {
        // "other" is a Lua global on purpose: the later steps must reuse this same value, with the
        // instance it remembers, and a fresh hash('/other') in each chunk would not test that.
        EXPECT_EQ("", Run("other = hash('/other') go.set_position(vmath.vector3(1, 0, 0), other)"
                          "assert(go.get_position(other).x == 1)"));
        EXPECT_FLOAT_EQ(1.0f, GetInstancePosition(m_Other).x);

        // A second collection with its own "/other" and a script instance to call from.
        Script* script = Load("");
        ASSERT_TRUE(script != 0) << AllLines();
        // SpawnScript always spawns into m_Collection, so the member is pointed at the second
        // collection for the set-up and then restored. The steps below and TearDown need it to be
        // the first one again.
        HCollection main = m_Collection;
        HCollection second = MakeCollection("second");
        ASSERT_NE(0u, second);
        m_Collection = second;
        HInstance second_self = SpawnScript(script, "/self");
        HInstance second_other = CreateInstance(second, 0);
        ASSERT_EQ(RESULT_OK, SetIdentifier(second, second_other, "/other"));
        m_Collection = main;

        struct Step
        {
            const char* m_Name;
            int         m_Caller;      // 0 the first collection's "/self", 1 the second's
            const char* m_Code;
            const char* m_Error;       // "" when the code runs
        };
        // The order matters, as each step starts from what the one before left behind. The
        // remembered instance is made to change from the first collection to the second and back,
        // then it is deleted, then its id passes to a new object.
        const Step steps[] = {
            {"from the other collection", 1, "go.set_position(vmath.vector3(2, 0, 0), other)", ""},
            {"back in the first", 0, "go.set_position(vmath.vector3(3, 0, 0), other)", ""},
            {"after the deletion", 0, "go.set_position(vmath.vector3(4, 0, 0), other)", "/other] not found"},
            {"never named", 0, "go.set_position(vmath.vector3(4, 0, 0), hash('/never'))", "/never] not found"},
            {"the id taken again", 0, "go.set_position(vmath.vector3(5, 0, 0), other)", ""},
            {"the other collection's instance still", 1, "assert(go.get_position(other).x == 2)", ""},
        };
        HInstance reused = 0;
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.m_Name);
            // The step's name doubles as the trigger for this extra work, here and below. If a
            // name changes in the table, it must change in the comparison too, or the deletion is
            // silently left out.
            if (strcmp(step.m_Name, "after the deletion") == 0)
            {
                // The id is free only once PostUpdate has carried out the deletion. The lookup
                // confirms that before the step expects "not found" from the old value.
                Delete(m_Collection, m_Other, false);
                EXPECT_TRUE(PostUpdate(m_Collection));
                EXPECT_EQ(0u, FindInstanceById(m_Collection, qeHashString64("/other")));
            }
            if (strcmp(step.m_Name, "the id taken again") == 0)
            {
                // A different instance takes the same id, so a remembered handle cannot be what
                // makes the next step succeed: the id has to be looked up again.
                reused = CreateInstance(m_Collection, 0);
                ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, reused, "/other"));
            }
            MakeCurrent(step.m_Caller ? second_self : m_Self);
            std::string error = Run(step.m_Code);
            if (step.m_Error[0])
                EXPECT_NE(std::string::npos, error.find(step.m_Error)) << error;
            else
                EXPECT_EQ("", error);
        }
        // The last step ran as the second collection's "/self". The caller is switched back before
        // that collection is deleted, so that no instance of it stays current.
        MakeCurrent(m_Self);
        // The 2 was written by the first step and must have survived the writes made in the first
        // collection. The 5 went to the object that took the id over, not to the deleted one.
        EXPECT_FLOAT_EQ(2.0f, GetInstancePosition(second_other).x);
        EXPECT_FLOAT_EQ(5.0f, GetInstancePosition(reused).x);
        // TearDown deletes the collection in m_Collection and knows nothing of this one.
        DeleteCollection(second);
    }

    // A script whose collection a replacement withdrew, where the collection
    // that took its place has no object of the script's id: its addresses
    // name the new collection's socket, and every go function that takes
    // one reaches the old objects (its own and the others) until the
    // post-update deletes them.
    TEST_F(GoModule, AScriptWhoseCollectionWasReplacedWithoutItsObjectReachesTheOldOne)
    {
        HCollection next = MakeCollection("next");
        ASSERT_NE(0u, next);
        // The new collection gets an "/other" of its own but no "/self". A call that went to the
        // wrong collection would thus move this object, which the check for x 0 further down would
        // catch.
        HInstance next_other = CreateInstance(next, 0);
        ASSERT_EQ(RESULT_OK, SetIdentifier(next, next_other, "/other"));
        Collection* old = GetCollectionByHandle(m_Collection);
        WithdrawCollection(old);
        SetReplacement(old, next);
        // This is the condition that makes the case hard: both handles now give the same socket,
        // so the socket in an address cannot tell the old collection from the new one.
        ASSERT_EQ(GetCollectionSocket(next), GetCollectionSocket(m_Collection));

        // The calls run in order on the same objects: the first puts the caller at (1, 2, 0), the
        // second reads that y back, and the third changes x to 3, which is the value checked after
        // the loop.
        const char* const calls[] = {
            "go.set_position(vmath.vector3(1, 2, 0)) assert(go.get_position().x == 1)",
            "assert(go.get('.', 'position').y == 2)",
            "go.set('.', 'position.x', 3) assert(go.get_position('.').x == 3)",
            "assert(go.exists('.')) assert(go.exists('/other'))",
            "go.set_position(vmath.vector3(7, 0, 0), '/other') assert(go.get('/other', 'position').x == 7)",
            "go.animate('.', 'position.y', go.PLAYBACK_ONCE_FORWARD, 5, go.EASING_LINEAR, 1)",
            "go.cancel_animations('.', 'position.y')",
            "assert(go.get_id() == hash('/self'))",
        };
        for (const char* call : calls)
            EXPECT_EQ("", Run(call)) << call;
        EXPECT_FLOAT_EQ(3.0f, GetInstancePosition(m_Self).x);
        EXPECT_FLOAT_EQ(7.0f, GetInstancePosition(m_Other).x);
        EXPECT_FLOAT_EQ(0.0f, GetInstancePosition(next_other).x) << "the new collection's /other is another object";
        // Comes after the position checks because it marks the old "/other" for deletion. The
        // table form resolves ids as well, so it has to reach the old collection like the calls
        // above.
        EXPECT_EQ("", Run("go.delete({'/other'})"));

        // The old collection takes the name "main" back before its replacement is deleted, so
        // TearDown finds m_Collection in place again.
        ASSERT_TRUE(BringCollectionBack(old, "main"));
        DeleteCollection(next);
    }

    // Wrong arguments: a Lua error with the documented text, a balanced
    // stack, and the next call works.
    TEST_F(GoModule, ArgumentErrors)
    {
        struct Case
        {
            const char* m_Code;
            const char* m_Error;
        };
        // Limits are tried from both sides where there are two: playback 7 and -1, easing 41 and
        // -1. The texts are matched letter for letter as part of the message, so a changed wording
        // in the module has to be changed here too.
        const Case cases[] = {
            {"go.set_position(5)", "vector3"},
            {"go.set_rotation(vmath.vector3())", "quat"},
            {"go.set_scale(0)", "The scale supplied to go.set_scale must be greater than 0."},
            {"go.set_scale(vmath.vector3(1, 0, 1))", "Vector passed to go.set_scale contains components that are below or equal to zero"},
            {"go.set_scale_xy(-1)", "The scale supplied to go.set_scale_xy must be greater than 0."},
            {"go.set_scale_xy(vmath.vector3(1, 0, 1))", "Vector passed to go.set_scale_xy contains components that are below or equal to zero"},
            {"go.get_position('/missing')", "Instance /missing not found"},
            {"go.get_position('other:/self')", "function called can only access instances within the same collection."},
            {"go.get_position({})", ""},
            {"go.get_id(5 == 5)", "string expected"},
            {"go.animate('/self', 'position.x', 7, 1, go.EASING_LINEAR, 1)", "invalid playback mode when starting an animation"},
            {"go.animate('/self', 'position.x', -1, 1, go.EASING_LINEAR, 1)", "invalid playback mode when starting an animation"},
            {"go.animate('/self', 'position.x', 1, 1, 41, 1)", "invalid easing constant"},
            {"go.animate('/self', 'position.x', 1, 1, -1, 1)", "invalid easing constant"},
            {"go.animate('/self', 'position.x', 1, 1, 'linear', 1)", "easing must be either a easing constant or a vmath.vector"},
            {"go.animate('/self', 'position.x', 1, {}, 0, 1)", "only numerical values can be used as target values for animation"},
            {"go.animate('/self', 'position.x', 1, 1, 0)", "number expected"},
            {"go.animate('/nobody', 'position.x', 1, 1, 0, 1)", "Could not find any instance with id '/nobody'."},
            {"go.animate('/self', 'nothing', 1, 1, 0, 1)", "does not have any property called 'nothing'"},
            {"go.animate('/self', 'rotation', 1, 1, 0, 1)", "The property 'rotation' of "},
            {"go.animate('/self#sprite', 'tint', 1, 1, 0, 1)", "could not find component 'sprite' when resolving '/self#sprite'"},
            {"go.animate('/self', 'position.x', 1, hash('h'), 0, 1)", "incorrect type 1 (errcode: -4)"},
            {"go.cancel_animations('/self', 'nothing')", "does not have any property called 'nothing'"},
            {"go.cancel_animations('/nobody')", "Could not find any instance with id '/nobody'."},
            {"go.delete('/self', 'x')", "go.delete expected boolean as argument #2"},
            {"go.delete(true, true)", "go.delete expected one argument when argument #1 is boolean type"},
            {"go.delete(1, 2, 3)", "go.delete invoked with too many argumengs"},
            {"go.delete(nil)", "go.delete() invoked with first argument 'id' set to 'nil'"},
            {"go.exists(nil)", "The url shouldn't be `nil`"},
            {"go.property('speed', 1)", "go.property can only be called outside the functions."},
            {"go.set_parent('/nobody')", "Could not find any instance with id '/nobody'."},
        };
        for (const Case& c : cases)
        {
            // Run also compares the stack height before and after the chunk, which is how the
            // balanced stack is checked for each case.
            std::string error = Run(c.m_Code);
            EXPECT_NE("", error) << c.m_Code;
            EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Code << " -> " << error;
        }
        // The refused go.animate calls include some that fail late, on the property or the value
        // type, and none of them may leave an animation behind.
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));
        EXPECT_EQ("", Run("go.set_position(vmath.vector3(1, 1, 1))"));
    }

    // The address in these errors is the url's own text, whatever else the
    // call was given: a callback, a delay and the easing stay out of it.
    TEST_F(GoModule, AnimationErrorsNameTheAddressAlone)
    {
        struct Case
        {
            const char* m_Code;
            const char* m_Error;
        };
        // The same failure is repeated with different trailing arguments, such as a delay, a curve
        // or a callback, and the expected text stays the same. The number and types of the
        // arguments on the Lua stack must not leak into the address.
        const Case cases[] = {
            {"go.animate('/self', 'nothing', 1, 1, 0, 1)", "'[main:/self]' does not have any property called 'nothing'"},
            {"go.animate('/self', 'nothing', 1, 1, 0, 1, 0.5, function() end)",
             "'[main:/self]' does not have any property called 'nothing'"},
            {"go.animate('/self', 'nothing', 1, 1, vmath.vector({0, 1}), 1, 2, function() end)",
             "'[main:/self]' does not have any property called 'nothing'"},
            {"go.animate(msg.url('main', '/other', nil), 'nothing', 1, 1, 0, 1, 0, print)",
             "'[main:/other]' does not have any property called 'nothing'"},
            {"go.animate('/self', 'position.x', 1, hash('h'), 0, 1, 0, function() end)",
             "The property 'position.x' of '[main:/self]' has incorrect type 1 (errcode: -4)"},
            {"go.cancel_animations('/self', 'nothing')", "'[main:/self]' does not have any property called 'nothing'"},
            {"local x = 'left' go.cancel_animations('/other', 'nothing')", "'[main:/other]' does not have any property called 'nothing'"},
        };
        for (const Case& c : cases)
        {
            // Only the caller's position comes before the text.
            std::string error = Run(c.m_Code);
            // Lua puts the chunk name and line in front, as in [string "..."]:1: and then the
            // message. The first colon followed by a space is the one after the line number, so
            // the text starts two characters later. This works as long as no case has a colon and
            // a space in its code.
            std::string::size_type colon = error.find(": ");
            // The whole message is compared here, not a part of it as in ArgumentErrors, since
            // extra text around the address is exactly what must be noticed.
            EXPECT_EQ(c.m_Error, colon == std::string::npos ? error : error.substr(colon + 2)) << c.m_Code;
        }
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));
    }

    TEST_F(GoModule, NotFromAScriptInstance)
    {
        // No instance, and a userdata of another type.
        for (int pass = 0; pass < 2; ++pass)
        {
            // The second pass uses a bare block of 64 bytes without a metatable. The module has to
            // recognise its script instance by type, because being a userdata is not enough.
            if (pass == 0)
                lua_pushnil(L);
            else
                lua_newuserdata(L, 64);
            // Replaces the "/self" that the fixture made current. TearDown sets nil again, so the
            // userdata of the second pass is not left behind.
            qeScript::SetInstance(L);
            for (const char* code : {"go.get_position()", "go.set_position(vmath.vector3())", "go.delete()",
                                     "go.animate('/self', 'position.x', 1, 1, 0, 1)", "go.get('.', 'position')",
                                     "go.set('.', 'position', vmath.vector3())"})
            {
                std::string error = Run(code);
                EXPECT_NE(std::string::npos,
                          error.find("You can only access go.* functions and values from a script instance (.script file)")) << code;
            }
        }
    }

    TEST_F(GoModule, GetAndSetProperties)
    {
        // Covers the forms a value can take: a whole vector, one component named by string or by
        // hash, and a single number for the three axes of the scale. An euler.z of 90 degrees is a
        // half angle of 45, so the quaternion's z is the square root of 0.5, about 0.707.
        EXPECT_EQ("", Run("go.set('.', 'position', vmath.vector3(1, 2, 3))"
                          "assert(go.get('.', 'position') == vmath.vector3(1, 2, 3))"
                          "go.set('/other', hash('position.y'), 7) assert(go.get('/other', 'position.y') == 7)"
                          "go.set('.', 'scale', 2) assert(go.get('.', 'scale.z') == 2)"
                          "go.set('.', 'euler.z', 90) local r = go.get('.', 'rotation') assert(math.abs(r.z - math.sqrt(0.5)) < 1e-5)"));
        // Reads the results from C++ as well, so a go.set and go.get that merely agreed with each
        // other would not pass.
        EXPECT_FLOAT_EQ(7.0f, GetInstancePosition(m_Other).y);
        EXPECT_FLOAT_EQ(3.0f, GetInstancePosition(m_Self).z);
    }

    // Wrong arguments to go.get and go.set: a Lua error with the documented
    // text, a balanced stack, and nothing changed.
    TEST_F(GoModule, GetAndSetErrors)
    {
        struct Case
        {
            const char* m_Code;
            const char* m_Error;
        };
        // The two functions name the target differently: for a missing property go.get reports the
        // resolved "/self", while go.set repeats the "." it was given. Indices in the options
        // table start at 1, so 0 is refused like a negative one, and five keys exceed the limit of
        // four.
        const Case cases[] = {
            {"go.get('.', 'nothing')", "'/self' does not have any property called 'nothing'"},
            {"go.get('#script', 'nothing')", "'/self#script' does not have any property called 'nothing'"},
            {"go.get('#sprite', 'tint')", "Could not find component 'sprite' when resolving '#sprite'"},
            {"go.get('/nobody', 'position')", "Could not find any instance with id '/nobody'."},
            {"go.get('other:/self', 'position')", "go.get can only access instances within the same collection."},
            {"go.get('.', 5)", "hash expected"},
            {"go.get('.', 'position', 5)", "table expected"},
            {"go.get('.', 'position', {index = 'x'})", "Invalid number passed as index argument in options table."},
            {"go.get('.', 'position', {index = 0})", "Negative or zero number passed as index argument in options table (0)."},
            {"go.get('.', 'position', {key = 'a', index = 1})",
             "Options table can only contain a single entry of either 'key', 'index' or 'keys', not multiple."},
            {"go.get('.', 'position', {keys = 'a'})", "'keys' must be a table when passed in as options table."},
            {"go.get('.', 'position', {keys = {'a', 'b', 'c', 'd', 'e'}})", "Too many keys passed in to the 'keys' table: 5 (max=4)."},
            {"go.set('.', 'nothing', 1)", "'.' does not have any property called 'nothing'"},
            {"go.set('/nobody', 'position', vmath.vector3())", "could not find any instance with id '/nobody'."},
            {"go.set('other:/self', 'position', vmath.vector3())", "go.set can only access instances within the same collection."},
            {"go.set('.', 'position', 'text')", "the property 'position' of '.' must be a vmath.vector3"},
            {"go.set('.', 'position.x', true)", "the property 'position.x' of '.' must be a number"},
            {"go.set('.', 'position', hash('h'))", "the property 'position' of '.' must be a vmath.vector3"},
            {"go.set('#sprite', 'tint', 1)", "could not find component 'sprite' when resolving '#sprite'"},
            {"go.set('.', 'position.x', {[0] = 1})", "Trying to set property value 'position.x' as array with a negative key (0) is not permitted."},
            {"go.set('.', 'position.x', {a = 1})", "Trying to set property value 'position.x' as array with a non-integer key."},
            {"go.set('.', 'position.x', 1, {index = -2})", "Negative or zero number passed as index argument in options table (-2)."},
        };
        for (const Case& c : cases)
        {
            std::string error = Run(c.m_Code);
            EXPECT_NE("", error) << c.m_Code;
            EXPECT_NE(std::string::npos, error.find(c.m_Error)) << c.m_Code << " -> " << error;
        }
        // Several of the refused calls aimed at position or position.x, so an x still at 0 shows
        // that they failed before writing. The valid call after it proves that the property can
        // still be set.
        EXPECT_FLOAT_EQ(0.0f, GetInstancePosition(m_Self).x);
        EXPECT_EQ("", Run("go.set('.', 'position.x', 2)"));
        EXPECT_FLOAT_EQ(2.0f, GetInstancePosition(m_Self).x);
    }

    TEST_F(GoModule, AnimateAndDelete)
    {
        // The target is one number for a vector property, so each axis heads for 10. The count is
        // 4 for this single call, where animating position.x alone gives 1.
        EXPECT_EQ("", Run("go.animate('/self', 'position', go.PLAYBACK_LOOP_PINGPONG, 10, go.EASING_LINEAR, 1)"));
        EXPECT_EQ(4u, GetAnimationCount(m_Collection));
        // The 1 second covers the way there and back. 2.5 seconds are two full rounds and a half,
        // which puts y at the turning point, 10; with 1 second for each direction it would be 5.
        Frame(2.5f);
        EXPECT_FLOAT_EQ(10.0f, GetInstancePosition(m_Self).y);
        EXPECT_EQ("", Run("go.cancel_animations('/self', 'position')"));
        // One more frame runs between the cancel and the count, so the check does not require a
        // cancelled animation to vanish at once.
        Frame(0.1f);
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));

        // A custom curve holds a registry reference until the animation ends.
        int32_t refs = qeScript::GetLuaRefCount();
        EXPECT_EQ("", Run("go.animate('/self', 'position.x', go.PLAYBACK_ONCE_FORWARD, 4, vmath.vector({0, 0.5, 1}), 1)"));
        EXPECT_EQ(refs + 1, qeScript::GetLuaRefCount());
        Frame(1.0f);
        // The curve's last sample is 1 and the frame lasts the full duration, so x ends on the
        // target 4 whatever value it started from.
        EXPECT_FLOAT_EQ(4.0f, GetInstancePosition(m_Self).x);
        EXPECT_EQ(refs, qeScript::GetLuaRefCount());
        // A refused one releases it at once.
        EXPECT_NE("", Run("go.animate('/self', 'rotation', 1, 1, vmath.vector({0, 1}), 1)"));
        EXPECT_EQ(refs, qeScript::GetLuaRefCount());

        // Deleting twice is harmless; a table of ids skips unknown ones.
        EXPECT_EQ("", Run("go.delete('/other') go.delete('/other')"));
        // Both calls named the same object and it is counted once. It is still only marked, as no
        // PostUpdate runs in this test.
        EXPECT_EQ(1u, GetInstancesToDeleteCount(m_Collection));
        EXPECT_EQ("", Run("go.delete({'/nobody', '/self'})"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "go.delete(): instance could not be resolved"));
        // "/other" from before plus "/self": the unknown first entry caused a warning but did not
        // stop the rest of the table from being handled.
        EXPECT_EQ(2u, GetInstancesToDeleteCount(m_Collection));
    }
}
