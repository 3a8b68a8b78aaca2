#pragma once
// Easing curves: the eased progress of an animation for its linear progress t.
// Built-in curves are tables of 64 samples made once from their formulas;
// a custom curve reads samples that a script supplies. Either way a value is
// the linear interpolation between the two samples around t.
#include <stdint.h>

namespace qeVMath
{
    struct FloatVector;
}

namespace qeEasing
{
    // Curve types; the numbers are also the values of the script constants
    // "EASING_LINEAR" ... "EASING_OUTINBOUNCE". Within each group of four the
    // order is In, Out, InOut, OutIn.
    enum Type
    {
        TYPE_LINEAR        = 0,
        TYPE_INQUAD        = 1,
        TYPE_OUTQUAD       = 2,
        TYPE_INOUTQUAD     = 3,
        TYPE_OUTINQUAD     = 4,
        TYPE_INCUBIC       = 5,
        TYPE_OUTCUBIC      = 6,
        TYPE_INOUTCUBIC    = 7,
        TYPE_OUTINCUBIC    = 8,
        TYPE_INQUART       = 9,
        TYPE_OUTQUART      = 10,
        TYPE_INOUTQUART    = 11,
        TYPE_OUTINQUART    = 12,
        TYPE_INQUINT       = 13,
        TYPE_OUTQUINT      = 14,
        TYPE_INOUTQUINT    = 15,
        TYPE_OUTINQUINT    = 16,
        TYPE_INSINE        = 17,
        TYPE_OUTSINE       = 18,
        TYPE_INOUTSINE     = 19,
        TYPE_OUTINSINE     = 20,
        TYPE_INEXPO        = 21,
        TYPE_OUTEXPO       = 22,
        TYPE_INOUTEXPO     = 23,
        TYPE_OUTINEXPO     = 24,
        TYPE_INCIRC        = 25,
        TYPE_OUTCIRC       = 26,
        TYPE_INOUTCIRC     = 27,
        TYPE_OUTINCIRC     = 28,
        TYPE_INELASTIC     = 29,
        TYPE_OUTELASTIC    = 30,
        TYPE_INOUTELASTIC  = 31,
        TYPE_OUTINELASTIC  = 32,
        TYPE_INBACK        = 33,
        TYPE_OUTBACK       = 34,
        TYPE_INOUTBACK     = 35,
        TYPE_OUTINBACK     = 36,
        TYPE_INBOUNCE      = 37,
        TYPE_OUTBOUNCE     = 38,
        TYPE_INOUTBOUNCE   = 39,
        TYPE_OUTINBOUNCE   = 40,
        TYPE_FLOAT_VECTOR  = 41,   // custom samples in Curve::m_Vector
        TYPE_COUNT         = 41,   // number of built-in curves
    };

    const int32_t SAMPLE_COUNT = 64;   // samples per built-in curve, at t = i / 63

    // A curve to evaluate: a built-in type, or TYPE_FLOAT_VECTOR with samples.
    struct Curve
    {
        int32_t               m_Type;
        qeVMath::FloatVector* m_Vector;   // the samples of a custom curve; not owned
    };

    // Evaluation. t is clamped to [0, 1]; a NaN t reads as 0.
    float Evaluate(const Curve& curve, float t);     // built-in or custom; a custom curve of 0 samples gives 0
    float Evaluate(Type type, float t);              // built-in types only

    // Tables.
    const float* GetSamples(Type type);              // the 65 floats of a built-in curve's row (the last is 1, never read)
    const char*  TypeToScriptName(Type type);        // "EASING_LINEAR" ...; null for TYPE_FLOAT_VECTOR and other values
}
