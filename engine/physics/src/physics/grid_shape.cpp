/*
 * Makes and frees the record of a 2D grid shape, with the caller's sizes brought to physics units
 * by the context's scale.
 */
#include <qesdk/physics/grid_shape.h>

#include <stdlib.h>

namespace qePhysics
{
    HGridShape2D NewGridShape2D(HContext2D context, const HullSet2D* hull_set, const float centre[2], float cell_width,
                                float cell_height, uint32_t row_count, uint32_t column_count)
    {
        if (!context)
            return 0;
        GridShape2D* shape = (GridShape2D*)calloc(1, sizeof(GridShape2D));
        if (!shape)
            return 0;
        // Lengths are scaled and counts are not: a cell width of 16 at scale 0.02 is stored as
        // 0.32.
        float scale = GetParams2D(context)->m_Scale;
        // Only the pointer is kept and DeleteGridShape2D leaves it alone, so the hull set must
        // outlive the shape.
        shape->m_HullSet = hull_set;
        shape->m_Centre[0] = centre[0] * scale;
        shape->m_Centre[1] = centre[1] * scale;
        shape->m_CellWidth = cell_width * scale;
        shape->m_CellHeight = cell_height * scale;
        shape->m_RowCount = row_count;
        shape->m_ColumnCount = column_count;
        return shape;
    }

    void DeleteGridShape2D(HGridShape2D shape)
    {
        free(shape);
    }
}
