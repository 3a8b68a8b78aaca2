// Collision object ("collisionobjectc") and convex shape ("convexshapec")
// resources on the 2D and the 3D world.
#include <qesdk/gamesys/collision_object.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/gamesys/tile_map.h>
#include <qesdk/physics/physics_2d.h>
#include <qesdk/physics/physics_3d.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

#include "res_type_private.h"

namespace qeGameSystem
{
    // Builds physics shapes from decoded descriptions and keeps them in resource records that the
    // factory creates, reloads and destroys. The physics context handed in with each call picks
    // the 2D or the 3D world, and a shape must be deleted through the world that made it. A
    // collision object's load fills a zeroed record step by step, so one release function can undo
    // a finished load or one that stopped halfway. Its shape arrays hold shapes borrowed from a
    // tile map first and its own after them. A convex shape record holds at most one shape, and a
    // reload swaps that shape inside the physics world before the old one is deleted.
    typedef qeGameSystemYDF::CollisionObjectDesc CollisionObjectDesc;
    typedef qeGameSystemYDF::ConvexShape         ConvexShapeDesc;

    // Box2D's polygon limit.
    static const uint32_t MAX_POLYGON_VERTICES_2D = 16;

    // The x and y of each (x, y, z) triple of `values` as a polygon; null
    // (logged) for fewer than 3 or more than 16 vertices, which the world
    // could not hold.
    static void* NewHullShape2D(qePhysics::HContext2D context, const float* values, uint32_t value_count, uint32_t shape_index)
    {
        // Both divisions round down, so leftover values that make no full triple are dropped: 12
        // values give k = 8 and 4 vertices, 11 values give k = 7 and 3 vertices.
        uint32_t k = (2 * value_count) / 3;
        uint32_t vertex_count = k / 2;
        if (vertex_count < 3 || vertex_count > MAX_POLYGON_VERTICES_2D)
        {
            qeLogError("Hull shape %u has %u vertices; a 2D hull needs 3 to %u", shape_index, vertex_count, MAX_POLYGON_VERTICES_2D);
            return 0;
        }
        // Sized for the largest count the test above lets through, 32 floats, so the copy below
        // cannot run past it.
        float points[2 * MAX_POLYGON_VERTICES_2D];
        // i counts output floats: i / 2 is the vertex and i % 2 picks x or y. For i = 3 that reads
        // values[4], the y of the second vertex; the z at values[5] is skipped.
        for (uint32_t i = 0; i < 2 * vertex_count; ++i)
            points[i] = values[3 * (i / 2) + (i % 2)];
        return qePhysics::NewPolygonShape2D(context, points, vertex_count);
    }

    static void LogRange(uint32_t shape_index)
    {
        qeLogError("Index out of range to shape data for shape index %d", (int)shape_index);
    }

    // Checks the vertex range, the triangle range and then each index before the world sees the
    // mesh. A failure of any of them is logged as a range error and gives null.
    static void* NewMeshShape3D(qePhysics::HContext3D context, const qeGameSystemYDF::CollisionShape* shapes, uint32_t j, uint32_t object_type)
    {
        const qeGameSystemYDF::Shape& shape = shapes->m_Shapes[j];
        // m_Index and m_Count are in floats, while the triangle fields on the next line are in
        // whole triangles, three indices each.
        uint64_t n = shapes->m_Data.m_Count, v = shape.m_Index, c = shape.m_Count;
        uint64_t triangles = shapes->m_Indices.m_Count / 3, ti = shape.m_TriangleIndex, tc = shape.m_TriangleCount;
        // Each range is tested as start <= size and then count <= size - start, so the subtraction
        // cannot wrap. With n = 36 and v = 9, a c of 12 passes because 27 floats remain, and
        // describes 4 vertices. Empty meshes and vertex data that is not in whole triples are
        // refused too.
        bool valid = v <= n && c <= n - v && c != 0 && c % 3 == 0 && ti <= triangles && tc <= triangles - ti && tc != 0;
        // Left null when the ranges are bad, and the loop below tests valid before it reads
        // through this pointer.
        const uint32_t* indices = valid ? shapes->m_Indices.m_Elements + 3 * ti : 0;
        // Indices count from the shape's own first vertex, not from the start of the shared data,
        // so with c = 12 only 0 to 3 are accepted. The loop stops at the first bad one.
        for (uint64_t i = 0; valid && i < 3 * tc; ++i)
            valid = indices[i] < c / 3;
        if (!valid)
        {
            LogRange(j);
            return 0;
        }
        return qePhysics::NewMeshShape3D(context, shapes->m_Data.m_Elements + v, (uint32_t)(c / 3), indices, (uint32_t)(3 * tc), object_type);
    }

