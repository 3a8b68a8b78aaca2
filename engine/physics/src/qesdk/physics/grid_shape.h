#pragma once
// 2D grid shapes: one shape per tile map layer, cells taking their outline
// from a tile source's hull set. So far a shape only records how it was
// made; the collision object component fills cells when it is built.
#include <stdint.h>

#include <qesdk/physics/physics.h>

namespace qePhysics
{
    struct GridShape2D
    {
        const HullSet2D* m_HullSet;      // borrowed
        float            m_Centre[2];    // scaled by the context's physics scale
        float            m_CellWidth;    // scaled
        float            m_CellHeight;   // scaled
        uint32_t         m_RowCount;
        uint32_t         m_ColumnCount;
    };
    typedef GridShape2D* HGridShape2D;

    // Null without a context or when memory runs out.
    HGridShape2D NewGridShape2D(HContext2D context, const HullSet2D* hull_set, const float centre[2], float cell_width,
                                float cell_height, uint32_t row_count, uint32_t column_count);
    void         DeleteGridShape2D(HGridShape2D shape);   // null is accepted
}
