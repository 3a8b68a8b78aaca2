/*
 * Checks the easing tables and the lookup that reads them. Sample i of a built-in curve stands for
 * t = i / 63, so inner samples are compared with formulas and the ends are checked separately for
 * exact 0 and 1. The lookup tests then cover interpolation, values of t outside the range, unknown
 * types and curves whose samples the caller supplies.
 */
#include <gtest/gtest.h>

#include "ylib/easing.h"
#include <qesdk/ylib/vmath.h>

#include <math.h>
#include <string.h>

#include <string>

namespace
{
    float Sample(qeEasing::Type type, int i) { return qeEasing::GetSamples(type)[i]; }

    // The curves' own formulas, written independently of the table builder.
    double OutBounce(double t)
    {
        // Four pieces of one parabola, each with its own centre and lowest height. They meet at
        // height 1: at t = 2 / 2.75 the second piece gives 7.5625 * (0.5 / 2.75)^2 + 0.75 = 1, and
        // the last one also ends at 1.
        if (t < 1 / 2.75) return 7.5625 * t * t;
        if (t < 2 / 2.75) return 7.5625 * (t - 1.5 / 2.75) * (t - 1.5 / 2.75) + 0.75;
        if (t < 2.5 / 2.75) return 7.5625 * (t - 2.25 / 2.75) * (t - 2.25 / 2.75) + 0.9375;
        return 7.5625 * (t - 2.625 / 2.75) * (t - 2.625 / 2.75) + 0.984375;
    }
}