    // The shape of embedded shape j on the context's world; null (logged)
    // when its values lie outside data or its type has no form there.
    static void* NewEmbeddedShape(const PhysicsContext* context, const qeGameSystemYDF::CollisionShape* shapes, uint32_t j,
                                  uint32_t object_type)
    {
        const qeGameSystemYDF::Shape& shape = shapes->m_Shapes[j];
        const float* data = shapes->m_Data.m_Elements;
        // Held in 64 bits so that the sums v + 1, v + 3 and v + c in the tests below do not wrap
        // for 32-bit values and slip past the check.
        uint64_t n = shapes->m_Data.m_Count, v = shape.m_Index, c = shape.m_Count;
        bool is_2d = context->m_PhysicsType == PHYSICS_TYPE_2D;
        switch (shape.m_ShapeType)
        {
        case qeGameSystemYDF::SHAPE_TYPE_SPHERE:
            // Spheres, boxes and capsules read a fixed number of floats from v, so m_Count plays
            // no part for them; only a hull or a mesh uses it.
            if (v + 1 > n)
                break;
            return is_2d ? qePhysics::NewCircleShape2D(context->m_Context2D, data[v])
                         : qePhysics::NewSphereShape3D(context->m_Context3D, data[v]);
        case qeGameSystemYDF::SHAPE_TYPE_BOX:
            if (v + 3 > n)
                break;
            return is_2d ? qePhysics::NewBoxShape2D(context->m_Context2D, qeVMath::Vector3(data[v], data[v + 1], data[v + 2]))
                         : qePhysics::NewBoxShape3D(context->m_Context3D, qeVMath::Vector3(data[v], data[v + 1], data[v + 2]));
        case qeGameSystemYDF::SHAPE_TYPE_CAPSULE:
            if (is_2d)
            {
                // The null makes the whole collision object fail to load, not just this shape; the
                // same holds for a mesh in 2D.
                qeLogError("%s", "Capsules are not supported in 2D.");
                return 0;
            }
            if (v + 2 > n)
                break;
            return qePhysics::NewCapsuleShape3D(context->m_Context3D, data[v], data[v + 1]);
        case qeGameSystemYDF::SHAPE_TYPE_HULL:
            if (v + c > n)
                break;
            // The 2D helper takes the number of floats, the 3D constructor the number of vertices:
            // c = 24 is passed on as 24 or as 8.
            return is_2d ? NewHullShape2D(context->m_Context2D, data + v, (uint32_t)c, j)
                         : qePhysics::NewHullShape3D(context->m_Context3D, data + v, (uint32_t)(c / 3));
        case qeGameSystemYDF::SHAPE_TYPE_TRIANGLE_MESH:
            if (is_2d)
            {
                qeLogError("Mesh collision shapes are not supported by the Box2D backend.");
                return 0;
            }
            return NewMeshShape3D(context->m_Context3D, shapes, j, object_type);
        default:
            qeLogError("Unknown or unsupported shape type: %d", (int)shape.m_ShapeType);
            return 0;
        }
        // Reached only through a break, that is, when a range test failed. The other failures log
        // their own message and return directly.
        LogRange(j);
        return 0;
    }

