/*
 * Turns the slot's current display into vertices and indices, and answers matrix and hit queries
 * on them. A display change goes through _onUpdateDisplay, which picks _updateMesh for a mesh and
 * _updateFrame for anything else; both refill the same vectors, or empty them when there is
 * nothing to draw. The weighted flag ties the two halves together: _updateMesh sets it when bone
 * matrices are already baked into the positions, and getGlobalMatrix4 and containsPoint then leave
 * out the slot's own matrix.
 */
#include "dragonbones/opengl/opengl_slot.h"

#include "dragonbones/opengl/opengl_factory.h"

namespace dragonBones
{
    namespace opengl
    {
        // The texture must not be null. The downcast relies on the atlas having been made by
        // OpenGLFactory::_buildTextureAtlasData.
        static uint32_t TextureIdOf(const TextureData* texture)
        {
            const OpenGLTextureAtlasData* atlas = static_cast<const OpenGLTextureAtlasData*>(texture->parent);
            return atlas ? atlas->textureId : 0;
        }

        void OpenGLSlot::_emptyGeometry()
        {
            vertices.clear();
            indices.clear();
            textureId = 0;
        }

        void OpenGLSlot::_onUpdateDisplay()
        {
            if (!_displayData)
            {
                _emptyGeometry();
                return;
            }
            if (_displayData->type == DisplayType::Mesh)
            {
                _updateMesh();
            }
            else
            {
                // A slot that showed a weighted mesh before draws its image in slot space again.
                weighted = false;
                _updateFrame();
            }
        }

        void OpenGLSlot::_updateFrame()
        {
            const TextureData* texture = _textureData;
            // The atlas size divides the coordinates below, so a zero width or height counts as
            // having no texture.
            if (!texture || !texture->parent || !texture->parent->width || !texture->parent->height)
            {
                _emptyGeometry();
                return;
            }
            textureId = TextureIdOf(texture);
            // The quad is centred on the slot's origin. A 30 by 40 region at (10, 20) in a 100 by
            // 200 atlas gives a first vertex at (-15, 20) with u = 10 / 100 = 0.1 and v = (20 +
            // 40) / 200 = 0.3.
            float x = texture->region.x, y = texture->region.y;
            float w = texture->region.width, h = texture->region.height;
            float W = (float)texture->parent->width, H = (float)texture->parent->height;
            // The +y edge carries the region's larger atlas y: once v is
            // flipped for drawing, the image stands upright in y-up space.
            vertices.assign({-0.5f * w, 0.5f * h, x / W, (y + h) / H,
                             0.5f * w, 0.5f * h, (x + w) / W, (y + h) / H,
                             -0.5f * w, -0.5f * h, x / W, y / H,
                             0.5f * w, -0.5f * h, (x + w) / W, y / H});
            // Two triangles share the diagonal from vertex 1 to vertex 2, and both wind the same
            // way.
            indices.assign({0, 1, 2, 1, 3, 2});
        }

