// Starting many property animations on one property of one game object:
// N qeGameObject::Animate calls on "position.x", then one frame, in which each
// start replaces the one before it (N - 1 are stopped, told so and removed),
// then the last one is cancelled and removed by a second frame. The same from
// Lua: a script calling go.animate N times with a completion function. Beside
// them, in the same run, the plain alternative: a std::vector of tween
// records and a std::unordered_map from property key to the running tween,
// doing the same starts, replacements, writes and swap-removals without the
// game-object system.
//
// The argument is N; the counter "per_start" is the time of one start with
// its share of the frames. A cost per start that does not grow with N is the
// point: starting, replacing and removing must not walk the other animations.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <unordered_map>
#include <vector>

#include <qesdk/gameobject/gameobject_anim.h>
#include <qesdk/gameobject/gameobject_properties.h>

#include "gameobject/comp_anim.h"
#include "gameobject_script_world.h"

namespace
{
    const char SCRIPT_SOURCE[] =
        "function start_many(n)\n"
        "    local animate, done = go.animate, function() end\n"
        "    for i = 1, n do animate('.', 'position.x', go.PLAYBACK_ONCE_FORWARD, i, go.EASING_LINEAR, 1, 0, done) end\n"
        "end\n";

    // The "animc" type joins the shared register before the collections of
    // this file are made (collections of other files made earlier have no
    // animation world, which their benchmarks do not use).
    qeGameObject::HRegister RegisterAnimType()
    {
        qeGameObject::HRegister regist = qeBench::GetScriptWorld().m_Register;
        qeGameObject::ComponentType type;
        memset((void*)&type, 0, sizeof(type));
        type.m_ResourceType = (qeResource::HResourceType)0x8000;
        type.m_Name = "animc";
        qeGameObject::CompAnimCreateType(0, &type);
        qeGameObject::RegisterComponentType(regist, &type);
        return regist;
    }

    void Frame(qeGameObject::HCollection collection)
    {
        qeGameObject::UpdateContext context;
        context.m_DT = 1.0f / 60.0f;
        qeGameObject::Update(collection, &context);
    }

    struct Setup
    {
        qeGameObject::HRegister   m_Register = RegisterAnimType();
        qeGameObject::HCollection m_Collection = qeGameObject::NewCollection("bench_anim", 0, m_Register, 16, 0, 0);
        qeGameObject::HInstance   m_Instance = qeGameObject::CreateInstance(m_Collection, 0);
        qeBench::ScriptCollection m_Scripted{"bench_anim_script", SCRIPT_SOURCE, "/bench_anim.script", 1};
        uint64_t                  m_Property = qeHashString64("position.x");

        Setup()
        {
            // go.animate('.') needs the caller to have an identifier.
            qeGameObject::SetIdentifier(m_Scripted.m_Collection, m_Scripted.World()->m_Instances[0]->m_Instance, "/animated");
        }
    };

    Setup& GetSetup()
    {
        static Setup setup;
        return setup;
    }

    void CountStopped(qeGameObject::HInstance, uint64_t, uint64_t, bool, void* user_data1, void*)
    {
        ++*(uint32_t*)user_data1;
    }

