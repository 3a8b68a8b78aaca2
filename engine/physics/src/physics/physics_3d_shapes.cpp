// The 3D collision shapes: spheres, boxes, capsules, convex hulls and
// triangle meshes whose geometry copies share, their copies at a local
// scaling, and the replacement of a shape in every object that uses it.
// Debian builds Bullet without its assertions, so whatever can come from a
// file is checked here.
#include "physics_3d_private.h"

#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

#include <math.h>
#include <new>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace qePhysics
{
    // Builds the engine's 3D collision shapes on Bullet, scaling sizes and points by the context's
    // physics scale as a shape is made. A mesh's vertices and indices live in one
    // reference-counted block: each MeshInterface3D over it takes a reference when constructed and
    // gives it up when destroyed, and the last one out frees the block. CloneShape3D undoes the
    // source's local scaling, builds a new shape and scales that again, while ReplaceShape3D puts
    // a new shape wherever an old one is in use. The creators return null for bad input, and the
    // typed accessors test the shape's kind before casting.
    static MeshGeometry3D* NewMeshGeometry(const float* vertices, uint32_t vertex_count, const uint32_t* indices, uint32_t index_count, float scale)
    {
        MeshGeometry3D* geometry = (MeshGeometry3D*)calloc(1, sizeof(MeshGeometry3D));
        if (!geometry)
            return 0;
        geometry->m_Vertices = (float*)malloc(sizeof(float) * 3 * (size_t)vertex_count);
        geometry->m_Indices = (uint32_t*)malloc(sizeof(uint32_t) * (size_t)index_count);
        if (!geometry->m_Vertices || !geometry->m_Indices)
        {
            // Either allocation may have failed alone; free accepts null, so both can be released
            // without asking which.
            free(geometry->m_Vertices);
            free(geometry->m_Indices);
            free(geometry);
            return 0;
        }
        // 3 * vertex_count is 32-bit arithmetic and relies on the limit in NewMeshShape3D: at most
        // 715827882 vertices, giving 2147483646 floats.
        for (uint32_t i = 0; i < 3 * vertex_count; ++i)
            geometry->m_Vertices[i] = vertices[i] * scale;
        memcpy(geometry->m_Indices, indices, sizeof(uint32_t) * (size_t)index_count);
        geometry->m_VertexCount = vertex_count;
        geometry->m_IndexCount = index_count;
        // The interface made next takes the first reference.
        geometry->m_RefCount = 0;
        return geometry;
    }

    // The count is a plain integer, so references may only be taken and released on one thread.
    static void RetainMeshGeometry(MeshGeometry3D* geometry)
    {
        // A shape per reference: memory runs out long before the count.
        QE_ASSERT(geometry->m_RefCount != UINT32_MAX);
        ++geometry->m_RefCount;
    }

    // Gives up one reference. The arrays go with the last one, so no indexed mesh that points into
    // them may be used after that.
    static void ReleaseMeshGeometry(MeshGeometry3D* geometry)
    {
        QE_ASSERT(geometry->m_RefCount > 0);
        if (--geometry->m_RefCount > 0)
            return;
        free(geometry->m_Vertices);
        free(geometry->m_Indices);
        free(geometry);
    }

    // Describes the geometry to Bullet without copying it: the result holds raw pointers into the
    // block and is valid only while a reference is held. Points and triangles are tightly packed,
    // so both strides are 12 bytes, and 36 indices make 12 triangles.
    static btIndexedMesh MakeIndexedMesh(const MeshGeometry3D* geometry)
    {
        btIndexedMesh mesh;
        mesh.m_numTriangles = (int)(geometry->m_IndexCount / 3);
        mesh.m_triangleIndexBase = (const unsigned char*)geometry->m_Indices;
        mesh.m_triangleIndexStride = 3 * sizeof(uint32_t);
        mesh.m_numVertices = (int)geometry->m_VertexCount;
        mesh.m_vertexBase = (const unsigned char*)geometry->m_Vertices;
        mesh.m_vertexStride = 3 * sizeof(float);
        mesh.m_indexType = PHY_INTEGER;
        mesh.m_vertexType = PHY_FLOAT;
        return mesh;
    }

    // Takes the reference before handing out pointers into the geometry; for a block fresh from
    // NewMeshGeometry this raises the count from 0 to 1.
    MeshInterface3D::MeshInterface3D(MeshGeometry3D* geometry)
    : m_Geometry(geometry)
    {
        RetainMeshGeometry(geometry);
        m_Array.addIndexedMesh(MakeIndexedMesh(geometry), PHY_INTEGER);
    }

    // Shares the vertices and indices but builds an array of its own, since the array is what
    // holds the scaling. Copies can therefore be scaled differently over the same geometry.
    MeshInterface3D::MeshInterface3D(const MeshInterface3D& other)
    : m_Geometry(other.m_Geometry)
    {
        RetainMeshGeometry(m_Geometry);
        m_Array.addIndexedMesh(MakeIndexedMesh(m_Geometry), PHY_INTEGER);
        m_Array.setScaling(other.m_Array.getScaling());
    }

    MeshInterface3D::~MeshInterface3D()
    {
        ReleaseMeshGeometry(m_Geometry);
    }

    static bool IsPositiveSize(float value)
    {
        // The finite test refuses infinity, which would pass the comparison alone; NaN fails both.
        return isfinite(value) && value > 0.0f;
    }

    HCollisionShape3D NewSphereShape3D(HContext3D context, float radius)
    {
        if (!IsPositiveSize(radius))
        {
            qeLogError("Sphere shapes need a positive radius (%f).", radius);
            return 0;
        }
        // The handle is made from the btCollisionShape address because the other functions cast a
        // handle back to that type.
        return (btCollisionShape*)new btSphereShape(radius * context->m_Scale);
    }

    HCollisionShape3D NewBoxShape3D(HContext3D context, const qeVMath::Vector3& half_extents)
    {
        if (!IsPositiveSize(half_extents.x) || !IsPositiveSize(half_extents.y) || !IsPositiveSize(half_extents.z))
        {
            qeLogError("Box shapes need positive half extents (%f, %f, %f).", half_extents.x, half_extents.y, half_extents.z);
            return 0;
        }
        return (btCollisionShape*)new btBoxShape(ToBt(half_extents, context->m_Scale));
    }

    HCollisionShape3D NewCapsuleShape3D(HContext3D context, float radius, float height)
    {
        // A height of 0 is allowed because Bullet measures it between the centres of the two caps:
        // radius 0.5 and height 1 stand 2 units tall, and height 0 leaves a sphere.
        if (!IsPositiveSize(radius) || !isfinite(height) || height < 0.0f)
        {
            qeLogError("Capsule shapes need a positive radius and a height of 0 or more (%f, %f).", radius, height);
            return 0;
        }
        return (btCollisionShape*)new btCapsuleShape(radius * context->m_Scale, height * context->m_Scale);
    }

    HCollisionShape3D NewHullShape3D(HContext3D context, const float* vertices, uint32_t vertex_count)
    {
        // The upper limit keeps 3 * vertex_count within 32 bits and the count within the int that
        // Bullet takes.
        if (!vertices || vertex_count == 0 || vertex_count > INT32_MAX / 3)
        {
            qeLogError("Hull shapes need at least one point (%u given).", vertices ? vertex_count : 0);
            return 0;
        }
        if (!AllFinite3D(vertices, 3 * vertex_count))
        {
            qeLogError("Hull shape points must be finite.");
            return 0;
        }
        float* points = (float*)malloc(sizeof(float) * 3 * (size_t)vertex_count);
        if (!points)
            return 0;
        for (uint32_t i = 0; i < 3 * vertex_count; ++i)
            points[i] = vertices[i] * context->m_Scale;
        // Bullet copies the points into its own array, so the scaled buffer is only needed during
        // construction. The stride is given because these points are three packed floats, not
        // btVector3 values.
        btConvexHullShape* hull = new btConvexHullShape(points, (int)vertex_count, 3 * sizeof(float));
        free(points);
        return (btCollisionShape*)hull;
    }

    // A GImpact mesh takes its first part's margin and its bound.
    static void CompleteGImpactShape(btGImpactMeshShape* shape)
    {
        if (shape->getMeshPartCount() > 0)
            shape->setMargin(shape->getMeshPart(0)->getMargin());
        // Comes after the margin, since setting that marks the shape as changed and the bound has
        // to include it.
        shape->updateBound();
    }

    // Checks everything before allocating, then copies the caller's arrays, which may be freed
    // afterwards. Running out of memory for the geometry returns null without a log line.
    HCollisionShape3D NewMeshShape3D(HContext3D context, const float* vertices, uint32_t vertex_count,
                                     const uint32_t* indices, uint32_t index_count, uint32_t object_type)
    {
        if (!context || !vertices || !indices)
        {
            qeLogError("Mesh shapes need a context, vertices and indices.");
            return 0;
        }
        if (vertex_count == 0 || vertex_count > INT32_MAX / 3)
        {
            qeLogError("Mesh shapes need between 1 and %d vertices (%u given).", INT32_MAX / 3, vertex_count);
            return 0;
        }
        // Indices come in triples, one per triangle: 7 are refused, 6 make two triangles. Bullet
        // counts in int, hence the upper limit.
        if (index_count == 0 || index_count % 3 != 0 || index_count > INT32_MAX)
        {
            qeLogError("Mesh shapes need a positive multiple of 3 indices (%u given).", index_count);
            return 0;
        }
        // Bullet reads vertices through these indices without checking them, so one index past the
        // end would read outside the vertex array.
        for (uint32_t i = 0; i < index_count; ++i)
        {
            if (indices[i] >= vertex_count)
            {
                qeLogError("Mesh shape index %u is %u, past the %u vertices.", i, indices[i], vertex_count);
                return 0;
            }
        }
        if (!AllFinite3D(vertices, 3 * vertex_count))
        {
            qeLogError("Mesh shape vertices must be finite.");
            return 0;
        }
        MeshGeometry3D* geometry = NewMeshGeometry(vertices, vertex_count, indices, index_count, context->m_Scale);
        if (!geometry)
            return 0;
        // Bullet's BVH mesh is meant for geometry that does not move. Every other object type,
        // triggers and kinematic objects included, gets a GImpact mesh, which can move.
        if (object_type == COLLISION_OBJECT_TYPE_STATIC)
            return (btCollisionShape*)new BvhMeshShape3D(geometry);
        GImpactMeshShape3D* shape = new GImpactMeshShape3D(geometry);
        CompleteGImpactShape(shape);
        return (btCollisionShape*)shape;
    }

    // Does not look for objects still using the shape; they must have been given another one
    // first, for instance by ReplaceShape3D. Null is accepted, as delete ignores it.
    void DeleteCollisionShape3D(HCollisionShape3D shape)
    {
        delete (btCollisionShape*)shape;
    }

    // The shape type only proves the Bullet class. The second cast relies on every mesh shape
    // passed in having been made as BvhMeshShape3D or GImpactMeshShape3D, as in NewMeshShape3D and
    // CloneShape3D. Other kinds give null.
    static const MeshInterface3D* GetMeshInterface(const btCollisionShape* shape)
    {
        switch (shape->getShapeType())
        {
            case TRIANGLE_MESH_SHAPE_PROXYTYPE:
                return &static_cast<const BvhMeshShape3D*>(static_cast<const btBvhTriangleMeshShape*>(shape))->Interface();
            case GIMPACT_SHAPE_PROXYTYPE:
                return &static_cast<const GImpactMeshShape3D*>(static_cast<const btGImpactMeshShape*>(shape))->Interface();
            default:
                return 0;
        }
    }

    // Tells how many mesh interfaces share the geometry: 1 after NewMeshShape3D, 2 once that shape
    // is cloned, and 0 for shapes that are not meshes.
    uint32_t GetMeshShapeRefCount3D(HCollisionShape3D shape)
    {
        const MeshInterface3D* mesh_interface = GetMeshInterface((const btCollisionShape*)shape);
        return mesh_interface ? mesh_interface->m_Geometry->m_RefCount : 0;
    }

    // Returns a new shape that the caller owns, or null for a kind not listed here, such as a
    // compound. Sizes are first brought back to scaling 1, because setLocalScaling at the end
    // multiplies them again.
    HCollisionShape3D CloneShape3D(HCollisionShape3D shape)
    {
        btCollisionShape* source = (btCollisionShape*)shape;
        btVector3 scaling = source->getLocalScaling();
        btCollisionShape* copy = 0;
        switch (source->getShapeType())
        {
            case BOX_SHAPE_PROXYTYPE:
                // A box made with half extent 1 at scaling 2 reports 2; dividing gives 1, and the
                // scaling below restores 2.
                copy = new btBoxShape(((btBoxShape*)source)->getHalfExtentsWithMargin() / scaling);
                break;
            case CONVEX_HULL_SHAPE_PROXYTYPE:
            {
                btConvexHullShape* hull = (btConvexHullShape*)source;
                // These points are stored unscaled, so nothing is divided. They are btVector3
                // values, which are wider than three floats, hence the different stride from
                // NewHullShape3D.
                copy = new btConvexHullShape((const btScalar*)hull->getUnscaledPoints(), hull->getNumPoints(), sizeof(btVector3));
                break;
            }
            case SPHERE_SHAPE_PROXYTYPE:
                copy = new btSphereShape(((btSphereShape*)source)->getRadius() / scaling.x());
                break;
            case CAPSULE_SHAPE_PROXYTYPE:
            {
                btCapsuleShape* capsule = (btCapsuleShape*)source;
                int up = capsule->getUpAxis();
                btVector3 half = capsule->getImplicitShapeDimensions();
                // With Y as the up axis, index (1 + 2) % 3 = 0 holds the radius and index 1 half
                // the height, doubled because the constructor halves it. Radius 0.5 and height 2
                // at scaling 2 are held as 1 and 2, giving back 1 / 2 = 0.5 and 2 * 2 / 2 = 2.
                copy = new btCapsuleShape(half[(up + 2) % 3] / scaling.x(), 2.0f * half[up] / scaling.y());
                break;
            }
            case TRIANGLE_MESH_SHAPE_PROXYTYPE:
                // Passing the interface rather than the geometry picks the copying constructor, so
                // the source's scaling comes along with the shared data.
                copy = new BvhMeshShape3D(*GetMeshInterface(source));
                break;
            case GIMPACT_SHAPE_PROXYTYPE:
            {
                GImpactMeshShape3D* mesh = new GImpactMeshShape3D(*GetMeshInterface(source));
                CompleteGImpactShape(mesh);
                copy = mesh;
                break;
            }
            default:
                return 0;
        }
        int type = source->getShapeType();
        // A sphere's or capsule's margin is its radius, which the constructor has already set; the
        // other kinds start with a default margin and need the source's.
        if (type != SPHERE_SHAPE_PROXYTYPE && type != CAPSULE_SHAPE_PROXYTYPE)
            copy->setMargin(source->getMargin());
        copy->setLocalScaling(scaling);
        // Done last, since both the margin and the scaling change the bounds.
        UpdateShapeBounds3D(copy);
        return copy;
    }

    // Searches every object of every world in the context. The new shape itself is put in place,
    // not a copy, and the old one is not deleted, so both stay the caller's to manage.
    void ReplaceShape3D(HContext3D context, HCollisionShape3D old_shape, HCollisionShape3D new_shape)
    {
        btCollisionShape* old_bt = (btCollisionShape*)old_shape;
        btCollisionShape* new_bt = (btCollisionShape*)new_shape;
        for (uint32_t w = 0; w < context->m_Worlds.Size(); ++w)
        {
            btCollisionObjectArray& objects = context->m_Worlds[w]->m_DynamicsWorld->getCollisionObjectArray();
            for (int i = 0; i < objects.size(); ++i)
            {
                btCollisionObject* object = objects[i];
                btCollisionShape* shape = object->getCollisionShape();
                // For a compound only the children are compared, as the object's own shape is the
                // container around them.
                if (shape->isCompound())
                {
                    btCompoundShape* compound = (btCompoundShape*)shape;
                    for (int c = 0; c < compound->getNumChildShapes(); ++c)
                    {
                        if (compound->getChildShape(c) != old_bt)
                            continue;
                        // Copied by value, because removing the child overwrites its slot with the
                        // last child. The new child is appended, so child indices may change here.
                        btTransform transform = compound->getChildTransform(c);
                        compound->removeChildShape(old_bt);
                        compound->addChildShape(transform, new_bt);
                        break;
                    }
                }
                else if (shape == old_bt)
                {
                    object->setCollisionShape(new_bt);
                    // Forces the object awake; a sleeping one would otherwise not react to its new
                    // shape.
                    object->activate(true);
                }
            }
        }
    }

    // The accessors refuse a shape of another kind rather than read it as
    // the wrong class.
    static bool CheckShapeType(const btCollisionShape* shape, int type, const char* name)
    {
        // Null is refused and logged like a shape of the wrong kind, so the accessors need no null
        // test of their own.
        if (shape && shape->getShapeType() == type)
            return true;
        qeLogError("The collision shape is not a %s.", name);
        return false;
    }

    float GetSphereRadius3D(HCollisionShape3D shape)
    {
        btCollisionShape* bt_shape = (btCollisionShape*)shape;
        if (!CheckShapeType(bt_shape, SPHERE_SHAPE_PROXYTYPE, "sphere"))
            return 0.0f;
        // The radius includes the shape's local scaling.
        return ((btSphereShape*)bt_shape)->getRadius();
    }

    bool SetSphereRadius3D(HCollisionShape3D shape, float radius)
    {
        btCollisionShape* bt_shape = (btCollisionShape*)shape;
        if (!CheckShapeType(bt_shape, SPHERE_SHAPE_PROXYTYPE, "sphere"))
            return false;
        if (!IsPositiveSize(radius))
        {
            qeLogError("Sphere shapes need a positive radius (%f).", radius);
            return false;
        }
        ((btSphereShape*)bt_shape)->setUnscaledRadius(radius);
        return true;
    }

    qeVMath::Vector3 GetBoxHalfExtents3D(HCollisionShape3D shape)
    {
        btCollisionShape* bt_shape = (btCollisionShape*)shape;
        if (!CheckShapeType(bt_shape, BOX_SHAPE_PROXYTYPE, "box"))
            return qeVMath::Vector3();
        // Bullet stores a box's extents with the margin taken off, for example 0.96 for a half
        // extent of 1 and a margin of 0.04, so the margin has to be added back.
        return FromBt(((btBoxShape*)bt_shape)->getHalfExtentsWithMargin(), 1.0f);
    }

    // Both outputs are left untouched when this returns false, and neither pointer may be null.
    bool GetCapsuleSize3D(HCollisionShape3D shape, float* radius, float* half_height)
    {
        btCollisionShape* bt_shape = (btCollisionShape*)shape;
        if (!CheckShapeType(bt_shape, CAPSULE_SHAPE_PROXYTYPE, "capsule"))
            return false;
        btCapsuleShape* capsule = (btCapsuleShape*)bt_shape;
        *radius = capsule->getRadius();
        *half_height = capsule->getHalfHeight();
        return true;
    }
}
