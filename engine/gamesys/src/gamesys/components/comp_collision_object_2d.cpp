// The collision-object component on the 2D world: its worlds, objects made
// from the resource's shapes (tile-map grids with a hull, flip and filter
// per cell), named joints between components, the physics properties, the
// grid messages and the 2D operations table.
#include "comp_collision_object_private.h"

#include <string.h>

#include <qesdk/gameobject/gameobject_props_types.h>
#include <qesdk/gamesys/physics_component.h>
#include <qesdk/gamesys/texture_set.h>
#include <qesdk/gamesys/tile_map.h>
#include <qesdk/physics/grid_2d.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

namespace qeGameSystem
{
    using namespace qeGameObject;

    // Each back-end call receives a plain CollisionComponent or CollisionWorld and forwards to the
    // qePhysics 2D functions, mostly through the component's m_Object2D handle. Creating,
    // reloading and refreshing an object all end in TakeObject, which retires the old object,
    // stores the new one and fills its tile grids. Joints are recorded twice, as an entry at the
    // component that made them and as an end point at the other one, and both records must change
    // together. Any object must therefore go through DeletePhysicsObject2D, which clears the
    // joints and calls the deletion hook before the object is freed. Callers reach all this
    // through two constant tables of function pointers at the end.
    struct CollisionComponent2D;
    struct JointEndPoint;

    // A joint this component made, by id. A disconnect removes the entry;
    // when an object at either end goes, the joint goes with it and the
    // entry stays with a null joint, its id taken until the owner goes.
    struct JointEntry
    {
        // Unique within the owning component's list only: ConnectJoint2D searches just that list,
        // so two components may each have a joint with the same id.
        uint64_t            m_Id;
        qePhysics::JointType m_Type;
        // Null means disconnected. FindJoint tests this before any joint handle is passed on to
        // the physics world.
        qePhysics::HJoint2D m_Joint;
        JointEntry*         m_Next;
        JointEndPoint*      m_EndPoint;   // in the other component's list while connected
    };

    // A joint of another component that ends at this one.
    struct JointEndPoint
    {
        JointEndPoint*        m_Next;
        CollisionComponent2D* m_Owner;        // the component whose list holds this end point
        JointEntry*           m_JointEntry;
    };

    // Bits of m_FlipFlags, so the two axes combine freely: 0 is unflipped, 1 horizontal, 2
    // vertical and 3 both.
    const uint8_t FLIP_HORIZONTAL = 1u << 0;
    const uint8_t FLIP_VERTICAL   = 1u << 1;

    // The 2D form of a component: the shared part plus the joint lists and the flip state. The
    // rest of the program holds a pointer to m_BaseComponent, and Of turns that pointer back into
    // this struct.
    struct CollisionComponent2D
    {
        // Must stay the first member. Of casts a pointer to this field straight to the whole
        // struct, which holds only while both start at the same address.
        CollisionComponent m_BaseComponent;
        JointEntry*        m_Joints;           // newest first
        JointEndPoint*     m_JointEndPoints;   // newest first
        uint8_t            m_FlipFlags;
    };

    // Valid only for components allocated by NewComponent2D; a CollisionComponent that is not
    // embedded in a CollisionComponent2D would have the joint lists read from beyond its end.
    static CollisionComponent2D* Of(CollisionComponent* component)
    {
        return (CollisionComponent2D*)component;
    }

    // One slot shared by every 2D world. It is called with the b2Body of an object about to be
    // deleted, from DeletePhysicsObject2D and from DeletePhysicsWorld2D, so code that keeps body
    // pointers can drop them in time.
    static Box2DObjectDeletedHook g_ObjectDeletedHook = 0;

    // Replaces the earlier hook rather than adding to it; passing null switches the calls off.
    void SetBox2DObjectDeletedHook(Box2DObjectDeletedHook hook)
    {
        g_ObjectDeletedHook = hook;
    }

    // Gives null both for a null world and for one whose 2D world is not created or already
    // deleted, so callers need a single test.
    b2World* GetBox2DWorld(CollisionWorld* world)
    {
        return world && world->m_World2D ? qePhysics::GetWorld2D(world->m_World2D) : 0;
    }

    // The body belongs to the current object only. A reload or a tile map refresh makes a new
    // object and deletes this one, so the pointer must not be kept past the deletion hook.
    b2Body* GetBox2DBody(CollisionComponent* component)
    {
        return component && component->m_Object2D ? qePhysics::GetBody2D(component->m_Object2D) : 0;
    }

    // ------------------------------------------------------------------ joints

    static void UnlinkEndPoint(JointEndPoint* end_point)
    {
        // Walks the links rather than the nodes: link points at whichever pointer leads to the
        // current node, so the list head and a node in the middle are unlinked by the same
        // assignment.
        for (JointEndPoint** link = &end_point->m_Owner->m_JointEndPoints; *link; link = &(*link)->m_Next)
        {
            if (*link == end_point)
            {
                *link = end_point->m_Next;
                // Leaving at once is required, not just quicker: if the removed node was the last,
                // *link is now null and the loop's step would read m_Next through it.
                break;
            }
        }
        // Frees the end point as well, so the caller must clear the joint entry's m_EndPoint, as
        // DestroyJointEntry does.
        delete end_point;
    }

    // Deletes the entry's joint and its end point at the other component;
    // the entry itself stays, disconnected.
    static void DestroyJointEntry(CollisionWorld* world, JointEntry* entry)
    {
        // Expects a connected entry; both callers check m_Joint first, one directly and the other
        // through FindJoint.
        qePhysics::DeleteJoint2D(world->m_World2D, entry->m_Joint);
        entry->m_Joint = 0;
        if (entry->m_EndPoint)
            UnlinkEndPoint(entry->m_EndPoint);
        entry->m_EndPoint = 0;
    }