        void OpenGLSlot::_updateMesh()
        {
            const TextureData* texture = _textureData;
            if (!texture || !texture->parent || !texture->parent->width || !texture->parent->height)
            {
                _emptyGeometry();
                weighted = false;
                return;
            }
            // An image needs no mesh tables, so it takes the quad path, and its positions stay in
            // slot space.
            if (!_displayData || _displayData->type != DisplayType::Mesh)
            {
                _updateFrame();
                weighted = false;
                return;
            }
            const MeshDisplayData* mesh = static_cast<const MeshDisplayData*>(_displayData);
            const DragonBonesData* data = mesh->data;
            if (!data)
            {
                _emptyGeometry();
                weighted = false;
                return;
            }
            const std::vector<int16_t>& I = data->intArray;
            const std::vector<float>& F = data->floatArray;
            size_t o = mesh->offset;
            // The parser wrote these tables; the checks keep a damaged record from reading past them.
            if (o + 4 > I.size())
            {
                _emptyGeometry();
                return;
            }
            // The record starts with the vertex count, the triangle count and the offset of its
            // floats; the indices begin at the fifth entry. The table is signed, so the casts
            // bring back values above 32767: a stored -1 reads as 65535.
            size_t n = (uint16_t)I[o], t = (uint16_t)I[o + 1], f = (uint16_t)I[o + 2];
            const WeightData* weight = mesh->weight;
            // The floats hold n positions and then n texture coordinates, two numbers each. With 4
            // vertices and 2 triangles the record needs 4 + 3 * 2 = 10 integers from o and 16
            // floats from f.
            if (o + 4 + 3 * t > I.size() || f + 4 * n > F.size())
            {
                _emptyGeometry();
                return;
            }
            textureId = TextureIdOf(texture);
            float s = _armature && _armature->getArmatureData() ? _armature->getArmatureData()->scale : 1.0f;
            vertices.assign(4 * n, 0.0f);
            indices.resize(3 * t);
            weighted = weight != nullptr;
            // Offsets in x, y pairs: one pair per vertex for a plain mesh, one pair per vertex and
            // bone for a weighted one. They are added after scaling and are not scaled themselves.
            const std::vector<float>& deform = deformVertices.vertices;

            if (!weighted)
            {
                for (size_t i = 0; i < n; ++i)
                {
                    float x = F[f + 2 * i] * s, y = F[f + 2 * i + 1] * s;
                    // A deform list shorter than the mesh leaves the remaining vertices at their
                    // rest position.
                    if (deform.size() > 2 * i)
                        x += deform[2 * i];
                    if (deform.size() > 2 * i + 1)
                        y += deform[2 * i + 1];
                    vertices[4 * i] = x;
                    vertices[4 * i + 1] = y;
                }
            }
            else
            {
                const std::vector<Bone*>& bones = deformVertices.bones;
                size_t w = weight->offset;
                // Without an entry for the float offset, g starts at the end of the table, so the
                // bounds check in the loop stops every read of a weight.
                size_t g = w + 1 < I.size() ? (uint16_t)I[w + 1] : F.size();
                // Skips two header entries and one entry per bone. What follows is, for each
                // vertex, a bone count and then that many indices into the bones list.
                size_t int_index = w + 2 + bones.size();
                size_t deform_index = 0;
                for (size_t i = 0; i < n; ++i)
                {
                    float x = 0.0f, y = 0.0f;
                    size_t k = int_index < I.size() ? (uint16_t)I[int_index++] : 0;
                    for (size_t j = 0; j < k && int_index < I.size(); ++j)
                    {
                        size_t bone_index = (uint16_t)I[int_index++];
                        const Bone* bone = bone_index < bones.size() ? bones[bone_index] : nullptr;
                        if (!bone)
                            continue;
                        if (g + 3 > F.size())
                            break;
                        float weight_value = F[g];
                        float lx = F[g + 1] * s, ly = F[g + 2] * s;
                        if (!deform.empty())
                        {
                            // The offset is added in the bone's space, before its matrix is
                            // applied, so it turns and scales with the bone.
                            if (deform_index + 1 < deform.size())
                            {
                                lx += deform[deform_index];
                                ly += deform[deform_index + 1];
                            }
                            deform_index += 2;
                        }
                        const Matrix& m = bone->globalTransformMatrix;
                        // Each bone places its own copy of the point, and the weights mix the
                        // results. Two bones weighted 0.5 that put it at x = 10 and x = 20 give x
                        // = 15.
                        x += weight_value * (m.a * lx + m.c * ly + m.tx);
                        y += weight_value * (m.b * lx + m.d * ly + m.ty);
                        g += 3;
                    }
                    vertices[4 * i] = x;
                    vertices[4 * i + 1] = y;
                }
            }

            float x = texture->region.x, y = texture->region.y;
            float w = texture->region.width, h = texture->region.height;
            float W = (float)texture->parent->width, H = (float)texture->parent->height;
            for (size_t i = 0; i < n; ++i)
            {
                // Texture coordinates come after the 2 * n position floats and run from 0 to 1
                // within the region, so they still have to be mapped into the atlas.
                float u = F[f + 2 * n + 2 * i], v = F[f + 2 * n + 2 * i + 1];
                if (texture->rotated)
                {
                    // A rotated region lies turned by a quarter in the atlas: u runs along its y
                    // and v runs backwards along its x. The corner u = 0, v = 0 therefore lands at
                    // (x + w, y).
                    vertices[4 * i + 2] = ((1.0f - v) * w + x) / W;
                    vertices[4 * i + 3] = (u * h + y) / H;
                }
                else
                {
                    vertices[4 * i + 2] = (u * w + x) / W;
                    vertices[4 * i + 3] = (v * h + y) / H;
                }
            }
            for (size_t i = 0; i < 3 * t; ++i)
                indices[i] = (uint16_t)I[o + 4 + i];
        }

