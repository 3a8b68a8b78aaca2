#pragma once
// Collision objects ("collisionobjectc") and convex shapes ("convexshapec"):
// compiled physics files turned into shapes of the active physics world.
//
// A collision object keeps its decoded description, the group and mask as
// name hashes and one ready-made shape per shape of the object, with its
// local position and rotation. On the 2D world a tile map named by
// collision_shape lends its grid shapes (one per layer); they come first
// and stay the tile map's. A reload builds the new contents beside the old
// ones and moves them into the same record, so the resource pointer stays;
// a failed reload keeps the old contents.
//
// A convex shape holds one shape, or none for a shape type it does not
// know. Its reload switches every object of every world to the new shape
// before the old one is deleted; a reload that yields no shape is refused.
#include <stdint.h>

#include <qesdk/physics/physics.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/vmath.h>

#include <physics_ydf.h>

namespace qeGameObject
{
    struct ComponentType;
}

namespace qeGameSystem
{
    struct TileGridResource;

    // The collision object component's type context: its settings and the
    // physics context the resources make their shapes in.
    typedef PhysicsContext CollisionObjectContext;

    // Groups one object's mask can name.
    const uint32_t COLLISION_OBJECT_MAX_MASK_GROUPS = 16;
    // Tile-grid word: bit 31 is set when the shapes come from a tile map,
    // bits 0 to 30 count the leading shapes the tile map lends.
    const uint32_t COLLISION_OBJECT_TILE_GRID_BIT = 1u << 31;

    struct CollisionObjectResource
    {
        qeGameSystemYDF::CollisionObjectDesc* m_Desc;   // owned
        qeVMath::Vector3*  m_ShapeTranslations;
        qeVMath::Quat*     m_ShapeRotations;
        uint32_t*          m_ShapeTypes;                // a qeGameSystemYDF::ShapeType each; 0 for grid shapes
        uint64_t           m_Mask[COLLISION_OBJECT_MAX_MASK_GROUPS];
        uint64_t           m_Group;
        uint32_t           m_ShapeCount;
        TileGridResource*  m_TileGridResource;          // 2D only, one reference, or null
        void**             m_Shapes;                    // HCollisionShape2D or HCollisionShape3D
        uint32_t           m_TileGrid;                  // the tile-grid word (2D only)
    };

    // Leading shapes lent by the tile map (0 without one).
    inline uint32_t CollisionObjectTileGridShapeCount(const CollisionObjectResource* resource)
    {
        return resource->m_TileGrid & ~COLLISION_OBJECT_TILE_GRID_BIT;
    }

    struct ConvexShapeResource
    {
        void* m_Shape;   // HCollisionShape2D or HCollisionShape3D, or null
    };

    // Callbacks of each back end; the dispatching ones (physics_sound.h)
    // pick them by the context's physics type.
    qeResource::Result ResCollisionObjectCreateBox2D(const qeResource::CreateParams* params);
    qeResource::Result ResCollisionObjectDestroyBox2D(const qeResource::DestroyParams* params);
    qeResource::Result ResCollisionObjectRecreateBox2D(const qeResource::RecreateParams* params);
    qeResource::Result ResCollisionObjectCreateBullet3D(const qeResource::CreateParams* params);
    qeResource::Result ResCollisionObjectDestroyBullet3D(const qeResource::DestroyParams* params);
    qeResource::Result ResCollisionObjectRecreateBullet3D(const qeResource::RecreateParams* params);
    qeResource::Result ResConvexShapeCreateBox2D(const qeResource::CreateParams* params);
    qeResource::Result ResConvexShapeDestroyBox2D(const qeResource::DestroyParams* params);
    qeResource::Result ResConvexShapeRecreateBox2D(const qeResource::RecreateParams* params);
    qeResource::Result ResConvexShapeCreateBullet3D(const qeResource::CreateParams* params);
    qeResource::Result ResConvexShapeDestroyBullet3D(const qeResource::DestroyParams* params);
    qeResource::Result ResConvexShapeRecreateBullet3D(const qeResource::RecreateParams* params);

    // The collision-object component type ("collisionobjectc"): update order
    // and the record of its callbacks, which run the back end of the
    // context's physics type.
    const int16_t COLLISION_OBJECT_UPDATE_ORDER = 400;
    void SetupCollisionObjectComponentType(qeGameObject::ComponentType* type, CollisionObjectContext* context);
}