    // Box2D takes a body's joints with it: before an object goes, every
    // joint at either end is deleted here, so that no entry keeps a joint
    // Box2D has freed. Entries of this component stay (disconnected), as do
    // the other components' entries ending here.
    static void DisconnectAllJoints(CollisionWorld* world, CollisionComponent2D* component)
    {
        // First the joints made by other components that end here. Each pass takes the head of the
        // list, so the end point is removed directly without the search in UnlinkEndPoint.
        while (JointEndPoint* end_point = component->m_JointEndPoints)
        {
            component->m_JointEndPoints = end_point->m_Next;
            JointEntry* entry = end_point->m_JointEntry;
            qePhysics::DeleteJoint2D(world->m_World2D, entry->m_Joint);
            // The entry belongs to the other component and outlives this loop. Clearing both
            // fields makes later calls there answer JOINT_RESULT_NOT_CONNECTED and keeps its own
            // cleanup from touching the freed joint or end point.
            entry->m_Joint = 0;
            entry->m_EndPoint = 0;
            delete end_point;
        }
        // Then the joints this component made. DestroyJointEntry removes their end points from the
        // other components' lists but frees no entry, so reading m_Next afterwards is fine.
        for (JointEntry* entry = component->m_Joints; entry; entry = entry->m_Next)
        {
            // Entries disconnected earlier, because the object at their other end went, have no
            // joint left to delete.
            if (entry->m_Joint)
                DestroyJointEntry(world, entry);
        }
    }

    // Also finds disconnected entries, which is why ConnectJoint2D refuses their ids. Callers that
    // need a live joint use FindJoint instead.
    static JointEntry* FindJointEntry(CollisionComponent* component, uint64_t id)
    {
        for (JointEntry* entry = Of(component)->m_Joints; entry; entry = entry->m_Next)
        {
            if (entry->m_Id == id)
                return entry;
        }
        return 0;
    }

    // The connected joint with that id, or the result that says why not.
    static JointResult FindJoint(CollisionComponent* component, uint64_t id, JointEntry** out_entry)
    {
        // The entry is handed out only with JOINT_RESULT_OK; on the other results the caller's
        // pointer is left as it was.
        JointEntry* entry = FindJointEntry(component, id);
        if (!entry)
            return JOINT_RESULT_ID_NOT_FOUND;
        if (!entry->m_Joint)
            return JOINT_RESULT_NOT_CONNECTED;
        *out_entry = entry;
        return JOINT_RESULT_OK;
    }

    // Makes the joint in the physics world first and records it afterwards, so every refusal
    // leaves both components' lists unchanged. The entry goes to component_a, which owns the id,
    // and the end point to component_b.
    static JointResult ConnectJoint2D(CollisionWorld* world, CollisionComponent* component_a, uint64_t id,
                                      const qeVMath::Vector3& position_a, CollisionComponent* component_b,
                                      const qeVMath::Vector3& position_b, qePhysics::JointType type,
                                      const qePhysics::ConnectJointParams& params)
    {
        // Box2D does not allow joints to be created while the world is in the middle of a step,
        // for instance from a contact callback.
        if (qePhysics::IsWorldLocked2D(world->m_World2D))
            return JOINT_RESULT_PHYSICS_LOCKED;
        if (FindJointEntry(component_a, id))
            return JOINT_RESULT_ID_EXISTS;
        // Both ends need a live object. This also keeps the rule that a component without an
        // object has no connected joints, on which DestroyComponent2D relies.
        if (!component_a->m_Object2D || !component_b || !component_b->m_Object2D)
            return JOINT_RESULT_UNKNOWN_ERROR;
        // Objects of another world, one object twice and bad values are
        // refused (and logged) by the physics world.
        qePhysics::HJoint2D joint = qePhysics::CreateJoint2D(world->m_World2D, component_a->m_Object2D, position_a,
                                                             component_b->m_Object2D, position_b, (uint32_t)type, params);
        if (!joint)
            return JOINT_RESULT_UNKNOWN_ERROR;
        JointEntry* entry = new JointEntry();
        entry->m_Id = id;
        entry->m_Type = type;
        entry->m_Joint = joint;
        entry->m_Next = Of(component_a)->m_Joints;
        Of(component_a)->m_Joints = entry;
        // The mirror record at component_b. Without it, deleting component_b's object would leave
        // this entry holding a joint that Box2D has already freed.
        JointEndPoint* end_point = new JointEndPoint();
        end_point->m_Owner = Of(component_b);
        end_point->m_JointEntry = entry;
        end_point->m_Next = Of(component_b)->m_JointEndPoints;
        Of(component_b)->m_JointEndPoints = end_point;
        // Closes the circle between the two records: the entry finds its end point when the owner
        // disconnects, and the end point finds its entry when component_b's object goes.
        entry->m_EndPoint = end_point;
        return JOINT_RESULT_OK;
    }

    // Unlike the loss of an object, an explicit disconnect removes the entry too, so the id can be
    // used for a new joint straight away.
    static JointResult DisconnectJoint2D(CollisionWorld* world, CollisionComponent* component, uint64_t id)
    {
        JointEntry* entry = 0;
        JointResult result = FindJoint(component, id, &entry);
        if (result != JOINT_RESULT_OK)
            return result;
        // Must come before the entry is freed: the joint handle and the end point to unlink are
        // both read from it.
        DestroyJointEntry(world, entry);
        for (JointEntry** link = &Of(component)->m_Joints; *link; link = &(*link)->m_Next)
        {
            if (*link == entry)
            {
                *link = entry->m_Next;
                // As in UnlinkEndPoint, going on after removing the last node would step through a
                // null link.
                break;
            }
        }
        delete entry;
        return JOINT_RESULT_OK;
    }

    static JointResult ReadJointParams2D(CollisionWorld* world, CollisionComponent* component, uint64_t id,
                                         qePhysics::JointType* out_type, qePhysics::ConnectJointParams* out_params)
    {
        JointEntry* entry = 0;
        JointResult result = FindJoint(component, id, &entry);
        if (result != JOINT_RESULT_OK)
            return result;
        *out_type = entry->m_Type;
        // The type stored at connect time is passed along, because the parameters are read
        // according to the kind of joint. The type is already written to out_type even if this
        // read fails.
        return qePhysics::GetJointParams2D(world->m_World2D, entry->m_Joint, (uint32_t)entry->m_Type, *out_params)
                   ? JOINT_RESULT_OK
                   : JOINT_RESULT_UNKNOWN_ERROR;
    }