        void OpenGLSlot::getGlobalMatrix4(float out[16]) const
        {
            for (int i = 0; i < 16; ++i)
                out[i] = (i % 5 == 0) ? 1.0f : 0.0f;
            // The vertices already carry the bone matrices; applying the slot's matrix as well
            // would move them twice.
            if (weighted)
                return;
            const Matrix& m = globalTransformMatrix;
            // Each column takes four entries: the x axis is at 0 and 1, the y axis at 4 and 5, the
            // translation at 12 and 13.
            out[0] = m.a;
            out[1] = m.b;
            out[4] = m.c;
            out[5] = m.d;
            out[12] = m.tx;
            out[13] = m.ty;
        }

        bool OpenGLSlot::containsPoint(float x, float y) const
        {
            if (!_visible || !_display)
                return false;
            size_t vertex_count = vertices.size() / 4;
            // The point is compared in armature space. Weighted vertices are there already, so m
            // keeps its default value for them.
            Matrix m;
            if (!weighted)
                m = globalTransformMatrix;
            for (size_t i = 0; i + 2 < indices.size(); i += 3)
            {
                float px[3], py[3];
                bool valid = true;
                for (int k = 0; k < 3; ++k)
                {
                    size_t index = indices[i + k];
                    // Mesh indices are copied from the table without a check against the vertex
                    // count, so a triangle pointing past the vertices is skipped here.
                    if (index >= vertex_count)
                    {
                        valid = false;
                        break;
                    }
                    m.transformPoint(vertices[4 * index], vertices[4 * index + 1], &px[k], &py[k]);
                }
                if (!valid)
                    continue;
                // Inside (edges included) when the point is on one side of all three edges.
                float d0 = (px[1] - px[0]) * (y - py[0]) - (py[1] - py[0]) * (x - px[0]);
                // Each value is a cross product whose sign tells the side of an edge. For the
                // triangle (0, 0), (4, 0), (0, 4) the point (1, 1) gives 4, 8 and 4, a hit; (5, 1)
                // gives 4 and -8 for the first two, a miss.
                float d1 = (px[2] - px[1]) * (y - py[1]) - (py[2] - py[1]) * (x - px[1]);
                float d2 = (px[0] - px[2]) * (y - py[2]) - (py[0] - py[2]) * (x - px[2]);
                bool has_negative = d0 < 0.0f || d1 < 0.0f || d2 < 0.0f;
                bool has_positive = d0 > 0.0f || d1 > 0.0f || d2 > 0.0f;
                // Only mixed signs reject the point, so clockwise and counter-clockwise triangles
                // both work, as after a mirroring matrix.
                if (!(has_negative && has_positive))
                    return true;
            }
            return false;
        }

        void OpenGLSlot::_onClear()
        {
            Slot::_onClear();
            _emptyGeometry();
            weighted = false;
        }
    }
}
