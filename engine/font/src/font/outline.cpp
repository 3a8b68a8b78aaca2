/*
 * Frees an outline's commands and clears pointer and count, so a second call frees null.
 */
#include <stdlib.h>
#include <qesdk/font/outline.h>

namespace qeFont
{
    void FreeGlyphOutline(GlyphOutline* outline)
    {
        if (!outline)
            return;
        free(outline->m_Commands);
        outline->m_Commands = 0;
        outline->m_Count = 0;
    }
}