    // Answered from the entry alone, so the physics world is not asked. A disconnected entry still
    // knows its type but reports JOINT_RESULT_NOT_CONNECTED.
    static JointResult ReadJointType2D(CollisionWorld*, CollisionComponent* component, uint64_t id, qePhysics::JointType* out_type)
    {
        JointEntry* entry = 0;
        JointResult result = FindJoint(component, id, &entry);
        if (result == JOINT_RESULT_OK)
            *out_type = entry->m_Type;
        return result;
    }

    // Changes the parameters of the existing joint in place; the type stays the one it was
    // connected with, and params is read as that type.
    static JointResult WriteJointParams2D(CollisionWorld* world, CollisionComponent* component, uint64_t id,
                                          const qePhysics::ConnectJointParams& params)
    {
        JointEntry* entry = 0;
        JointResult result = FindJoint(component, id, &entry);
        if (result != JOINT_RESULT_OK)
            return result;
        return qePhysics::SetJointParams2D(world->m_World2D, entry->m_Joint, (uint32_t)entry->m_Type, params) ? JOINT_RESULT_OK
                                                                                                              : JOINT_RESULT_UNKNOWN_ERROR;
    }

    // Box2D answers reactions as impulses times 1 / time step. Before the
    // world's first step there is no time step and no impulse: the answer
    // is zero rather than a division by zero. One of the two outs is given.
    static JointResult ReadJointReaction(CollisionWorld* world, CollisionComponent* component, uint64_t id, qeVMath::Vector3* out_force,
                                         float* out_torque)
    {
        JointEntry* entry = 0;
        JointResult result = FindJoint(component, id, &entry);
        if (result != JOINT_RESULT_OK)
            return result;
        // The joint is looked up before this test, so an unknown or disconnected id gives its
        // error even before the first step.
        if (world->m_LastTimeStep <= 0.0f)
        {
            if (out_force)
                *out_force = qeVMath::Vector3(0.0f, 0.0f, 0.0f);
            else
                *out_torque = 0.0f;
            return JOINT_RESULT_OK;
        }
        // Turns the impulse of the last step into a force or torque. A step of 0.02 gives a factor
        // of 50, so an impulse of 0.1 is reported as 5.
        float inv_dt = 1.0f / world->m_LastTimeStep;
        bool ok = out_force ? qePhysics::GetJointReactionForce2D(world->m_World2D, entry->m_Joint, *out_force, inv_dt)
                            : qePhysics::GetJointReactionTorque2D(world->m_World2D, entry->m_Joint, *out_torque, inv_dt);
        return ok ? JOINT_RESULT_OK : JOINT_RESULT_UNKNOWN_ERROR;
    }

    static JointResult ReadJointReactionForce2D(CollisionWorld* world, CollisionComponent* component, uint64_t id,
                                                qeVMath::Vector3* out_force)
    {
        return ReadJointReaction(world, component, id, out_force, 0);
    }

    static JointResult ReadJointReactionTorque2D(CollisionWorld* world, CollisionComponent* component, uint64_t id, float* out_torque)
    {
        return ReadJointReaction(world, component, id, 0, out_torque);
    }

    // ------------------------------------------------------------------ objects and tile grids

    static TileGridResource* TileMapOf(const CollisionObjectResource* resource)
    {
        // Null when the resource has no tile map among its shapes. The bit is tested first, so
        // m_TileGridResource is used only when it is marked as present, and callers use the null
        // result as their test for a grid object.
        return (resource->m_TileGrid & COLLISION_OBJECT_TILE_GRID_BIT) ? resource->m_TileGridResource : 0;
    }

    // Packs the three switches into the flag word SetGridShapeHull takes: horizontal flip in bit
    // 0, vertical in bit 1, rotation in bit 2. Horizontal flip with rotation gives 1 | 4 = 5. Only
    // the lowest bit of each argument counts.
    static uint32_t CellFlags(uint32_t flip_horizontal, uint32_t flip_vertical, uint32_t rotate90)
    {
        return (flip_horizontal & 1) | (flip_vertical & 1) << 1 | (rotate90 & 1) << 2;
    }

    // Fills every layer's grid from the tile map's cells: each cell with a
    // tile whose hull has points gets that hull, its flips and the filter of
    // the hull's group; each layer is switched on or off as it is shown.
    static void SetupGridCells(CollisionWorld* world, CollisionComponent* component)
    {
        // Nothing can be filled without a map, its texture set and the hulls in it; the grids then
        // stay as the caller left them.
        TileGridResource* map = TileMapOf(component->m_Resource);
        if (!map || !map->m_TextureSet || !map->m_TextureSet->m_HullSet)
            return;
        const qePhysics::HullSet2D* hulls = map->m_TextureSet->m_HullSet;
        const qeArray<uint64_t>& groups = map->m_TextureSet->m_HullCollisionGroups;
        const qeGameSystemYDF::TileGrid* grid = map->m_TileGrid;
        uint32_t layer_count = map->m_GridShapes.Size();
        qePhysics::HCollisionObject2D object = component->m_Object2D;
        // Layer i of the map fills shape i of the object, since the tile map's shapes come first
        // there. The second bound stops at the shorter count if the map has fewer layers than
        // there are grid shapes.
        for (uint32_t i = 0; i < layer_count && i < grid->m_Layers.m_Count; ++i)
        {
            const qeGameSystemYDF::TileLayer& layer = grid->m_Layers[i];
            for (uint32_t j = 0; j < layer.m_Cell.m_Count; ++j)
            {
                const qeGameSystemYDF::TileCell& cell = layer.m_Cell[j];
                uint32_t tile = cell.m_Tile;
                // Covers both tile numbers beyond the hull set and tiles that have no collision
                // outline. Such cells are not written at all, so the grid must have been cleared
                // beforehand, as TakeObject does.
                if (tile >= hulls->m_HullCount || hulls->m_Hulls[tile].m_Count == 0)
                    continue;
                // Cell positions can be negative, while the grid counts from 0 at the map's lowest
                // corner. With m_MinX = -5, a cell at x = -3 lands in column 2. The 64-bit
                // subtraction keeps the difference from overflowing.
                uint32_t column = (uint32_t)((int64_t)cell.m_X - map->m_MinX);
                uint32_t row = (uint32_t)((int64_t)cell.m_Y - map->m_MinY);
                qePhysics::SetGridShapeHull(object, i, row, column, tile, CellFlags(cell.m_HFlip, cell.m_VFlip, cell.m_Rotate90));
                // Cells are numbered row by row, and each has its own filter. In a map 10 cells
                // wide, column 2 of row 1 is child 12.
                uint32_t child = column + row * map->m_Width;
                // A tile with a hull but no group of its own gets group 0 instead of a read past
                // the end of the group list.
                uint16_t group = tile < groups.Size() ? LookUpGroupBit(world, groups[tile], false) : 0;
                qePhysics::SetCollisionObjectFilter(object, i, child, group, component->m_Mask);
            }
            qePhysics::SetGridShapeEnable(object, i, layer.m_IsVisible != 0);
        }
    }

