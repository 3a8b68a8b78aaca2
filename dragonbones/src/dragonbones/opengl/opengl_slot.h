#pragma once
// The slot the factory builds: it keeps the current display's geometry as
// x, y, u, v vertices and u16 triangle indices, rebuilt by the runtime's
// display change, frame update (an image's quad) and mesh update (a mesh,
// deformed and bone-weighted). Positions are in the slot's space, except
// for a bone-weighted mesh, whose vertices are already in armature space.
#include <stdint.h>

#include <vector>

#include "dragonbones/runtime/armature.h"

namespace dragonBones
{
    namespace opengl
    {
        class OpenGLSlot : public Slot
        {
            DRAGONBONES_CLASS_TYPE(OpenGLSlot)
        public:
            std::vector<float>    vertices;     // x, y, u, v per vertex; v grows with the atlas's y
            std::vector<uint16_t> indices;      // three per triangle
            uint32_t              textureId = 0;
            bool                  weighted = false;

            // Column-major matrix4 of the slot's global matrix; the identity for a weighted mesh.
            void getGlobalMatrix4(float out[16]) const;
            // On a triangle of the current quad or mesh, placed by the slot's matrix; never for a hidden slot.
            bool containsPoint(float x, float y) const override;

        protected:
            void _onUpdateDisplay() override;
            void _updateFrame() override;
            void _updateMesh() override;
            void _onClear() override;

        private:
            void _emptyGeometry();
        };
    }
}
