#pragma once
// The 2D affine matrix and the decomposed transform of the runtime. A point
// (x, y) maps to (a x + c y + tx, b x + d y + ty). Angles are radians.
#include <math.h>

namespace dragonBones
{
    struct Matrix
    {
        float a = 1.0f, b = 0.0f, c = 0.0f, d = 1.0f, tx = 0.0f, ty = 0.0f;

        // this = parent * this (this matrix's space placed inside the parent's).
        void concat(const Matrix& parent)
        {
            Matrix m;
            m.a = parent.a * a + parent.c * b;
            m.b = parent.b * a + parent.d * b;
            m.c = parent.a * c + parent.c * d;
            m.d = parent.b * c + parent.d * d;
            m.tx = parent.a * tx + parent.c * ty + parent.tx;
            m.ty = parent.b * tx + parent.d * ty + parent.ty;
            *this = m;
        }

        void transformPoint(float x, float y, float* out_x, float* out_y) const
        {
            *out_x = a * x + c * y + tx;
            *out_y = b * x + d * y + ty;
        }

        // False for a matrix without an inverse (left unchanged then).
        bool invert()
        {
            float det = a * d - b * c;
            if (det == 0.0f || !isfinite(det))
                return false;
            Matrix m;
            m.a = d / det;
            m.b = -b / det;
            m.c = -c / det;
            m.d = a / det;
            m.tx = -(m.a * tx + m.c * ty);
            m.ty = -(m.b * tx + m.d * ty);
            *this = m;
            return true;
        }
    };

    struct Transform
    {
        float x = 0.0f, y = 0.0f;
        float skew = 0.0f;       // skX - skY
        float rotation = 0.0f;   // skY
        float scaleX = 1.0f, scaleY = 1.0f;

        void toMatrix(Matrix* m) const
        {
            m->a = cosf(rotation) * scaleX;
            m->b = sinf(rotation) * scaleX;
            m->c = -sinf(rotation + skew) * scaleY;
            m->d = cosf(rotation + skew) * scaleY;
            m->tx = x;
            m->ty = y;
        }

        // Adds an offset: positions, angles add; scales multiply.
        void add(const Transform& offset)
        {
            x += offset.x;
            y += offset.y;
            skew += offset.skew;
            rotation += offset.rotation;
            scaleX *= offset.scaleX;
            scaleY *= offset.scaleY;
        }
    };

    struct Rectangle
    {
        float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
    };
}