    static void DeletePhysicsObject2D(CollisionWorld* world, CollisionComponent* component)
    {
        // Lets TakeObject call this for a component that has no object yet, and makes a second
        // deletion do nothing.
        if (!component->m_Object2D)
            return;
        // The order matters: joints are deleted while both bodies exist, the hook then sees a body
        // that is still valid, and only after that is the object freed and its handle cleared.
        DisconnectAllJoints(world, Of(component));
        if (g_ObjectDeletedHook)
            g_ObjectDeletedHook(qePhysics::GetBody2D(component->m_Object2D));
        qePhysics::DeleteCollisionObject2D(world->m_World2D, component->m_Object2D);
        component->m_Object2D = 0;
    }

    // Puts a new object in place of the component's old one (which is
    // deleted only now that the new one exists) and fills its grids.
    static void TakeObject(CollisionWorld* world, CollisionComponent* component, qePhysics::HCollisionObject2D object)
    {
        DeletePhysicsObject2D(world, component);
        // Has to be set before SetupGridCells, which reads the object from the component rather
        // than taking it as an argument.
        component->m_Object2D = object;
        if (TileMapOf(component->m_Resource))
        {
            // SetupGridCells writes only cells that have a hull, so all others must be emptied
            // here first.
            qePhysics::ClearGridShapeHulls(object);
            SetupGridCells(world, component);
        }
    }

    // Used for both the first creation and a reload. If the physics world makes no object, the
    // function returns before TakeObject, so an old object stays in use with its joints intact.
    static bool CreatePhysicsObject2D(CollisionObjectContext*, CollisionWorld* world, CollisionComponent* component, bool enabled)
    {
        qePhysics::CollisionObjectParams params;
        FillCollisionObjectParams(world, component, enabled, &params);
        const CollisionObjectResource* resource = component->m_Resource;
        qePhysics::HCollisionObject2D object =
            qePhysics::NewCollisionObject2D(world->m_World2D, params, (const qePhysics::HCollisionShape2D*)resource->m_Shapes,
                                            resource->m_ShapeTranslations, resource->m_ShapeRotations, resource->m_ShapeCount);
        if (!object)
            return false;
        TakeObject(world, component, object);
        return true;
    }

    // Whether the component's object is enabled in the world now.
    static bool IsObjectEnabled(const CollisionComponent* component)
    {
        // Needs both conditions: being in the update list and having an object that is enabled.
        // IsComponentEnabled2D below asks only about the object.
        return IsAddedToUpdate(component) && component->m_Object2D && qePhysics::IsEnabled2D(component->m_Object2D);
    }

    // A tile map reloaded while the game runs: in debug mode the objects
    // made from it are re-created from its new grids (the resource's other
    // shapes are left out) before the step. The map's changed flag is
    // cleared once every object of the world built on it is re-made.
    static void RefreshChangedTileMaps(CollisionObjectContext*, CollisionWorld* world)
    {
        if (!qeYlib::GetDebugFlag())
            return;
        bool refreshed = false;
        for (uint32_t i = 0; i < world->m_Components.Size(); ++i)
        {
            CollisionComponent* component = world->m_Components[i];
            TileGridResource* map = TileMapOf(component->m_Resource);
            // Skips components without a tile map, maps that have not been reloaded, and maps
            // without grid shapes, from which no object could be built.
            if (!map || !(map->m_HeightAndFlags & TILE_GRID_RELOADED_BIT) || map->m_GridShapes.Empty())
                continue;
            // The object keeps the state it had, as a reload does.
            qePhysics::CollisionObjectParams params;
            FillCollisionObjectParams(world, component, IsObjectEnabled(component), &params);
            qePhysics::HCollisionObject2D object =
                qePhysics::NewCollisionObject2D(world->m_World2D, params, map->m_GridShapes.Begin(), map->m_GridShapes.Size());
            if (object)
                TakeObject(world, component, object);
            // Set even when no new object could be made; the component then keeps its old one, and
            // the attempt is not repeated at each step.
            refreshed = true;
        }
        // A second pass, because several components can share one map. Clearing the flag in the
        // first loop would make the later ones skip their refresh and keep objects with the old
        // grids.
        for (uint32_t i = 0; refreshed && i < world->m_Components.Size(); ++i)
        {
            TileGridResource* map = TileMapOf(world->m_Components[i]->m_Resource);
            if (map)
                map->m_HeightAndFlags &= ~TILE_GRID_RELOADED_BIT;
        }
    }

    // ------------------------------------------------------------------ world and component life