    // physics_type must be that of the context the shape was made with, since the pointer itself
    // does not tell which world it belongs to.
    static void DeleteShape(uint32_t physics_type, void* shape)
    {
        if (physics_type == PHYSICS_TYPE_2D)
            qePhysics::DeleteCollisionShape2D(shape);
        else
            qePhysics::DeleteCollisionShape3D(shape);
    }

    // Releases what a load made (also after a failed one); the record's
    // memory itself stays.
    static void ReleaseCollisionObject(uint32_t physics_type, qeResource::HFactory factory, CollisionObjectResource* resource)
    {
        // The bit is set as soon as the tile map reference is taken, before any shape is borrowed,
        // so the reference is given back even if the load failed right after.
        if ((resource->m_TileGrid & COLLISION_OBJECT_TILE_GRID_BIT) && resource->m_TileGridResource)
            qeResource::Release(factory, resource->m_TileGridResource);
        if (resource->m_Shapes)
        {
            // Starts behind the borrowed shapes, which belong to the tile map and must not be
            // deleted here. With 3 grid shapes and 2 embedded ones, only slots 3 and 4 are
            // deleted.
            for (uint32_t i = CollisionObjectTileGridShapeCount(resource); i < resource->m_ShapeCount; ++i)
                DeleteShape(physics_type, resource->m_Shapes[i]);
        }
        free(resource->m_Shapes);
        free(resource->m_ShapeTranslations);
        free(resource->m_ShapeRotations);
        free(resource->m_ShapeTypes);
        if (resource->m_Desc)
            qeYDF::FreeMessage(resource->m_Desc);
        // Leaves an empty record with no stale pointers, so a second release finds nothing to free
        // and a reload can copy new contents over it.
        memset(resource, 0, sizeof(*resource));
    }

    // Makes the four parallel arrays, indexed alike by shape. If one allocation fails, the others
    // stay in the record for ReleaseCollisionObject to free.
    static bool AllocateShapeArrays(CollisionObjectResource* resource, uint64_t count)
    {
        // No arrays are made for an empty list; m_Shapes stays null, which the caller takes to
        // mean that nothing is allocated yet.
        if (count == 0)
            return true;
        resource->m_Shapes = (void**)calloc(count, sizeof(void*));
        resource->m_ShapeTranslations = (qeVMath::Vector3*)calloc(count, sizeof(qeVMath::Vector3));
        resource->m_ShapeRotations = (qeVMath::Quat*)calloc(count, sizeof(qeVMath::Quat));
        resource->m_ShapeTypes = (uint32_t*)calloc(count, sizeof(uint32_t));
        if (resource->m_Shapes && resource->m_ShapeTranslations && resource->m_ShapeRotations && resource->m_ShapeTypes)
            return true;
        qeLogError("Out of memory for %llu collision shapes", (unsigned long long)count);
        return false;
    }

    // The grid shapes of the tile map named by collision_shape, borrowed
    // in front of the embedded ones; anything else there is ignored.
    static bool BorrowTileMapShapes(qeResource::HFactory factory, CollisionObjectResource* resource, uint32_t embedded_count)
    {
        const char* path = resource->m_Desc->m_CollisionShape;
        if (!path || !path[0])
            return true;
        void* got = 0;
        // A path that cannot be loaded is not an error here: the object goes on with its embedded
        // shapes, and fails later only if it has none.
        if (qeResource::Get(factory, path, &got) != qeResource::RESULT_OK)
            return true;
        qeResource::HResourceType tile_map_type = 0, got_type = 0;
        if (qeResource::GetTypeFromExtension(factory, "tilemapc", &tile_map_type) != qeResource::RESULT_OK ||
            qeResource::GetType(factory, got, &got_type) != qeResource::RESULT_OK || got_type != tile_map_type)
        {
            // The reference from Get must be given back here, since the record does not know of it
            // yet and its release would miss it.
            qeResource::Release(factory, got);
            return true;
        }
        TileGridResource* tile_map = (TileGridResource*)got;
        uint32_t g = tile_map->m_GridShapes.Size();
        // Recorded before the allocation below, so that a failure there still releases the tile
        // map. The shape count stays 0 until the slots are filled.
        resource->m_TileGrid = COLLISION_OBJECT_TILE_GRID_BIT;
        resource->m_TileGridResource = tile_map;
        // One allocation covers the borrowed and the embedded shapes, since the arrays never grow
        // later. The sum is made in 64 bits so that two large counts cannot wrap to a small one.
        if (!AllocateShapeArrays(resource, (uint64_t)g + embedded_count))
            return false;
        for (uint32_t i = 0; i < g; ++i)
        {
            resource->m_Shapes[i] = tile_map->m_GridShapes[i];
            resource->m_ShapeRotations[i] = qeVMath::Quat(0.0f, 0.0f, 0.0f, 0.0f);
        }
        resource->m_ShapeCount = g;
        // The number of borrowed shapes shares the field with the flag: for 3 grid shapes it holds
        // the bit and 3. Release needs this count to tell borrowed shapes from owned ones.
        resource->m_TileGrid |= g;
        return true;
    }

