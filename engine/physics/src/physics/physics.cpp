// The physics contexts: their parameters and the count of worlds made in them.
#include <qesdk/physics/physics.h>
#include <qesdk/ylib/log.h>

#include <new>

namespace qePhysics
{
    struct Context2D
    {
        ContextParams m_Params;
        uint32_t      m_WorldCount;
    };

    struct Context3D
    {
        ContextParams m_Params;
        uint32_t      m_WorldCount;
    };

    ContextParams::ContextParams()
    {
        m_Gravity[0] = 0.0f;
        m_Gravity[1] = -10.0f;
        m_Gravity[2] = 0.0f;
        m_WorldCount = 4;
        m_Scale = 1.0f;
        m_RayCastLimit2D = 64;
        m_RayCastLimit3D = 128;
        m_TriggerOverlapCapacity = 16;
        m_VelocityThreshold = 1.0f;
        m_ContactImpulseLimit = 0.0f;
        m_AllowDynamicTransforms = true;
    }

    HContext2D NewContext2D(const ContextParams& params)
    {
        Context2D* context = new (std::nothrow) Context2D();
        if (context)
            context->m_Params = params;
        return context;
    }

    void DeleteContext2D(HContext2D context)
    {
        if (!context)
            return;
        if (context->m_WorldCount > 0)
            qeLogWarning("Deleting %ud 2d worlds since the context is deleted.", context->m_WorldCount);
        delete context;
    }

    HContext3D NewContext3D(const ContextParams& params)
    {
        Context3D* context = new (std::nothrow) Context3D();
        if (context)
            context->m_Params = params;
        return context;
    }

    void DeleteContext3D(HContext3D context)
    {
        if (!context)
            return;
        if (context->m_WorldCount > 0)
            qeLogWarning("Deleting %ud 3d worlds since the context is deleted.", context->m_WorldCount);
        delete context;
    }

    const ContextParams* GetParams2D(HContext2D context)
    {
        return context ? &context->m_Params : 0;
    }

    const ContextParams* GetParams3D(HContext3D context)
    {
        return context ? &context->m_Params : 0;
    }

    uint32_t GetWorldCount2D(HContext2D context)
    {
        return context ? context->m_WorldCount : 0;
    }

    uint32_t GetWorldCount3D(HContext3D context)
    {
        return context ? context->m_WorldCount : 0;
    }
}
