/*
 * Evaluates easing curves by interpolating in tables of samples. The formulas run in double
 * precision once, when the first lookup of a built-in curve fills a table with one row per type.
 * After that, evaluation and raw sample access read the same constant rows. A custom curve brings
 * its own samples and goes through the same interpolation. Most types come from pairing an In and
 * an Out formula, and a few have formulas of their own.
 */
#include "ylib/easing.h"

#include <qesdk/ylib/vmath.h>

#include <math.h>

namespace qeEasing
{
    namespace
    {
        // Each row has one entry beyond the samples, a copy of the final value, so code that reads
        // a raw row at i + 1 for the last sample stays inside it.
        const int32_t ROW_LENGTH = SAMPLE_COUNT + 1;

        const double PI = 3.14159265358979323846;

        // One table for the type names, in type order.
        const char* const TYPE_NAMES[TYPE_COUNT] = {
            "EASING_LINEAR",
            "EASING_INQUAD",    "EASING_OUTQUAD",    "EASING_INOUTQUAD",    "EASING_OUTINQUAD",
            "EASING_INCUBIC",   "EASING_OUTCUBIC",   "EASING_INOUTCUBIC",   "EASING_OUTINCUBIC",
            "EASING_INQUART",   "EASING_OUTQUART",   "EASING_INOUTQUART",   "EASING_OUTINQUART",
            "EASING_INQUINT",   "EASING_OUTQUINT",   "EASING_INOUTQUINT",   "EASING_OUTINQUINT",
            "EASING_INSINE",    "EASING_OUTSINE",    "EASING_INOUTSINE",    "EASING_OUTINSINE",
            "EASING_INEXPO",    "EASING_OUTEXPO",    "EASING_INOUTEXPO",    "EASING_OUTINEXPO",
            "EASING_INCIRC",    "EASING_OUTCIRC",    "EASING_INOUTCIRC",    "EASING_OUTINCIRC",
            "EASING_INELASTIC", "EASING_OUTELASTIC", "EASING_INOUTELASTIC", "EASING_OUTINELASTIC",
            "EASING_INBACK",    "EASING_OUTBACK",    "EASING_INOUTBACK",    "EASING_OUTINBACK",
            "EASING_INBOUNCE",  "EASING_OUTBOUNCE",  "EASING_INOUTBOUNCE",  "EASING_OUTINBOUNCE",
        };

        // The curve formulas, in double precision, for t in [0, 1].

        typedef double (*Ease)(double t);

        double InQuad(double t) { return t * t; }
        double OutQuad(double t) { return 1.0 - (1.0 - t) * (1.0 - t); }
        double InCubic(double t) { return t * t * t; }
        double OutCubic(double t) { double u = 1.0 - t; return 1.0 - u * u * u; }
        double InQuart(double t) { return t * t * t * t; }
        double OutQuart(double t) { double u = 1.0 - t; return 1.0 - u * u * u * u; }
        double InQuint(double t) { return t * t * t * t * t; }
        double OutQuint(double t) { double u = 1.0 - t; return 1.0 - u * u * u * u * u; }
        double InSine(double t) { return 1.0 - cos(PI * t / 2.0); }
        double OutSine(double t) { return sin(PI * t / 2.0); }

        // The 0.001 offset brings the start close to zero, since 2^-10 is about 0.00098, but makes
        // the formula end at 0.999. SampleTable overwrites the end samples with exact values.
        double InExpo(double t) { return t == 0.0 ? 0.0 : pow(2.0, 10.0 * (t - 1.0)) - 0.001; }
        double OutExpo(double t) { return t == 1.0 ? 1.0 : 1.001 * (1.0 - pow(2.0, -10.0 * t)); }

        double InCirc(double t) { return 1.0 - sqrt(1.0 - t * t); }
        double OutCirc(double t) { return sqrt(1.0 - (t - 1.0) * (t - 1.0)); }

        const double ELASTIC_PERIOD = 0.3;

        // A sine with a growing envelope. The shift of p / 4 is a quarter period, which makes the
        // formula reach 1 at t = 1.
        double InElastic(double t)
        {
            // At t = 0 the formula would give about -0.0005, so the ends are returned directly.
            if (t == 0.0 || t == 1.0)
                return t;
            const double p = ELASTIC_PERIOD;
            return -pow(2.0, 10.0 * (t - 1.0)) * sin((t - 1.0 - p / 4.0) * 2.0 * PI / p);
        }

        double OutElastic(double t)
        {
            if (t == 0.0 || t == 1.0)
                return t;
            const double p = ELASTIC_PERIOD;
            // At t = 0 the quarter-period shift makes the sine -1, which cancels the added 1, so
            // the curve starts at zero and settles around 1.
            return pow(2.0, -10.0 * t) * sin((t - p / 4.0) * 2.0 * PI / p) + 1.0;
        }

