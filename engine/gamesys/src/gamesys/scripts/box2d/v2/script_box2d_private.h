#pragma once
// What the b2d sub-tables share: body resolution, fixture lookup, the
// records of script-made shapes, the shape and filter readers and writers,
// and the joint and world tables that later fill in.
#include <qesdk/gamesys/script_box2d.h>
#include <qesdk/script/script.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>
#include <qesdk/ylib/vmath.h>

#include <ylib/opaque_handle_container.h>

#include <box2d/box2d.h>

namespace qeGameSystem
{
    // Shape type of a tile-grid cell's fixture (Box2D sees a polygon).
    const int BOX2D_SHAPE_TYPE_GRID = 4;

    // Storage for one script-built shape: the shape reader fills one of the
    // four and the fixture made from it keeps the record. Box2D's 2.4 edges
    // and chains have no flags for ghost vertices a script left out, so the
    // record remembers which ones were given.
    struct Box2DShapeDef
    {
        b2CircleShape   m_Circle;
        b2EdgeShape     m_Edge;
        b2PolygonShape  m_Polygon;
        b2ChainShape    m_Chain;
        qeArray<b2Vec2> m_Vertices;       // polygon and chain points, physics units
        bool            m_HasVertex0;     // edge ghost before v1
        bool            m_HasVertex3;     // edge ghost after v2
        bool            m_HasPrevVertex;  // open chain ghost before the first point
        bool            m_HasNextVertex;  // open chain ghost after the last point
    };

    // The process-wide body handle table (exposed for the tests).
    struct Box2DBodyHandleTable
    {
        qeOpaqueHandleContainer<b2Body>  m_Slots;
        qeHashTable<uint64_t, uint32_t>  m_Bodies;   // body pointer -> handle
        qeArray<uint64_t>                m_Owners;   // slot index -> owner instance handle (0: none); valid while the slot is live
    };
    Box2DBodyHandleTable& GetBox2DBodyHandleTable();
    void     FreeBox2DBodyHandleStorage();           // ClearBox2DBodyHandles and the storage itself (tests)
    uint32_t GetBox2DFixtureShapeCount();            // records in the fixture shape table

    const uint32_t BOX2D_HANDLE_GROWTH = 32;
    const uint32_t BOX2D_MAX_HANDLES   = 0xFFFF - BOX2D_HANDLE_GROWTH + 1;   // 65504 slots

    // Handles
    uint32_t AcquireBox2DBodyHandle(b2Body* body, uint64_t owner);    // 0 when the table cannot grow
    void     ReleaseBox2DBodyHandle(uint32_t handle);
    b2Body*  ResolveBox2DBodyHandle(lua_State* L, uint32_t handle, uint64_t* owner); // raises for stale handles

    // Argument readers; each raises the module's error texts.
    b2Body*     CheckBox2DBody(lua_State* L, int index);
    b2Body*     CheckBox2DBodyAndOwner(lua_State* L, int index, uint64_t* owner);
    uint32_t    GetBox2DBodyOwnerCollection(lua_State* L, int index);
    b2Fixture*  GetBox2DFixture(b2Body* body, lua_Integer n);             // 1-based; null when none
    b2Fixture*  CheckBox2DFixture(lua_State* L, b2Body* body, int index); // raises "fixture_index %d out of range."
    int32_t     CheckBox2DChildIndex(lua_State* L, b2Fixture* fixture, int index); // 0-based child
    b2Vec2      CheckBox2DVector(lua_State* L, int index);                 // vector3 argument times the scale; raises unless finite
    float       ToBox2DFloat(lua_Number value);                            // saturates to +-infinity instead of overflowing
    float       CheckBox2DNumber(lua_State* L, int index);                 // finite number argument as a float
    bool        GetBox2DNumberField(lua_State* L, int table, const char* key, bool required, lua_Number* out); // false when absent
    bool        GetBox2DIntegerField(lua_State* L, int table, const char* key, bool required, lua_Integer* out); // false when absent
    bool        CheckBox2DPointField(lua_State* L, int table, const char* key, bool required, b2Vec2* out); // table[key] as a scaled, bounded point; false when absent
    bool        CheckBox2DDirectionField(lua_State* L, int table, const char* key, b2Vec2* out); // table[key] unscaled, finite; false when absent
    void        PushBox2DVector(lua_State* L, const b2Vec2& v);            // times the inverse scale, z = 0
    int         GetBox2DFixtureShapeType(const b2Fixture* fixture);        // 0..3, or 4 for a grid cell
    int32_t     GetBox2DFixtureChildCount(const b2Fixture* fixture);       // 1 for a grid cell