    // Expects a zeroed record and fills it in an order that ReleaseCollisionObject can undo at any
    // point. On false the caller must run that release; nothing is cleaned up here.
    static bool LoadCollisionObject(const PhysicsContext* context, qeResource::HFactory factory, const void* buffer, uint32_t size,
                                    CollisionObjectResource* resource, const char* filename)
    {
        uint32_t physics_type = (uint32_t)context->m_PhysicsType;
        // The decoded message stays with the record after a successful load and is freed by its
        // release, so desc and embedded below point into memory the record owns.
        if (!DecodeResourceDesc(buffer, size, &resource->m_Desc))
        {
            qeLogError("Failed to decode collision object '%s'", filename ? filename : "");
            return false;
        }
        const CollisionObjectDesc* desc = resource->m_Desc;
        // The world takes these as they stand, and a body given NaN or an
        // infinity moves to NaN at its first step.
        const struct { const char* m_Name; float m_Value; } numbers[] = {
            {"mass", desc->m_Mass},
            {"friction", desc->m_Friction},
            {"restitution", desc->m_Restitution},
            {"linear_damping", desc->m_LinearDamping},
            {"angular_damping", desc->m_AngularDamping},
        };
        for (const auto& number : numbers)
        {
            if (!isfinite(number.m_Value))
            {
                qeLogError("The collision object '%s' has the %s %f; it must be finite.", filename ? filename : "", number.m_Name,
                           (double)number.m_Value);
                return false;
            }
        }
        resource->m_Group = qeHashString64(desc->m_Group ? desc->m_Group : "");
        uint32_t mask_count = desc->m_Mask.m_Count;
        // Of 20 groups the first 16 are kept and the load goes on; without the cap the loop below
        // would write past m_Mask.
        if (mask_count > COLLISION_OBJECT_MAX_MASK_GROUPS)
        {
            qeLogWarning("The collision object '%s' has a collision mask containing more than 16 groups, the rest will be ignored.",
                         filename ? filename : "");
            mask_count = COLLISION_OBJECT_MAX_MASK_GROUPS;
        }
        // Slots past mask_count keep the zero they had in the cleared record.
        for (uint32_t i = 0; i < mask_count; ++i)
            resource->m_Mask[i] = qeHashString64(desc->m_Mask[i] ? desc->m_Mask[i] : "");

        const qeGameSystemYDF::CollisionShape* embedded = &desc->m_EmbeddedCollisionShape;
        uint32_t embedded_count = embedded->m_Shapes.m_Count;
        // Only the 2D world looks at collision_shape; in 3D the field is not read and the embedded
        // shapes are all there is.
        if (physics_type == PHYSICS_TYPE_2D && !BorrowTileMapShapes(factory, resource, embedded_count))
            return false;

        // An absent embedded list decodes as an empty one.
        if (!resource->m_Shapes && !AllocateShapeArrays(resource, embedded_count))
            return false;
        // One bad shape fails the whole object. The type is passed along because a 3D mesh is made
        // differently depending on the object it belongs to.
        for (uint32_t j = 0; j < embedded_count; ++j)
        {
            void* shape = NewEmbeddedShape(context, embedded, j, (uint32_t)desc->m_Type);
            if (!shape)
                return false;
            const qeGameSystemYDF::Shape& source = embedded->m_Shapes[j];
            // Appends behind whatever is there: with 3 borrowed grid shapes the first embedded one
            // goes to slot 3, without a tile map to slot 0.
            uint32_t p = resource->m_ShapeCount;
            resource->m_Shapes[p] = shape;
            resource->m_ShapeTranslations[p] = qeVMath::Vector3(source.m_Position.m_X, source.m_Position.m_Y, source.m_Position.m_Z);
            resource->m_ShapeRotations[p] =
                qeVMath::Quat(source.m_Rotation.m_X, source.m_Rotation.m_Y, source.m_Rotation.m_Z, source.m_Rotation.m_W);
            resource->m_ShapeTypes[p] = (uint32_t)source.m_ShapeType;
            // Raised only once the slot is filled, so that after a failure at a later shape the
            // release deletes exactly the shapes made so far.
            resource->m_ShapeCount = p + 1;
        }
        // Catches an object without embedded shapes whose tile map is missing, ignored or has no
        // grid shapes.
        if (resource->m_ShapeCount == 0)
        {
            qeLogError("No shapes found in collision object");
            return false;
        }
        return true;
    }

