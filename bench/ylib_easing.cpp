// Easing lookups (built-in table and custom samples) and a few of the vector
// maths operations that animation and transform code run every frame.
#include <benchmark/benchmark.h>

#include "ylib/easing.h"
#include <qesdk/ylib/vmath.h>

namespace
{
    // Times easing evaluation on a built-in curve and on a sampled one, then Euler conversion,
    // matrix inversion and transform multiplication. The easing loops sweep their input and sum
    // the results, while the matrix and transform loops repeat one fixed input that is hidden from
    // the optimiser.
    void BM_EasingBuiltIn(benchmark::State& state)
    {
        float t = 0.0f;
        float sum = 0.0f;
        for (auto _ : state)
        {
            sum += qeEasing::Evaluate(qeEasing::TYPE_OUTBOUNCE, t);
            // The step gives 770 inputs per sweep, from 0 to about 0.9997; the next would be
            // 1.001, so t restarts at 0 and stays within 0 to 1.
            t += 0.0013f;
            if (t > 1.0f)
                t = 0.0f;
        }
        benchmark::DoNotOptimize(sum);
    }
    BENCHMARK(BM_EasingBuiltIn);

    void BM_EasingCustom(benchmark::State& state)
    {
        qeVMath::FloatVector samples(16);
        // Samples a square curve at 16 points: the first is 0, the sixth 25 / 225 = 0.111, and the
        // last 225 / 225 = 1.
        for (int32_t i = 0; i < samples.m_Size; ++i)
            samples.m_Values[i] = (float)(i * i) / 225.0f;
        // The curve holds only a pointer to samples, which must outlive the loop.
        qeEasing::Curve curve = {qeEasing::TYPE_FLOAT_VECTOR, &samples};
        float t = 0.0f;
        float sum = 0.0f;
        for (auto _ : state)
        {
            sum += qeEasing::Evaluate(curve, t);
            t += 0.0013f;
            if (t > 1.0f)
                t = 0.0f;
        }
        benchmark::DoNotOptimize(sum);
    }
    BENCHMARK(BM_EasingCustom);

    void BM_VMathQuatFromEuler(benchmark::State& state)
    {
        float a = 0.0f;
        for (auto _ : state)
        {
            qeVMath::Quat q = qeVMath::MakeQuatFromEulerDegrees(a, 20.0f, 30.0f);
            benchmark::DoNotOptimize(q);
            a += 0.7f;
        }
    }
    BENCHMARK(BM_VMathQuatFromEuler);

    void BM_VMathInvertMatrix4(benchmark::State& state)
    {
        qeVMath::Matrix4 m = qeVMath::MakeTranslation(qeVMath::Vector3(1, 2, 3)) *
                             qeVMath::MakeRotationAxisAngle(0.7f, qeVMath::Normalize(qeVMath::Vector3(1, 2, 3)));
        for (auto _ : state)
        {
            // Makes the compiler treat m as unknown, so it cannot work out the inverse once and
            // reuse it in each iteration.
            benchmark::DoNotOptimize(m);
            qeVMath::Matrix4 inv = qeVMath::InvertMatrix4(m);
            benchmark::DoNotOptimize(inv);
        }
    }
    BENCHMARK(BM_VMathInvertMatrix4);

    void BM_VMathMultiplyTransforms(benchmark::State& state)
    {
        qeVMath::Transform parent(qeVMath::Vector3(1, 2, 3), qeVMath::MakeQuatRotationY(0.5f), qeVMath::Vector3(2.0f));
        qeVMath::Transform child(qeVMath::Vector3(-1, 0, 4), qeVMath::MakeQuatRotationX(0.3f), qeVMath::Vector3(1.0f));
        for (auto _ : state)
        {
            // Hiding parent alone is enough, because the product depends on it.
            benchmark::DoNotOptimize(parent);
            qeVMath::Transform world = qeVMath::MultiplyTransforms(parent, child);
            benchmark::DoNotOptimize(world);
        }
    }
    BENCHMARK(BM_VMathMultiplyTransforms);
}