        const double BACK_OVERSHOOT = 1.70158;

        // Goes below zero while t is less than s / (s + 1), about 0.63 for the default overshoot,
        // and reaches 1 at t = 1 for any s. At t = 0.5 the default gives about -0.088.
        double InBackS(double t, double s) { return t * t * ((s + 1.0) * t - s); }
        double OutBackS(double t, double s) { double u = t - 1.0; return u * u * ((s + 1.0) * u + s) + 1.0; }
        double InBack(double t) { return InBackS(t, BACK_OVERSHOOT); }
        double OutBack(double t) { return OutBackS(t, BACK_OVERSHOOT); }

        // Four parabolas with the same steepness, 7.5625 = 2.75 * 2.75. Each seam is at height 1:
        // the first arc reaches it at t = 1 / 2.75, and the second starts there with u = -0.5 /
        // 2.75, giving 0.25 + 0.75. The limits, centres and offsets must change together or the
        // curve jumps.
        double OutBounce(double t)
        {
            if (t < 1.0 / 2.75)
                return 7.5625 * t * t;
            if (t < 2.0 / 2.75)
            {
                double u = t - 1.5 / 2.75;
                return 7.5625 * u * u + 0.75;
            }
            if (t < 2.5 / 2.75)
            {
                double u = t - 2.25 / 2.75;
                return 7.5625 * u * u + 0.9375;
            }
            double u = t - 2.625 / 2.75;
            return 7.5625 * u * u + 0.984375;
        }

        double InBounce(double t) { return 1.0 - OutBounce(1.0 - t); }

        // Runs first over the lower half and second over the upper half, each squeezed to half
        // width and half height. With InQuad then OutQuad, t = 0.25 gives 0.125 and t = 0.75 gives
        // 0.875.
        double Composite(Ease first, Ease second, double t)
        {
            if (t < 0.5)
                return first(2.0 * t) * 0.5;
            return second(2.0 * t - 1.0) * 0.5 + 0.5;
        }

        // The curves whose halves are not plain scaled copies of In and Out.

        double InOutExpo(double t)
        {
            if (t < 0.5)
                return 0.5 * pow(2.0, 10.0 * (2.0 * t - 1.0)) - 0.0005;
            // The factor is half of 1.0005, so this half starts at 0.50025, where Composite would
            // start at 0.5.
            return 1.0005 - 0.50025 * pow(2.0, -10.0 * (2.0 * t - 1.0));
        }

        double InOutBack(double t)
        {
            // Each half is scaled to half height, so the overshoot is raised to keep the visible
            // dip at about 0.1, the same as in InBack.
            const double s = BACK_OVERSHOOT * 1.525;
            if (t < 0.5)
                return InBackS(2.0 * t, s) * 0.5;
            return OutBackS(2.0 * t - 1.0, s) * 0.5 + 0.5;
        }

        double OutInElastic(double t)
        {
            // Amplitude 1 against a half-height swing puts the phase at p / 12.
            const double p = ELASTIC_PERIOD;
            // At t = 0 the phase p / 12 makes the sine -0.5, which cancels the added 0.5. The
            // shift of p / 4 would start this curve at -0.5 because the sine is not halved here.
            if (t < 0.5)
                return pow(2.0, -20.0 * t) * sin((2.0 * t - p / 12.0) * 2.0 * PI / p) + 0.5;
            return 0.5 - pow(2.0, 10.0 * (2.0 * t - 2.0)) * sin((2.0 * t - 2.0 - p / 12.0) * 2.0 * PI / p);
        }

        // Only the first arc is halved, 3.78125 being half of 7.5625, so it rises to 0.5. The
        // later arcs keep their full depth and are moved down by 0.5, which meets the first arc at
        // the same height.
        double OutInBounceHalf(double u)
        {
            if (u < 1.0 / 2.75)
                return 3.78125 * u * u;
            return OutBounce(u) - 0.5;
        }

        double OutInBounce(double t)
        {
            if (t < 0.5)
                return OutInBounceHalf(2.0 * t);
            // The second half is the first one turned about the centre point: t = 1 gives 1 - 0,
            // and t = 0.5 gives 1 - 0.5.
            return 1.0 - OutInBounceHalf(2.0 - 2.0 * t);
        }

        double Linear(double t) { return t; }

        // One group of four curves built from an In and an Out formula.
        struct Family
        {
            Ease m_In;
            Ease m_Out;
        };

        // Member numbers follow the order in the name table: In, Out, InOut, OutIn.
        double FamilyValue(const Family& family, int32_t member, double t)
        {
            switch (member)
            {
                case 0: return family.m_In(t);
                case 1: return family.m_Out(t);
                case 2: return Composite(family.m_In, family.m_Out, t);
                default: return Composite(family.m_Out, family.m_In, t);
            }
        }