    static bool NewPhysicsWorld2D(CollisionObjectContext* context, CollisionWorld* world, const qePhysics::WorldParams& params)
    {
        world->m_World2D = qePhysics::NewWorld2D(context->m_Context2D, params);
        return world->m_World2D != 0;
    }

    static void DeletePhysicsWorld2D(CollisionObjectContext* context, CollisionWorld* world)
    {
        // Deleting the world takes the remaining objects with it without going through
        // DeletePhysicsObject2D, so the hook is called here for each one while its body still
        // exists. With no hook set, the loop does not run.
        for (uint32_t i = 0; g_ObjectDeletedHook && i < world->m_Components.Size(); ++i)
        {
            if (world->m_Components[i]->m_Object2D)
                g_ObjectDeletedHook(qePhysics::GetBody2D(world->m_Components[i]->m_Object2D));
        }
        qePhysics::DeleteWorld2D(context->m_Context2D, world->m_World2D);
        world->m_World2D = 0;
    }

    static CollisionComponent* NewComponent2D()
    {
        // The empty parentheses zero the struct, so the component starts with no object, empty
        // joint lists and no flips.
        CollisionComponent2D* component = new CollisionComponent2D();
        return &component->m_BaseComponent;
    }

    static void DestroyComponent2D(CollisionObjectContext*, CollisionWorld* world, CollisionComponent* component)
    {
        // Also empties the end point list, so no other component's entry refers to this one after
        // it is freed. Without an object there is nothing to empty, since connecting requires an
        // object at both ends.
        DeletePhysicsObject2D(world, component);
        // The entries this component made: their joints went with the object.
        while (JointEntry* entry = Of(component)->m_Joints)
        {
            Of(component)->m_Joints = entry->m_Next;
            delete entry;
        }
        // Freed through Of, because the allocation was a CollisionComponent2D and deleting it as
        // its base type would be wrong.
        delete Of(component);
    }

    // A component without an object is passed over silently; its state is then decided when an
    // object is created.
    static void SetEnabled2D(CollisionWorld* world, CollisionComponent* component, bool enabled)
    {
        if (component->m_Object2D)
            qePhysics::SetEnabled2D(world->m_World2D, component->m_Object2D, enabled);
    }

    // The new object starts as the old one was: enabled only when the
    // component is in the update list with its object enabled. The flags
    // stay, so a disabled component stays disabled and one not yet added
    // gets its enabled flag applied when it is added.
    static bool Reload2D(CollisionObjectContext* context, CollisionWorld* world, CollisionComponent* component)
    {
        // The old object's state is read before the call, as the object is gone once the new one
        // has taken its place.
        return CreatePhysicsObject2D(context, world, component, IsObjectEnabled(component));
    }

    static void StepPhysicsWorld2D(CollisionObjectContext*, CollisionWorld* world, const qePhysics::StepCallbacks& step)
    {
        qePhysics::StepWorld2D(world->m_World2D, TrimReportCallbacks(world, step));
    }

    static void SetDrawDebug2D(CollisionWorld* world, bool enabled)
    {
        qePhysics::SetDrawDebug2D(world->m_World2D, enabled);
    }

    static qeMessage::HSocket GetSocket2D(CollisionObjectContext* context)
    {
        return qePhysics::GetSocket2D(context->m_Context2D);
    }

    static bool RequestRayCast2D(CollisionWorld* world, const qePhysics::RayCastRequest& request)
    {
        return qePhysics::RequestRayCast2D(world->m_World2D, request);
    }

    static void ApplyForce2D(CollisionObjectContext* context, CollisionComponent* component, const qeVMath::Vector3& force,
                             const qeVMath::Vector3& position)
    {
        // With no object the force is dropped without an error.
        if (component->m_Object2D)
            qePhysics::ApplyForce2D(context->m_Context2D, component->m_Object2D, force, position);
    }

    // The object handle is passed on without a test, so the caller has to make sure the component
    // has an object.
    static void GetVelocity2D(CollisionObjectContext* context, CollisionComponent* component, qeVMath::Vector3* linear,
                              qeVMath::Vector3* angular)
    {
        *linear = qePhysics::GetLinearVelocity2D(context->m_Context2D, component->m_Object2D);
        *angular = qePhysics::GetAngularVelocity2D(context->m_Context2D, component->m_Object2D);
    }

    // ------------------------------------------------------------------ grid messages

    template <typename T>
    static const T* GridMessage(const qeMessage::Message* message)
    {
        // The data is read as T only if the descriptor is the one of T and at least sizeof(T)
        // bytes arrived. Otherwise the result is null, which OnMessage2D turns into
        // RESULT_UNKNOWN_ERROR.
        return message->m_Descriptor == T::m_YDFDescriptor && message->m_DataSize >= sizeof(T) ? (const T*)message->m_Data : 0;
    }