TEST(Easing, TelltaleSamples)
{
    struct Case
    {
        qeEasing::Type m_Type;
        int            m_Index;
        float          m_Value;
        float          m_Tolerance;
    };
    // Single values that tell similar curves apart. INQUAD at 32 is (32 / 63)^2 = 0.258.
    // OUTINBOUNCE at 12 has 2t = 0.38095, just past 1 / 2.75, so it takes the second bounce piece:
    // 0.95465 - 0.5 = 0.45465.
    const Case cases[] = {
        {qeEasing::TYPE_LINEAR, 1, 0.015873f, 1e-6f},
        {qeEasing::TYPE_INQUAD, 32, 0.258f, 1e-5f},
        {qeEasing::TYPE_OUTBACK, 32, 1.09013f, 1e-5f},
        {qeEasing::TYPE_OUTINELASTIC, 1, 0.613005f, 1e-6f},
        {qeEasing::TYPE_OUTINBOUNCE, 12, 0.454649f, 1e-6f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(qeEasing::TypeToScriptName(c.m_Type));
        EXPECT_NEAR(c.m_Value, Sample(c.m_Type, c.m_Index), c.m_Tolerance);
    }
}

TEST(Easing, SamplesFollowTheFormulas)
{
    // Has to stay constexpr: the lambdas below capture nothing, which is what lets them convert to
    // plain function pointers.
    constexpr double pi = 3.14159265358979323846;
    struct Case
    {
        qeEasing::Type m_Type;
        double (*m_Formula)(double t);
    };
    const Case cases[] = {
        {qeEasing::TYPE_LINEAR, [](double t) { return t; }},
        {qeEasing::TYPE_OUTQUAD, [](double t) { return 1 - (1 - t) * (1 - t); }},
        {qeEasing::TYPE_INOUTCUBIC, [](double t) { return t < 0.5 ? 4 * t * t * t : 1 - pow(2 - 2 * t, 3) / 2; }},
        {qeEasing::TYPE_OUTINQUART, [](double t) { return t < 0.5 ? (1 - pow(1 - 2 * t, 4)) / 2 : pow(2 * t - 1, 4) / 2 + 0.5; }},
        {qeEasing::TYPE_INQUINT, [](double t) { return pow(t, 5); }},
        {qeEasing::TYPE_INSINE, [](double t) { return 1 - cos(t * pi / 2); }},
        {qeEasing::TYPE_OUTINSINE, [](double t) { return t < 0.5 ? sin(t * pi) / 2 : (1 - cos((2 * t - 1) * pi / 2)) / 2 + 0.5; }},
        {qeEasing::TYPE_INEXPO, [](double t) { return pow(2, 10 * (t - 1)) - 0.001; }},
        {qeEasing::TYPE_OUTEXPO, [](double t) { return 1.001 * (1 - pow(2, -10 * t)); }},
        {qeEasing::TYPE_INOUTEXPO, [](double t) {
             return t < 0.5 ? 0.5 * pow(2, 10 * (2 * t - 1)) - 0.0005 : 1.0005 - 0.50025 * pow(2, -10 * (2 * t - 1)); }},
        {qeEasing::TYPE_OUTINEXPO, [](double t) {
             return t < 0.5 ? 1.001 * (1 - pow(2, -20 * t)) / 2 : (pow(2, 10 * (2 * t - 2)) - 0.001) / 2 + 0.5; }},
        {qeEasing::TYPE_INCIRC, [](double t) { return 1 - sqrt(1 - t * t); }},
        {qeEasing::TYPE_OUTCIRC, [](double t) { return sqrt(1 - (t - 1) * (t - 1)); }},
        {qeEasing::TYPE_INELASTIC, [](double t) { return -pow(2, 10 * (t - 1)) * sin((t - 1 - 0.075) * 2 * pi / 0.3); }},
        {qeEasing::TYPE_OUTELASTIC, [](double t) { return pow(2, -10 * t) * sin((t - 0.075) * 2 * pi / 0.3) + 1; }},
        {qeEasing::TYPE_OUTINELASTIC, [](double t) {
             // The shift of 0.025 makes the ends meet 0 and 1. At t = 0 the sine's argument is -pi
             // / 6, so its value of -0.5 cancels the added 0.5; at t = 1 the same sine is
             // subtracted and gives 1.
             return t < 0.5 ? pow(2, -20 * t) * sin((2 * t - 0.025) * 2 * pi / 0.3) + 0.5
                            : 0.5 - pow(2, 10 * (2 * t - 2)) * sin((2 * t - 2 - 0.025) * 2 * pi / 0.3); }},
        {qeEasing::TYPE_INBACK, [](double t) { return t * t * (2.70158 * t - 1.70158); }},
        {qeEasing::TYPE_INOUTBACK, [](double t) {
             const double s = 1.70158 * 1.525;
             double u = 2 * t, v = 2 * t - 2;
             return t < 0.5 ? u * u * ((s + 1) * u - s) / 2 : (v * v * ((s + 1) * v + s) + 2) / 2; }},
        {qeEasing::TYPE_OUTBOUNCE, [](double t) { return OutBounce(t); }},
        {qeEasing::TYPE_INBOUNCE, [](double t) { return 1 - OutBounce(1 - t); }},
        {qeEasing::TYPE_INOUTBOUNCE, [](double t) {
             return t < 0.5 ? (1 - OutBounce(1 - 2 * t)) / 2 : OutBounce(2 * t - 1) / 2 + 0.5; }},
        {qeEasing::TYPE_OUTINBOUNCE, [](double t) {
             // Half of an out-bounce: the first piece is scaled by one half, while the later ones
             // are lowered by 0.5 and keep their full depth. Both give 0.5 at u = 1 / 2.75, so the
             // curve has no jump there.
             auto h = [](double u) { return u < 1 / 2.75 ? 3.78125 * u * u : OutBounce(u) - 0.5; };
             return t < 0.5 ? h(2 * t) : 1 - h(2 - 2 * t); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(qeEasing::TypeToScriptName(c.m_Type));
        // Leaves out samples 0 and 63, because some formulas miss the exact ends: INEXPO at t = 0
        // gives 2^-10 - 0.001, slightly below zero. No sample falls on t = 0.5 either, since 63 is
        // odd, so the formulas' choice of branch there doesn't matter.
        for (int i = 1; i < 63; ++i)
            EXPECT_NEAR(c.m_Formula(i / 63.0), Sample(c.m_Type, i), 1e-6) << "sample " << i;
    }
}

TEST(Easing, EveryCurveRunsFromZeroToOneWhateverT)
{
    for (int type = 0; type < qeEasing::TYPE_COUNT; ++type)
    {
        qeEasing::Type t = (qeEasing::Type)type;
        const char*    name = qeEasing::TypeToScriptName(t);
        // Has to be an assertion that ends the test, since the next line reads through the
        // pointer.
        ASSERT_NE(nullptr, name) << type;
        EXPECT_EQ(0, strncmp(name, "EASING_", 7));
        SCOPED_TRACE(name);
        EXPECT_EQ(0.0f, Sample(t, 0));
        EXPECT_EQ(1.0f, Sample(t, 63));
        // One entry beyond t = 1, equal to the last sample, so reading the pair 63 and 64 at the
        // end still gives 1.
        EXPECT_EQ(1.0f, Sample(t, 64));
        // NaN counts as the start of the curve. It fails every ordered comparison, so a range
        // check has to be written with that in mind.
        for (float x : {0.0f, -0.5f, -1e30f, -INFINITY, NAN})
            EXPECT_EQ(0.0f, qeEasing::Evaluate(t, x)) << x;
        for (float x : {1.0f, 1.5f, 1e30f, INFINITY})
            EXPECT_EQ(1.0f, qeEasing::Evaluate(t, x)) << x;
        // A built-in type needs no sample vector, so the pointer may be null.
        qeEasing::Curve curve = {type, nullptr};
        EXPECT_EQ(1.0f, qeEasing::Evaluate(curve, 1.0f));
    }
    EXPECT_STREQ("EASING_LINEAR", qeEasing::TypeToScriptName(qeEasing::TYPE_LINEAR));
    EXPECT_STREQ("EASING_OUTINBOUNCE", qeEasing::TypeToScriptName(qeEasing::TYPE_OUTINBOUNCE));
    EXPECT_STREQ("EASING_INOUTELASTIC", qeEasing::TypeToScriptName(qeEasing::TYPE_INOUTELASTIC));
    // The custom type has neither a name nor a table of its own; its samples come with the curve.
    EXPECT_EQ(nullptr, qeEasing::TypeToScriptName(qeEasing::TYPE_FLOAT_VECTOR));
    EXPECT_EQ(nullptr, qeEasing::GetSamples(qeEasing::TYPE_FLOAT_VECTOR));
}

TEST(Easing, LookupInterpolatesBetweenSamples)
{
    EXPECT_FLOAT_EQ(0.5f, qeEasing::Evaluate(qeEasing::TYPE_LINEAR, 0.5f));
    // Halfway between samples 31 and 32 of a curved row.
    float expected = 0.5f * (Sample(qeEasing::TYPE_INQUAD, 31) + Sample(qeEasing::TYPE_INQUAD, 32));
    // The position is 31.5, so both neighbours weigh one half: (0.242126 + 0.257999) / 2 =
    // 0.250063. The exact square, 0.25, would fail this tolerance, which proves that the table is
    // read.
    EXPECT_NEAR(expected, qeEasing::Evaluate(qeEasing::TYPE_INQUAD, 31.5f / 63.0f), 1e-6f);
    EXPECT_NEAR(Sample(qeEasing::TYPE_OUTBACK, 32), qeEasing::Evaluate(qeEasing::TYPE_OUTBACK, 32.0f / 63.0f), 1e-5f);
    // An unknown type reads as linear instead of past the table.
    qeEasing::Curve unknown = {99, nullptr};
    EXPECT_FLOAT_EQ(0.25f, qeEasing::Evaluate(unknown, 0.25f));
    qeEasing::Curve negative = {-3, nullptr};
    EXPECT_FLOAT_EQ(0.25f, qeEasing::Evaluate(negative, 0.25f));
}

TEST(Easing, CustomCurves)
{
    struct Case
    {
        std::string m_Name;
        int32_t     m_Size;
        float       m_Values[4];
        float       m_T;
        float       m_Expected;
    };
    // The position is t * (size - 1). For 2,4,8,16 at 0.5 it is 1.5, halfway between 4 and 8,
    // hence 6. Custom curves end on their own last sample, not on 1; an empty one gives 0, and a
    // single sample is returned for any t tried here, NaN included.
    const Case cases[] = {
        {"0,1,0 at 0.5", 3, {0, 1, 0}, 0.5f, 1.0f},
        {"0,1,0 at 0.25", 3, {0, 1, 0}, 0.25f, 0.5f},
        {"0,1,0 at 1", 3, {0, 1, 0}, 1.0f, 0.0f},
        {"0,1,0 above 1", 3, {0, 1, 0}, 7.0f, 0.0f},
        {"0,1,0 below 0", 3, {0, 1, 0}, -7.0f, 0.0f},
        {"2,4,8,16 at 1", 4, {2, 4, 8, 16}, 1.0f, 16.0f},
        {"2,4,8,16 at 0.5", 4, {2, 4, 8, 16}, 0.5f, 6.0f},
        {"empty", 0, {}, 0.5f, 0.0f},
        {"empty at 1", 0, {}, 1.0f, 0.0f},
        {"one sample at 0", 1, {3.5f}, 0.0f, 3.5f},
        {"one sample at 0.7", 1, {3.5f}, 0.7f, 3.5f},
        {"one sample at NaN", 1, {3.5f}, NAN, 3.5f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        qeVMath::FloatVector samples(c.m_Size);
        for (int32_t i = 0; i < c.m_Size; ++i)
            samples.m_Values[i] = c.m_Values[i];
        // The curve holds only a pointer, so the vector must live until Evaluate has returned.
        qeEasing::Curve curve = {qeEasing::TYPE_FLOAT_VECTOR, &samples};
        EXPECT_FLOAT_EQ(c.m_Expected, qeEasing::Evaluate(curve, c.m_T));
    }
    qeEasing::Curve missing = {qeEasing::TYPE_FLOAT_VECTOR, nullptr};
    EXPECT_EQ(0.0f, qeEasing::Evaluate(missing, 0.5f));
}
