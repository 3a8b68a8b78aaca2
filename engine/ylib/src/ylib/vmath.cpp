#include <qesdk/ylib/vmath.h>
#include <qesdk/ylib/assert.h>

#include <math.h>
#include <stdlib.h>

namespace qeVMath
{
    FloatVector::FloatVector(int32_t new_size)
    {
        QE_ASSERT(new_size >= 0);
        m_Size   = new_size;
        m_Values = 0;
        if (new_size > 0)
        {
            m_Values = (float*)calloc((size_t)new_size, sizeof(float));
            QE_ASSERT(m_Values != 0);
        }
    }

    FloatVector::~FloatVector()
    {
        if (m_Size > 0)
            free(m_Values);
    }

    namespace
    {
        // cos(2 pi i / 128) for i = 0..127. The Euler conversion reads its
        // sines and cosines from this table so that its results do not depend
        // on the C library's trigonometry.
        struct CosTable
        {
            float m_Values[128];

            CosTable()
            {
                for (int i = 0; i < 128; ++i)
                    m_Values[i] = (float)cos(6.283185307179586 * i / 128.0);
            }
        };

        const CosTable& GetCosTable()
        {
            static const CosTable table;
            return table;
        }

        // The 16-bit turn fraction of an angle: 65536 units per turn. Values
        // that do not fit 32 bits (or NaN) become INT32_MIN as the hardware
        // truncation gives them, whose low 16 bits are 0.
        uint32_t TurnIndex(float radians)
        {
            double  scaled = (double)radians * 10430.378350470453;
            int32_t whole  = INT32_MIN;
            if (scaled > -2147483649.0 && scaled < 2147483648.0)
                whole = (int32_t)scaled;
            return (uint32_t)whole & 0xFFFFu;
        }
    }

    float TableCos(float radians)
    {
        const float* table    = GetCosTable().m_Values;
        uint32_t     index    = TurnIndex(radians);
        uint32_t     entry    = index >> 9;
        float        fraction = (float)(index & 511u) * (1.0f / 512.0f);
        return (1.0f - fraction) * table[entry] + fraction * table[(entry + 1) & 127u];
    }

    float TableSin(float radians)
    {
        return TableCos(radians - 1.5707964f);
    }
}