    // Sets or clears one cell of a tile grid at run time. All indices are checked before anything
    // changes, then the hull is written and the cell's filter brought in line with it.
    static Result SetGridShapeHullMessage(CollisionWorld* world, CollisionComponent* component, const qeGameSystemYDF::SetGridShapeHull* ddf)
    {
        TileGridResource* map = TileMapOf(component->m_Resource);
        if (!map)
        {
            qeLogError("Hulls can only be set for collision objects with tile grids as shape.");
            return RESULT_UNKNOWN_ERROR;
        }
        // Rows and columns count from 0, so in a map 10 cells wide the last valid column is 9. The
        // check also keeps the child index below within the grid.
        if (ddf->m_Row >= TileGridHeight(map) || ddf->m_Column >= map->m_Width)
        {
            qeLogError("SetGridShapeHull: <row,column> out of bounds");
            return RESULT_UNKNOWN_ERROR;
        }
        const qeArray<uint64_t>* groups = map->m_TextureSet ? &map->m_TextureSet->m_HullCollisionGroups : 0;
        // GRID_CELL_EMPTY is let through before the range test, since it is the value that clears
        // a cell rather than an index. Any other hull needs an entry in the group list, which is
        // read further down.
        if (ddf->m_Hull != qePhysics::GRID_CELL_EMPTY && (!groups || ddf->m_Hull >= groups->Size()))
        {
            qeLogError("SetGridShapHull: specified hull index is out of bounds.");
            return RESULT_UNKNOWN_ERROR;
        }
        uint32_t flags = CellFlags(ddf->m_FlipHorizontal, ddf->m_FlipVertical, ddf->m_Rotate90);
        // The shape index has not been checked up to here; a failure reported by this call is what
        // stops a message with an unusable one.
        if (!qePhysics::SetGridShapeHull(component->m_Object2D, ddf->m_Shape, ddf->m_Row, ddf->m_Column, ddf->m_Hull, flags))
        {
            qeLogError("SetGridShapeHull: unable to set hull %d for shape %d", (int)ddf->m_Hull, (int)ddf->m_Shape);
            return RESULT_UNKNOWN_ERROR;
        }
        // The same row-by-row numbering as in SetupGridCells: row 2, column 3 in a map 10 wide is
        // child 23.
        uint32_t child = ddf->m_Row * map->m_Width + ddf->m_Column;
        // A cleared cell keeps group 0 and mask 0, so no filter of the hull it held before is left
        // behind.
        uint16_t group = 0, mask = 0;
        if (ddf->m_Hull != qePhysics::GRID_CELL_EMPTY)
        {
            // groups cannot be null here: the range test above has already returned for a real
            // hull without a group list.
            group = LookUpGroupBit(world, (*groups)[ddf->m_Hull], false);
            mask = component->m_Mask;
        }
        qePhysics::SetCollisionObjectFilter(component->m_Object2D, ddf->m_Shape, child, group, mask);
        return RESULT_OK;
    }

    // Handles the two grid messages; any other message is ignored and still answers RESULT_OK.
    static Result OnMessage2D(CollisionObjectContext*, CollisionWorld* world, CollisionComponent* component,
                              const qeMessage::Message* message)
    {
        if (message->m_Id == qeGameSystemYDF::SetGridShapeHull::m_YDFDescriptor->m_NameHash)
        {
            const qeGameSystemYDF::SetGridShapeHull* ddf = GridMessage<qeGameSystemYDF::SetGridShapeHull>(message);
            return ddf ? SetGridShapeHullMessage(world, component, ddf) : RESULT_UNKNOWN_ERROR;
        }
        if (message->m_Id == qeGameSystemYDF::EnableGridShapeLayer::m_YDFDescriptor->m_NameHash)
        {
            const qeGameSystemYDF::EnableGridShapeLayer* ddf = GridMessage<qeGameSystemYDF::EnableGridShapeLayer>(message);
            if (!ddf)
                return RESULT_UNKNOWN_ERROR;
            if (!TileMapOf(component->m_Resource))
            {
                qeLogError("Layer visibility can only be set on tile grids");
                return RESULT_UNKNOWN_ERROR;
            }
            qePhysics::SetGridShapeEnable(component->m_Object2D, ddf->m_Shape, ddf->m_Enable != 0);
        }
        return RESULT_OK;
    }

    // ------------------------------------------------------------------ properties

    static PropertyResult GetProperty2D(CollisionObjectContext* context, CollisionWorld*, CollisionComponent* component, uint64_t id,
                                        PropertyValue* out_value)
    {
        qePhysics::HCollisionObject2D object = component->m_Object2D;
        // Without an object there are no values to read, so even a known property id is reported
        // as not found.
        if (!object)
            return PROPERTY_RESULT_NOT_FOUND;
        PropertyVariant& value = out_value->m_Variant;
        if (id == PROP_LINEAR_VELOCITY)
            value = PropertyVariant::FromVector3(qePhysics::GetLinearVelocity2D(context->m_Context2D, object));
        else if (id == PROP_ANGULAR_VELOCITY)
            value = PropertyVariant::FromVector3(qePhysics::GetAngularVelocity2D(context->m_Context2D, object));
        else if (id == PROP_LINEAR_DAMPING)
            value = PropertyVariant::FromNumber(qePhysics::GetLinearDamping2D(object));
        else if (id == PROP_ANGULAR_DAMPING)
            value = PropertyVariant::FromNumber(qePhysics::GetAngularDamping2D(object));
        else if (id == PROP_MASS)
            value = PropertyVariant::FromNumber(qePhysics::GetMass2D(object));
        else if (id == PROP_BULLET)
            value = PropertyVariant::FromBoolean(qePhysics::IsBullet2D(object));
        else
            return PROPERTY_RESULT_NOT_FOUND;
        return PROPERTY_RESULT_OK;
    }

    static PropertyResult SetProperty2D(CollisionObjectContext* context, CollisionWorld*, CollisionComponent* component, uint64_t id,
                                        const PropertyVariant& value)
    {
        qePhysics::HCollisionObject2D object = component->m_Object2D;
        if (!object)
            return PROPERTY_RESULT_NOT_FOUND;
        // Every check runs before any setter: the id decides the expected type, then the type and
        // the value itself are tested. A refused value therefore leaves the object as it was.
        PropertyType type;
        if (id == PROP_LINEAR_VELOCITY || id == PROP_ANGULAR_VELOCITY)
            type = PROPERTY_TYPE_VECTOR3;
        else if (id == PROP_LINEAR_DAMPING || id == PROP_ANGULAR_DAMPING)
            type = PROPERTY_TYPE_NUMBER;
        else if (id == PROP_BULLET)
            type = PROPERTY_TYPE_BOOLEAN;
        else if (id == PROP_MASS)
            return PROPERTY_RESULT_READ_ONLY;
        else
            return PROPERTY_RESULT_NOT_FOUND;
        // No conversion is tried: a number given for a velocity, or a boolean for a damping, is
        // refused.
        if (value.m_Type != type)
            return PROPERTY_RESULT_TYPE_MISMATCH;
        // Keeps infinities and NaN out of the simulation, where they would spread from one body to
        // those it touches.
        if (!IsFinitePhysicsValue(value))
            return PROPERTY_RESULT_UNSUPPORTED_VALUE;
        if (id == PROP_LINEAR_VELOCITY)
            qePhysics::SetLinearVelocity2D(context->m_Context2D, object, value.GetVector3());
        else if (id == PROP_ANGULAR_VELOCITY)
            qePhysics::SetAngularVelocity2D(context->m_Context2D, object, value.GetVector3());
        else if (id == PROP_LINEAR_DAMPING)
            qePhysics::SetLinearDamping2D(object, (float)value.m_Number);
        else if (id == PROP_ANGULAR_DAMPING)
            qePhysics::SetAngularDamping2D(object, (float)value.m_Number);
        else
            qePhysics::SetBullet2D(object, value.m_Bool);
        return PROPERTY_RESULT_OK;
    }