    void SetPerStart(benchmark::State& state)
    {
        state.counters["per_start"] = benchmark::Counter((double)state.range(0),
                                                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }

    void BM_AnimateStartMany(benchmark::State& state)
    {
        Setup& s = GetSetup();
        const uint32_t count = (uint32_t)state.range(0);
        uint32_t stopped = 0;
        for (auto _ : state)
        {
            for (uint32_t i = 0; i < count; ++i)
            {
                qeGameObject::AnimationCurve curve;
                memset(&curve, 0, sizeof(curve));
                curve.m_Curve.m_Type = qeEasing::TYPE_LINEAR;
                qeGameObject::Animate(s.m_Collection, s.m_Instance, 0, s.m_Property, qeGameObject::PLAYBACK_ONCE_FORWARD,
                                      qeGameObject::PropertyVariant::FromNumber((double)i), &curve, 1.0f, 0.0f, CountStopped,
                                      &stopped, 0);
            }
            Frame(s.m_Collection);
            qeGameObject::CancelAnimations(s.m_Collection, s.m_Instance, 0, s.m_Property);
            Frame(s.m_Collection);
        }
        if (stopped != (uint64_t)state.iterations() * count || qeGameObject::GetAnimationCount(s.m_Collection) != 0)
            state.SkipWithError("animations were not all started, replaced and removed");
        SetPerStart(state);
    }
    BENCHMARK(BM_AnimateStartMany)->Arg(1000)->Arg(10000);

    void BM_GoAnimateStartMany(benchmark::State& state)
    {
        Setup& s = GetSetup();
        lua_State* L = qeBench::GetScriptWorld().L;
        qeGameObject::ScriptInstance* si = s.m_Scripted.World()->m_Instances[0];
        qeGameObject::HCollection collection = s.m_Scripted.m_Collection;
        for (auto _ : state)
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, si->m_InstanceReference);
            qeScript::SetInstance(L);
            lua_getglobal(L, "start_many");
            lua_pushinteger(L, state.range(0));
            int status = lua_pcall(L, 1, 0, 0);
            lua_pushnil(L);
            qeScript::SetInstance(L);
            if (status != 0)
            {
                state.SkipWithError(lua_tostring(L, -1));
                lua_pop(L, 1);
                break;
            }
            Frame(collection);
            qeGameObject::CancelAnimations(collection, si->m_Instance, 0, s.m_Property);
            Frame(collection);
        }
        if (qeGameObject::GetAnimationCount(collection) != 0 || si->m_AnimationCallbacks.Size() != 0)
            state.SkipWithError("animations or their callbacks were left behind");
        SetPerStart(state);
    }
    BENCHMARK(BM_GoAnimateStartMany)->Arg(1000)->Arg(10000);

    // The plain alternative: the same records in a vector, the running tween
    // of each property in a hash map.
    struct Tween
    {
        float*   m_Value;
        uint64_t m_Key;
        float    m_From;
        float    m_To;
        float    m_Cursor;
        float    m_Duration;
        bool     m_Started;
        bool     m_Playing;
    };

    struct PlainTweens
    {
        std::vector<Tween>                     m_Tweens;
        std::unordered_map<uint64_t, uint32_t> m_Running;   // key -> position
        uint32_t                               m_Stopped = 0;

        void Start(float* value, uint64_t key, float to, float duration)
        {
            m_Tweens.push_back({value, key, 0.0f, to, 0.0f, duration, false, true});
        }

        void Stop(Tween& tween)
        {
            tween.m_Playing = false;
            auto it = m_Running.find(tween.m_Key);
            if (it != m_Running.end() && &m_Tweens[it->second] == &tween)
                m_Running.erase(it);
        }

        void Frame(float dt)
        {
            const uint32_t count = (uint32_t)m_Tweens.size();
            for (uint32_t i = 0; i < count; ++i)
            {
                Tween& tween = m_Tweens[i];
                if (!tween.m_Playing || tween.m_Started)
                    continue;
                tween.m_Started = true;
                tween.m_From = *tween.m_Value;
                auto it = m_Running.find(tween.m_Key);
                if (it != m_Running.end())
                {
                    m_Tweens[it->second].m_Playing = false;
                    it->second = i;
                }
                else
                {
                    m_Running.emplace(tween.m_Key, i);
                }
            }
            for (uint32_t i = 0; i < count; ++i)
            {
                Tween& tween = m_Tweens[i];
                if (!tween.m_Playing)
                    continue;
                tween.m_Cursor += dt;
                float t = tween.m_Cursor >= tween.m_Duration ? 1.0f : tween.m_Cursor / tween.m_Duration;
                *tween.m_Value = tween.m_From + (tween.m_To - tween.m_From) * t;
                if (t >= 1.0f)
                    Stop(tween);
            }
            for (uint32_t i = 0; i < m_Tweens.size();)
            {
                if (m_Tweens[i].m_Playing)
                {
                    ++i;
                    continue;
                }
                ++m_Stopped;
                const uint32_t last = (uint32_t)m_Tweens.size() - 1;
                if (i != last)
                {
                    m_Tweens[i] = m_Tweens[last];
                    auto it = m_Running.find(m_Tweens[i].m_Key);
                    if (it != m_Running.end() && it->second == last)
                        it->second = i;
                }
                m_Tweens.pop_back();
            }
        }
    };

    void BM_PlainTweenStartMany(benchmark::State& state)
    {
        const uint32_t count = (uint32_t)state.range(0);
        PlainTweens tweens;
        float value = 0.0f;
        const uint64_t key = qeHashString64("position.x");
        for (auto _ : state)
        {
            for (uint32_t i = 0; i < count; ++i)
                tweens.Start(&value, key, (float)i, 1.0f);
            tweens.Frame(1.0f / 60.0f);
            for (Tween& tween : tweens.m_Tweens)
                tweens.Stop(tween);
            tweens.Frame(1.0f / 60.0f);
            benchmark::DoNotOptimize(value);
        }
        if (tweens.m_Stopped != (uint64_t)state.iterations() * count || !tweens.m_Tweens.empty())
            state.SkipWithError("tweens were not all started, replaced and removed");
        SetPerStart(state);
    }
    BENCHMARK(BM_PlainTweenStartMany)->Arg(1000)->Arg(10000);
}