        // The type must be a built-in one, since the default case uses it as an array index.
        double CurveValue(int32_t type, double t)
        {
            static const Family FAMILIES[10] = {
                {InQuad, OutQuad},     {InCubic, OutCubic},     {InQuart, OutQuart}, {InQuint, OutQuint},
                {InSine, OutSine},     {InExpo, OutExpo},       {InCirc, OutCirc},   {InElastic, OutElastic},
                {InBack, OutBack},     {InBounce, OutBounce},
            };
            switch (type)
            {
                case TYPE_LINEAR:       return Linear(t);
                case TYPE_INOUTEXPO:    return InOutExpo(t);
                case TYPE_OUTINELASTIC: return OutInElastic(t);
                case TYPE_INOUTBACK:    return InOutBack(t);
                case TYPE_OUTINBOUNCE:  return OutInBounce(t);
                // Type 0 is linear, so the groups of four start at 1. Type 8, EASING_OUTINCUBIC in
                // the name table, gives family 1 and member 3. The order of FAMILIES must
                // therefore match the order of the types.
                default:                return FamilyValue(FAMILIES[(type - 1) / 4], (type - 1) % 4, t);
            }
        }

        struct SampleTable
        {
            float m_Rows[TYPE_COUNT][ROW_LENGTH];

            SampleTable()
            {
                for (int32_t type = 0; type < TYPE_COUNT; ++type)
                {
                    float* row = m_Rows[type];
                    for (int32_t i = 0; i < SAMPLE_COUNT; ++i)
                        row[i] = (float)CurveValue(type, (double)i / (double)(SAMPLE_COUNT - 1));
                    // The ends are exact whatever rounding or the formula's
                    // offsets (expo's 0.001) give there.
                    row[0]                = 0.0f;
                    row[SAMPLE_COUNT - 1] = 1.0f;
                    row[SAMPLE_COUNT]     = 1.0f;
                }
            }
        };

        const SampleTable& GetTable()
        {
            // Built on the first call and constant afterwards. C++11 makes this initialization
            // happen once even when threads race for it, and the rows keep their address until the
            // program exits.
            static const SampleTable table;
            return table;
        }

        // Interpolates linearly between evenly spaced samples, with t clamped to [0, 1]. For count
        // 5 and t = 0.6, m is 4, i is 2 and f is 0.4, so the result is 0.6 * samples[2] + 0.4 *
        // samples[3].
        float Lookup(const float* samples, int32_t count, float t)
        {
            if (count <= 0)
                return 0.0f;
            if (count == 1)
                return samples[0];
            // Must come before the conversion to int32_t below, which is undefined for NaN.
            if (!(t >= 0.0f))   // also NaN
                t = 0.0f;
            if (t > 1.0f)
                t = 1.0f;
            float   m    = (float)(count - 1);
            int32_t last = count - 1;
            int32_t i    = (int32_t)(m * t);
            if (i > last)
                i = last;
            float   f    = (t - (1.0f / m) * (float)i) * m;
            // At t = 1, i is already the last sample, and without this limit the read would go one
            // past a custom curve's values.
            int32_t next = i + 1 < last ? i + 1 : last;
            return (1.0f - f) * samples[i] + f * samples[next];
        }

        bool IsBuiltIn(int32_t type)
        {
            return type >= 0 && type < TYPE_COUNT;
        }
    }

    namespace
    {
        float EvaluateBuiltIn(int32_t type, float t)
        {
            // An unknown type reads as linear rather than past the table.
            if (!IsBuiltIn(type))
                type = TYPE_LINEAR;
            return Lookup(GetTable().m_Rows[type], SAMPLE_COUNT, t);
        }
    }

    float Evaluate(Type type, float t)
    {
        return EvaluateBuiltIn(type, t);
    }

    float Evaluate(const Curve& curve, float t)
    {
        if (curve.m_Type == TYPE_FLOAT_VECTOR)
        {
            // A custom curve without a vector reads as 0, as does one whose size is zero or less.
            if (curve.m_Vector == 0)
                return 0.0f;
            return Lookup(curve.m_Vector->m_Values, curve.m_Vector->m_Size, t);
        }
        return EvaluateBuiltIn(curve.m_Type, t);
    }

    // Returns the shared row, which the caller must not free. An unknown type gives null here,
    // whereas Evaluate falls back to linear.
    const float* GetSamples(Type type)
    {
        if (!IsBuiltIn(type))
            return 0;
        return GetTable().m_Rows[type];
    }

    const char* TypeToScriptName(Type type)
    {
        if (!IsBuiltIn(type))
            return 0;
        return TYPE_NAMES[type];
    }
}