    // Box2D recomputes a dynamic body's mass whenever its fixtures, their
    // densities or its type change, and aborts when the rotational inertia
    // about the centre of mass comes out not positive (fixtures far from the
    // body's origin lose it to float rounding). The change describes what is
    // about to happen; raises a Lua error naming `what` when Box2D would abort.
    struct Box2DMassChange
    {
        const b2Fixture* m_Fixture;      // the fixture changed or removed, or null
        const b2Shape*   m_Shape;        // its new shape (null: unchanged), or the added shape
        float            m_Density;      // its new density, or the added shape's
        bool             m_Remove;       // m_Fixture goes
        bool             m_Add;          // m_Shape is a new fixture
        bool             m_FixedRotation;
    };
    Box2DMassChange MakeBox2DMassChange(b2Body* body);   // no change, the body's own rotation flag
    void CheckBox2DMass(lua_State* L, b2Body* body, const Box2DMassChange& change, const char* what);

    // Script-made shape records, keyed by fixture
    Box2DShapeDef* NewBox2DShapeDef();
    void           DeleteBox2DShapeDef(Box2DShapeDef* def);
    void           StoreBox2DShapeDef(b2Fixture* fixture, Box2DShapeDef* def);   // takes def; replaces an older record
    void           FreeBox2DShapeDef(b2Fixture* fixture);                        // nothing without a record
    Box2DShapeDef* FindBox2DShapeDef(const b2Fixture* fixture);

    // Shape, definition and filter tables
    b2Shape* CheckBox2DShape(lua_State* L, int index, Box2DShapeDef* def);
    b2Shape* CheckBox2DShapeArgument(lua_State* L, int index, Box2DShapeDef* def);
    void     CheckBox2DFixtureDef(lua_State* L, int index, Box2DShapeDef* def, b2FixtureDef* out);
    void     CheckBox2DVertices(lua_State* L, int index, uint32_t min, uint32_t max, qeArray<b2Vec2>& array);
    b2Filter CheckBox2DFilter(lua_State* L, int index);
    void     PushBox2DFilter(lua_State* L, const b2Filter& filter);
    void     PushBox2DShape(lua_State* L, const b2Fixture* fixture);      // the snapshot; raises for grid cells
    void     PushBox2DVertices(lua_State* L, const b2Vec2* points, uint32_t count);
    void     PushBox2DFixtureInfo(lua_State* L, b2Fixture* fixture, uint32_t index);

    // Sub-tables (each stores its table as a field of the module table on top)
    void RegisterBox2DFixtureFunctions(lua_State* L);
    void RegisterBox2DShapeTypes(lua_State* L);
    void RegisterBox2DWorldFunctions(lua_State* L);
    void RegisterBox2DJointFunctions(lua_State* L);
    const luaL_Reg* GetBox2DBodyFunctions();           // the 52 body functions, null-terminated

    // Joint handles. b2d keeps its own record of every joint it made beside
    // the handle: Box2D's joint type cannot tell a rope from a distance joint,
    // and its springs take stiffness where scripts give a frequency.
    const int BOX2D_JOINT_TYPE_ROPE = 10;

    struct Box2DJointEntry
    {
        uint32_t m_Handle;
        int      m_Type;           // the b2d joint type (rope for a distance joint standing for one)
        float    m_Frequency;      // distance, mouse, weld, wheel
        float    m_DampingRatio;
    };

    struct Box2DJointHandleTable
    {
        qeOpaqueHandleContainer<b2Joint>        m_Slots;
        qeHashTable<uint64_t, Box2DJointEntry>  m_Joints;   // joint pointer -> handle and record
        qeHashTable<uint32_t, uint32_t>         m_Owners;   // handle -> owner collection handle (0: none)
    };
    Box2DJointHandleTable& GetBox2DJointHandleTable();
    void     FreeBox2DJointHandleStorage();              // ClearBox2DJointHandles and the storage itself (tests)

    void     PushBox2DJoint(lua_State* L, b2Joint* joint, uint32_t owner);
    b2Joint* CheckBox2DJoint(lua_State* L, int index);
    b2Joint* CheckBox2DJointAndOwner(lua_State* L, int index, uint32_t* owner);
    b2Joint* CheckBox2DJointOfType(lua_State* L, int index, int type, const char* function, const char* word);
    int      GetBox2DJointType(b2Joint* joint);          // the b2d type number
    bool     HasBox2DJointHandle(b2Joint* joint);
    uint32_t GetBox2DJointOwner(b2Joint* joint);         // owner value of the joint's live handle, 0 without
    void     ReleaseBox2DJointHandle(b2Joint* joint);
    bool     DestroyBox2DGearJointsOf(b2Joint* joint);   // the b2d gear joints that use joint, before it goes; false for none
    void     ClearBox2DJointHandles();
    Box2DJointEntry* FindBox2DJointEntry(const b2Joint* joint);   // the record of a live handle, or null
    void     ApplyBox2DJointSpring(b2Joint* joint, const Box2DJointEntry& entry);   // frequency and ratio to stiffness
    void     SetBox2DRigidLength(b2DistanceJoint* joint, float length);   // length, minimum and maximum
    const luaL_Reg* GetBox2DJointAccessors();             // the accessors, null-terminated, in registration order
}
