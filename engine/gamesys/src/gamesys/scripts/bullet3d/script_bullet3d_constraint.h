#pragma once
// Constraint handles of the "bullet3d" module: the record behind a handle,
// the identity space, the body-state table that decides whether a constraint
// is inside its Bullet world, and the checks every constraint function shares.
//
// A handle never keeps a constraint alive: a constraint lives until a script
// destroys it, one of its bodies or its world is deleted, or the module is
// finalised. Handles hold only the 64-bit identity, looked up on every use.
#include <stdint.h>

#include "script_bullet3d.h"

namespace qeGameSystem
{
    // The Lua constants CONSTRAINT_TYPE_* carry the same values.
    enum Bullet3DConstraintType
    {
        BULLET3D_CONSTRAINT_TYPE_POINT_TO_POINT     = 1,
        BULLET3D_CONSTRAINT_TYPE_HINGE              = 2,
        BULLET3D_CONSTRAINT_TYPE_CONE_TWIST         = 3,
        BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF       = 4,
        BULLET3D_CONSTRAINT_TYPE_GENERIC_6DOF_SPRING = 5,
        BULLET3D_CONSTRAINT_TYPE_SLIDER             = 6,
        BULLET3D_CONSTRAINT_TYPE_UNIVERSAL          = 7,
        BULLET3D_CONSTRAINT_TYPE_HINGE2             = 8,
    };
    static const uint32_t BULLET3D_CONSTRAINT_TYPE_COUNT = 8;

    enum Bullet3DConstraintFlag
    {
        BULLET3D_CONSTRAINT_FLAG_IN_WORLD          = 1 << 0,   // currently added to the Bullet world
        BULLET3D_CONSTRAINT_FLAG_COLLIDE_CONNECTED = 1 << 1,   // fixed at creation
        BULLET3D_CONSTRAINT_FLAG_ANGULAR_ONLY      = 1 << 2,   // hinge and cone twist only
    };

    struct Bullet3DConstraint
    {
        btTypedConstraint*       m_Constraint;       // owned
        btDiscreteDynamicsWorld* m_World;
        CollisionWorld*          m_CollisionWorld;   // for the stepping test and "get_world"
        btRigidBody*             m_BodyA;            // never null
        btRigidBody*             m_BodyB;            // null: tied to the world (Bullet's fixed body)
        uint8_t                  m_Type;             // Bullet3DConstraintType
        uint8_t                  m_Flags;            // Bullet3DConstraintFlag bits
    };

    // The validated common arguments of the creation functions.
    struct Bullet3DConstraintBodies
    {
        btDiscreteDynamicsWorld* m_World;
        CollisionWorld*          m_CollisionWorld;
        btRigidBody*             m_BodyA;
        btRigidBody*             m_BodyB;
        bool                     m_CollideConnected;
    };

    // Whether a body counts as enabled for its constraints.
    struct Bullet3DBodyState
    {
        btDiscreteDynamicsWorld* m_World;
        uint8_t                  m_Enabled;
    };

    struct Bullet3DConstraintIdentities
    {
        qeHashTable<uint64_t, Bullet3DConstraint> m_Constraints;
        uint64_t                                  m_LastIdentity;   // never reset, so identities are never reused
    };

    // ------------------------------------------------------------ types and tables

    const char* GetBullet3DConstraintTypeName(uint32_t type);   // "unknown" for any other value
    Bullet3DConstraintIdentities&            GetBullet3DConstraintIdentities();
    qeHashTable<uint64_t, Bullet3DBodyState>& GetBullet3DBodyStates();   // keyed by body address

    // ------------------------------------------------------------ handles

    // The live record of the handle at `index`; raises "Expected user type
    // bullet3d_constraint" or "Invalid bullet3d constraint handle.".
    Bullet3DConstraint* CheckBullet3DConstraint(lua_State* L, int index);
    void                PushBullet3DConstraint(lua_State* L, uint64_t identity);

    // ------------------------------------------------------------ shared checks of the constraint functions

    // Raises "The bullet3d world is locked while stepping." while the record's world steps.
    void      CheckBullet3DConstraintUnlocked(lua_State* L, const Bullet3DConstraint& constraint);
    // Wakes body A and, when present, body B (forced): after every change of a constraint.
    void      ActivateBullet3DConstraintBodies(const Bullet3DConstraint& constraint);
    // A value of Lua type boolean; anything else raises "%s must be a boolean.".
    bool      CheckBullet3DBoolean(lua_State* L, int index, const char* name);
    // A finite, non-zero vector3 normalised; raises "%s must be a finite, non-zero vector.".
    btVector3 CheckBullet3DDirection(lua_State* L, int index, const char* name);

    // ------------------------------------------------------------ lifetime

    // Records a new constraint (owning it from then on), adds it to its world
    // when both bodies are enabled, wakes both bodies and returns the identity.
    // Raises, after deleting the constraint, when identities are exhausted.
    uint64_t AddBullet3DConstraint(lua_State* L, const Bullet3DConstraintBodies& bodies, btTypedConstraint* constraint,
                                   Bullet3DConstraintType type);
    void     DestroyBullet3DConstraint(uint64_t identity);                         // an unknown identity does nothing
    void     TrackBullet3DBody(btDiscreteDynamicsWorld* world, btRigidBody* body);   // records its first state once
    bool     IsBullet3DBodyEnabled(const btRigidBody* body);                         // true for null
    bool     CanAddBullet3DConstraint(const Bullet3DConstraint& constraint);
    void     AddBullet3DConstraintToWorld(Bullet3DConstraint* constraint);
    void     RemoveBullet3DConstraintFromWorld(Bullet3DConstraint* constraint);

    // ------------------------------------------------------------ creation

    // The common argument checks of every creator (arguments 1 to 3).
    Bullet3DConstraintBodies CheckBullet3DConstraintBodies(lua_State* L, bool body_b_required);
}