    static qeResource::Result CreateCollisionObject(const qeResource::CreateParams* params)
    {
        const PhysicsContext* context = (const PhysicsContext*)params->m_Context;
        // Zeroed because the load, and the release after a failed load, both rely on unset fields
        // being null or 0.
        CollisionObjectResource* resource = (CollisionObjectResource*)calloc(1, sizeof(CollisionObjectResource));
        if (!resource)
            return qeResource::RESULT_OUT_OF_MEMORY;
        if (!LoadCollisionObject(context, params->m_Factory, params->m_Buffer, params->m_BufferSize, resource, params->m_Filename))
        {
            // Frees the contents only; the record itself was allocated here and is freed
            // separately.
            ReleaseCollisionObject((uint32_t)context->m_PhysicsType, params->m_Factory, resource);
            free(resource);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        qeResource::DescriptorSetResource(params->m_Resource, resource);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result DestroyCollisionObject(const qeResource::DestroyParams* params)
    {
        const PhysicsContext* context = (const PhysicsContext*)params->m_Context;
        CollisionObjectResource* resource = (CollisionObjectResource*)params->m_Resource->m_Resource;
        if (resource)
            ReleaseCollisionObject((uint32_t)context->m_PhysicsType, params->m_Factory, resource);
        free(resource);
        return qeResource::RESULT_OK;
    }

    // Loads into a separate record first, so a bad replacement leaves the old contents untouched.
    // The record keeps its address, and holders of the pointer see the new contents.
    static qeResource::Result RecreateCollisionObject(const qeResource::RecreateParams* params)
    {
        const PhysicsContext* context = (const PhysicsContext*)params->m_Context;
        uint32_t physics_type = (uint32_t)context->m_PhysicsType;
        CollisionObjectResource* resource = (CollisionObjectResource*)params->m_Resource->m_Resource;
        CollisionObjectResource fresh;
        memset(&fresh, 0, sizeof(fresh));
        qeResource::HashText text;   // a replacement has no path of its own: name it as the factory does
        if (!resource || !LoadCollisionObject(context, params->m_Factory, params->m_Buffer, params->m_BufferSize, &fresh,
                                              qeResource::GetRecreateName(params, &text)))
        {
            // Also runs when there is no old record; fresh is then still all zero and nothing is
            // released.
            ReleaseCollisionObject(physics_type, params->m_Factory, &fresh);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        // The old contents go only after the new ones are loaded, so a tile map used by both keeps
        // a reference throughout. The copy then hands everything fresh owns to the record, which
        // is why fresh is not released on this path.
        ReleaseCollisionObject(physics_type, params->m_Factory, resource);
        *resource = fresh;
        return qeResource::RESULT_OK;
    }

    // The shape of a convex-shape file; true with a null shape for a type
    // that makes none.
    static bool LoadConvexShape(const PhysicsContext* context, const void* buffer, uint32_t size, void** out_shape)
    {
        *out_shape = 0;
        ConvexShapeDesc* desc = 0;
        if (!DecodeResourceDesc(buffer, size, &desc))
        {
            qeLogError("Failed to decode convex shape");
            return false;
        }
        bool is_2d = context->m_PhysicsType == PHYSICS_TYPE_2D;
        const float* data = desc->m_Data.m_Elements;
        uint32_t n = desc->m_Data.m_Count;
        const char* error = 0;
        // The value counts must match exactly for a sphere, box or capsule, as the file holds a
        // single shape whose data starts at 0, unlike embedded shapes, which share one array.
        switch (desc->m_ShapeType)
        {
        case qeGameSystemYDF::SHAPE_TYPE_SPHERE:
            if (n != 1)
                error = "Invalid sphere shape";
            else
                *out_shape = is_2d ? qePhysics::NewCircleShape2D(context->m_Context2D, data[0])
                                   : qePhysics::NewSphereShape3D(context->m_Context3D, data[0]);
            break;
        case qeGameSystemYDF::SHAPE_TYPE_BOX:
            if (n != 3)
                error = "Invalid box shape";
            else
                *out_shape = is_2d ? qePhysics::NewBoxShape2D(context->m_Context2D, qeVMath::Vector3(data[0], data[1], data[2]))
                                   : qePhysics::NewBoxShape3D(context->m_Context3D, qeVMath::Vector3(data[0], data[1], data[2]));
            break;
        case qeGameSystemYDF::SHAPE_TYPE_CAPSULE:
            if (is_2d)
                error = "Capsules are not supported in 2D.";
            else if (n != 2)
                error = "Invalid capsule shape";
            else
                *out_shape = qePhysics::NewCapsuleShape3D(context->m_Context3D, data[0], data[1]);
            break;
        case qeGameSystemYDF::SHAPE_TYPE_HULL:
            // Nine floats are three vertices, the fewest accepted. The upper limit applies in 2D
            // only: 51 values make 17 vertices, which NewHullShape2D refuses with its own message.
            if (n < 9)
                error = "Invalid hull shape";
            else
                *out_shape = is_2d ? NewHullShape2D(context->m_Context2D, data, n, 0)
                                   : qePhysics::NewHullShape3D(context->m_Context3D, data, n / 3);
            break;
        default:
            // A triangle mesh ends up here as well, since it has no case above. The message must
            // be freed on this early return too.
            qeYDF::FreeMessage(desc);
            return true;
        }
        // Freed only now because data points into it. The error texts are literals, so they can
        // still be logged afterwards.
        qeYDF::FreeMessage(desc);
        if (error)
            qeLogError("%s", error);
        // A constructor that refused the values has logged why.
        return *out_shape != 0;
    }

    // A type that makes no shape still gives a valid resource with a null m_Shape, which destroy
    // and reload both have to allow for.
    static qeResource::Result CreateConvexShape(const qeResource::CreateParams* params)
    {
        const PhysicsContext* context = (const PhysicsContext*)params->m_Context;
        ConvexShapeResource* resource = (ConvexShapeResource*)calloc(1, sizeof(ConvexShapeResource));
        if (!resource)
            return qeResource::RESULT_OUT_OF_MEMORY;
        if (!LoadConvexShape(context, params->m_Buffer, params->m_BufferSize, &resource->m_Shape))
        {
            free(resource);
            return qeResource::RESULT_FORMAT_ERROR;
        }
        qeResource::DescriptorSetResource(params->m_Resource, resource);
        return qeResource::RESULT_OK;
    }

    static qeResource::Result DestroyConvexShape(const qeResource::DestroyParams* params)
    {
        const PhysicsContext* context = (const PhysicsContext*)params->m_Context;
        ConvexShapeResource* resource = (ConvexShapeResource*)params->m_Resource->m_Resource;
        if (resource && resource->m_Shape)
            DeleteShape((uint32_t)context->m_PhysicsType, resource->m_Shape);
        free(resource);
        return qeResource::RESULT_OK;
    }

    // A reload that yields no shape is refused: objects would be left
    // without the shape they were made with.
    static qeResource::Result RecreateConvexShape(const qeResource::RecreateParams* params)
    {
        const PhysicsContext* context = (const PhysicsContext*)params->m_Context;
        ConvexShapeResource* resource = (ConvexShapeResource*)params->m_Resource->m_Resource;
        void* shape = 0;
        // On failure shape is still null and the old one has not been touched, so there is nothing
        // to undo.
        if (!resource || !LoadConvexShape(context, params->m_Buffer, params->m_BufferSize, &shape))
            return qeResource::RESULT_FORMAT_ERROR;
        // LoadConvexShape also succeeds for types that make no shape. Create accepts that, but
        // here it must be caught before the old shape is replaced.
        if (!shape)
        {
            qeResource::HashText text;
            qeLogError("The reloaded convex shape '%s' has no shape; the old one is kept",
                       qeResource::GetRecreateName(params, &text));
            return qeResource::RESULT_FORMAT_ERROR;
        }
        // A record created without a shape has nothing to swap in the world and simply takes the
        // new one.
        if (resource->m_Shape)
        {
            if (context->m_PhysicsType == PHYSICS_TYPE_2D)
                qePhysics::ReplaceShape2D(context->m_Context2D, resource->m_Shape, shape);
            else
                qePhysics::ReplaceShape3D(context->m_Context3D, resource->m_Shape, shape);
            // Must come after the replacement, which still needs the old shape to find what uses
            // it; deleting first would leave the world with a dangling pointer.
            DeleteShape((uint32_t)context->m_PhysicsType, resource->m_Shape);
        }
        resource->m_Shape = shape;
        return qeResource::RESULT_OK;
    }

    // The Box2D and Bullet entry points call the same functions. The world is chosen by
    // m_PhysicsType in the context, not by the name called, so each type must be registered with a
    // context of its own world.
    qeResource::Result ResCollisionObjectCreateBox2D(const qeResource::CreateParams* p) { return CreateCollisionObject(p); }
    qeResource::Result ResCollisionObjectDestroyBox2D(const qeResource::DestroyParams* p) { return DestroyCollisionObject(p); }
    qeResource::Result ResCollisionObjectRecreateBox2D(const qeResource::RecreateParams* p) { return RecreateCollisionObject(p); }
    qeResource::Result ResCollisionObjectCreateBullet3D(const qeResource::CreateParams* p) { return CreateCollisionObject(p); }
    qeResource::Result ResCollisionObjectDestroyBullet3D(const qeResource::DestroyParams* p) { return DestroyCollisionObject(p); }
    qeResource::Result ResCollisionObjectRecreateBullet3D(const qeResource::RecreateParams* p) { return RecreateCollisionObject(p); }
    qeResource::Result ResConvexShapeCreateBox2D(const qeResource::CreateParams* p) { return CreateConvexShape(p); }
    qeResource::Result ResConvexShapeDestroyBox2D(const qeResource::DestroyParams* p) { return DestroyConvexShape(p); }
    qeResource::Result ResConvexShapeRecreateBox2D(const qeResource::RecreateParams* p) { return RecreateConvexShape(p); }
    qeResource::Result ResConvexShapeCreateBullet3D(const qeResource::CreateParams* p) { return CreateConvexShape(p); }
    qeResource::Result ResConvexShapeDestroyBullet3D(const qeResource::DestroyParams* p) { return DestroyConvexShape(p); }
    qeResource::Result ResConvexShapeRecreateBullet3D(const qeResource::RecreateParams* p) { return RecreateConvexShape(p); }
}