    // ------------------------------------------------------------------ operations table

    static bool IsComponentEnabled2D(CollisionWorld*, CollisionComponent* component)
    {
        // Looks at the object alone and does not ask whether the component is in the update list,
        // as IsObjectEnabled does.
        return component->m_Object2D && qePhysics::IsEnabled2D(component->m_Object2D);
    }

    static void WakeComponent2D(CollisionWorld*, CollisionComponent* component)
    {
        qePhysics::Wakeup2D(component->m_Object2D);
    }

    static void CastRayImmediate2D(CollisionWorld* world, const qePhysics::RayCastRequest& request,
                                   qeArray<qePhysics::RayCastResult>& results)
    {
        qePhysics::RayCast2D(world->m_World2D, request, results);
    }

    static void SetWorldGravity2D(CollisionWorld* world, const qeVMath::Vector3& gravity)
    {
        qePhysics::SetGravity2D(world->m_World2D, gravity);
    }

    static qeVMath::Vector3 GetWorldGravity2D(CollisionWorld* world)
    {
        return qePhysics::GetGravity2D(world->m_World2D);
    }

    // A flip mirrors the object's shapes; asking for the state it already
    // has changes nothing.
    static void Flip(CollisionWorld* world, CollisionComponent* component, uint8_t bit, bool flipped)
    {
        CollisionComponent2D* c = Of(component);
        // FlipH2D and FlipV2D take no target state, they only mirror. The stored bit turns the
        // caller's wished state into a mirror or nothing; without it, asking twice for a flip
        // would undo it.
        if (((c->m_FlipFlags & bit) != 0) == flipped)
            return;
        if (bit == FLIP_HORIZONTAL)
            qePhysics::FlipH2D(world->m_World2D, component->m_Object2D);
        else
            qePhysics::FlipV2D(world->m_World2D, component->m_Object2D);
        // Only the bit of this axis changes. With flags 1, a vertical flip gives 3, and taking the
        // horizontal one back then leaves 2.
        c->m_FlipFlags = flipped ? (uint8_t)(c->m_FlipFlags | bit) : (uint8_t)(c->m_FlipFlags & ~bit);
    }

    static void FlipComponentHorizontally2D(CollisionWorld* world, CollisionComponent* component, bool flipped)
    {
        Flip(world, component, FLIP_HORIZONTAL, flipped);
    }

    static void FlipComponentVertically2D(CollisionWorld* world, CollisionComponent* component, bool flipped)
    {
        Flip(world, component, FLIP_VERTICAL, flipped);
    }

    static uint64_t GetComponentGroup2D(CollisionWorld* world, CollisionComponent* component)
    {
        // The object stores its group as a bit, while callers work with name hashes, so the bit is
        // translated back through the world's group table.
        return GroupHashFromBits(world, qePhysics::GetGroup2D(world->m_World2D, component->m_Object2D));
    }

    static bool SetComponentGroup2D(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash)
    {
        // A result of 0 means there is no bit for this group. The function then returns false
        // before the object is touched, as the two mask functions below do as well.
        uint16_t bit = LookUpGroupBit(world, group_hash, true);
        if (!bit)
            return false;
        qePhysics::SetGroup2D(world->m_World2D, component->m_Object2D, bit);
        return true;
    }

    static bool GetComponentMaskBit2D(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash, bool* out_in_mask)
    {
        // On false, out_in_mask is not written, so the caller must check the result before using
        // it.
        uint16_t bit = LookUpGroupBit(world, group_hash, true);
        if (!bit)
            return false;
        *out_in_mask = qePhysics::GetMaskBit2D(world->m_World2D, component->m_Object2D, bit);
        return true;
    }

    static bool SetComponentMaskBit2D(CollisionWorld* world, CollisionComponent* component, uint64_t group_hash, bool in_mask)
    {
        uint16_t bit = LookUpGroupBit(world, group_hash, true);
        if (!bit)
            return false;
        qePhysics::SetMaskBit2D(world->m_World2D, component->m_Object2D, bit, in_mask);
        return true;
    }

    static void SetComponentMass2D(CollisionWorld* world, CollisionComponent* component, float mass)
    {
        // The caller gets no result; a mass that cannot be set shows only in the log.
        if (!qePhysics::UpdateMass2D(world->m_World2D, component->m_Object2D, mass))
            qeLogError("The Update Mass function can be used only for Dynamic objects with shape area > 0");
    }

    // Shape indices count the resource's own shapes: those the tile map
    // lends come first in the object and are skipped. False for an index
    // past the shapes and for a shape other than a sphere or a box.
    static qePhysics::HCollisionShape2D ShapeAt(CollisionWorld* world, CollisionComponent* component, uint32_t index,
                                                uint32_t* out_resource_index)
    {
        const CollisionObjectResource* resource = component->m_Resource;
        // Added in 64 bits so that a huge index cannot wrap around to a valid one. With 2 tile map
        // shapes and 5 shapes in all, index 0 becomes 2, index 2 becomes 4, and index 3 becomes 5
        // and is refused.
        uint64_t k = (uint64_t)index + CollisionObjectTileGridShapeCount(resource);
        if (k >= resource->m_ShapeCount || !component->m_Object2D)
            return 0;
        *out_resource_index = (uint32_t)k;
        return qePhysics::GetCollisionShape2D(world->m_World2D, component->m_Object2D, (uint32_t)k);
    }

    static bool ReadComponentShape2D(CollisionWorld* world, CollisionComponent* component, uint32_t index, ShapeInfo* out_shape)
    {
        uint32_t k = 0;
        qePhysics::HCollisionShape2D shape = ShapeAt(world, component, index, &k);
        if (!shape)
            return false;
        const CollisionObjectResource* resource = component->m_Resource;
        // The type comes from the resource, while the sizes below come from the live shape and so
        // include earlier changes by WriteComponentShape2D.
        uint32_t type = resource->m_ShapeTypes[k];
        if (type == qeGameSystemYDF::SHAPE_TYPE_SPHERE)
        {
            float radius = 0.0f;
            qePhysics::GetCircleShapeRadius2D(world->m_World2D, shape, &radius);
            // Spheres are described by their diameter, so a radius of 1.5 is reported as 3. The
            // other two dimensions are not written.
            out_shape->m_Dimensions[0] = 2.0f * radius;
        }
        else if (type == qeGameSystemYDF::SHAPE_TYPE_BOX)
        {
            float width = 0.0f, height = 0.0f;
            // The rotation from the resource is needed to recover width and height, because a
            // Box2D box is a polygon that keeps only its corner points.
            qePhysics::GetBoxShapeDimensions2D(world->m_World2D, shape, resource->m_ShapeRotations[k], &width, &height);
            out_shape->m_Dimensions[0] = width;
            out_shape->m_Dimensions[1] = height;
            // A 2D box has no depth; the third dimension is filled with a fixed 1 so that the
            // caller does not read an unset value.
            out_shape->m_Dimensions[2] = 1.0f;
        }
        else
        {
            return false;
        }
        out_shape->m_Type = type;
        return true;
    }

    // A circle's broad-phase box follows its new radius at once; a box is
    // left to the next move of its body.
    static bool WriteComponentShape2D(CollisionWorld* world, CollisionComponent* component, uint32_t index, const ShapeInfo* shape_info)
    {
        uint32_t k = 0;
        qePhysics::HCollisionShape2D shape = ShapeAt(world, component, index, &k);
        const CollisionObjectResource* resource = component->m_Resource;
        // The null test must come first, since k is a valid index only when ShapeAt found a shape.
        // A size can be changed but not the kind of shape, so a differing type is refused.
        if (!shape || shape_info->m_Type != resource->m_ShapeTypes[k])
            return false;
        if (shape_info->m_Type == qeGameSystemYDF::SHAPE_TYPE_SPHERE)
        {
            // Halves the diameter back to a radius, the reverse of ReadComponentShape2D: 3 becomes
            // 1.5.
            qePhysics::SetCircleShapeRadius2D(world->m_World2D, shape, shape_info->m_Dimensions[0] * 0.5f);
            qePhysics::SynchronizeObject2D(world->m_World2D, component->m_Object2D);
            return true;
        }
        if (shape_info->m_Type == qeGameSystemYDF::SHAPE_TYPE_BOX)
        {
            // The setter takes half sizes, so a box of 4 by 2 is passed as 2 and 1. The third
            // dimension is ignored.
            qePhysics::SetBoxShapeDimensions2D(world->m_World2D, shape, resource->m_ShapeRotations[k],
                                               shape_info->m_Dimensions[0] * 0.5f, shape_info->m_Dimensions[1] * 0.5f);
            return true;
        }
        return false;
    }

    static uint32_t GetPhysicsEngineType2D(CollisionWorld*)
    {
        return PHYSICS_TYPE_2D;
    }

    static const CollisionWorldOps* GetOps2D()
    {
        // Filled by position, so the order must match the fields of CollisionWorldOps. The
        // compiler notices a swap only where the signatures differ: the horizontal and vertical
        // flip, for example, could change places unseen.
        static const CollisionWorldOps ops = {
            IsComponentEnabled2D,        //  0
            WakeComponent2D,             //  1
            CastRayImmediate2D,          //  2
            SetWorldGravity2D,           //  3
            GetWorldGravity2D,           //  4
            FlipComponentHorizontally2D, //  5
            FlipComponentVertically2D,   //  6
            GetComponentGroup2D,         //  7
            SetComponentGroup2D,         //  8
            GetComponentMaskBit2D,       //  9
            SetComponentMaskBit2D,       // 10
            SetComponentMass2D,          // 11
            FindResourceShape,           // 12
            ReadComponentShape2D,        // 13
            WriteComponentShape2D,       // 14
            GetPhysicsEngineType2D,      // 15
            ConnectJoint2D,              // 16
            DisconnectJoint2D,           // 17
            ReadJointParams2D,           // 18
            ReadJointType2D,             // 19
            WriteJointParams2D,          // 20
            ReadJointReactionForce2D,    // 21
            ReadJointReactionTorque2D,   // 22
        };
        return &ops;
    }

    const CollisionBackEnd* GetCollisionBackEnd2D()
    {
        // Also filled by position, in the field order of CollisionBackEnd. Being static, the table
        // lasts as long as the program, so the returned pointer can be kept.
        static const CollisionBackEnd back_end = {
            PHYSICS_TYPE_2D,
            "StepWorld2D",
            "rmtp_CollisionObjectBox2D",
            GetOps2D,
            NewPhysicsWorld2D,
            DeletePhysicsWorld2D,
            NewComponent2D,
            CreatePhysicsObject2D,
            DestroyComponent2D,
            SetEnabled2D,
            Reload2D,
            RefreshChangedTileMaps,
            StepPhysicsWorld2D,
            SetDrawDebug2D,
            GetSocket2D,
            RequestRayCast2D,
            ApplyForce2D,
            GetVelocity2D,
            OnMessage2D,
            GetProperty2D,
            SetProperty2D,
        };
        return &back_end;
    }
}
