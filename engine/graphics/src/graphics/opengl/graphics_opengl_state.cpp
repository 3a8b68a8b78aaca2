// Pipeline state: the setters only write fields of the requested state;
// ApplyPipelineState sends GL exactly the fields that differ from what GL
// has, before each clear, draw and dispatch. Also the conversion tables,
// the frame operations and the read-back of pixels.
#include <graphics/opengl/graphics_opengl_private.h>

#include <string.h>

#include <qesdk/platform/window.h>
#include <qesdk/ylib/log.h>
#include <ylib/profile.h>

namespace qeGraphics
{
    // ------------------------------------------------------------------
    // Conversion tables

    GLenum GetOpenGLCompareFunc(uint32_t func)
    {
        // The engine's enum value is the index, so the order of the entries is the mapping: 2
        // gives GL_LEQUAL. Reordering the table or the enum alone would silently change the depth
        // and stencil tests. The setters keep three bits of a compare function, 0 to 7, and the
        // eight entries cover that whole range.
        static const GLenum TABLE[] = { GL_NEVER, GL_LESS, GL_LEQUAL, GL_GREATER, GL_GEQUAL, GL_EQUAL, GL_NOTEQUAL, GL_ALWAYS };
        if (func < sizeof(TABLE) / sizeof(TABLE[0]))
            return TABLE[func];
        qeLogError("Unsupported compare func");
        return GL_ALWAYS;
    }

    // Used for the cull face. OpenGLSetCullFace keeps two bits, so a value of 3 can arrive here;
    // it lies past the three entries, is logged and falls back to GL_FRONT.
    GLenum GetOpenGLFaceType(uint32_t face_type)
    {
        static const GLenum TABLE[] = { GL_FRONT, GL_BACK, GL_FRONT_AND_BACK };
        if (face_type < sizeof(TABLE) / sizeof(TABLE[0]))
            return TABLE[face_type];
        qeLogError("Unsupported face type");
        return GL_FRONT;
    }

    GLenum GetOpenGLFaceWinding(uint32_t face_winding)
    {
        if (face_winding == FACE_WINDING_CCW)
            return GL_CCW;
        if (face_winding == FACE_WINDING_CW)
            return GL_CW;
        qeLogError("Unsupported face winding");
        return GL_CCW;
    }

    GLenum GetOpenGLStencilOp(uint32_t stencil_op)
    {
        // Indexed by the engine's stencil operation. The eight entries match the three bits the
        // stencil setters keep, so the fallback is reached only by callers that pass an unmasked
        // value.
        static const GLenum TABLE[] = { GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR, GL_INCR_WRAP, GL_DECR, GL_DECR_WRAP, GL_INVERT };
        if (stencil_op < sizeof(TABLE) / sizeof(TABLE[0]))
            return TABLE[stencil_op];
        qeLogError("Unsupported stencil op");
        return GL_KEEP;
    }

    GLenum GetOpenGLBlendFactor(uint32_t factor)
    {
        // Fifteen entries for a four-bit field: of the values 0 to 15 the setters can store, only
        // 15 misses the table and ends as GL_ONE with an error in the log.
        static const GLenum TABLE[] = {
            GL_ZERO, GL_ONE, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR,
            GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_SRC_ALPHA_SATURATE,
            GL_CONSTANT_COLOR, GL_ONE_MINUS_CONSTANT_COLOR, GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA,
        };
        if (factor < sizeof(TABLE) / sizeof(TABLE[0]))
            return TABLE[factor];
        qeLogError("Unsupported blend factor");
        return GL_ONE;
    }

    GLenum GetOpenGLBlendEquation(uint32_t equation)
    {
        // The setters keep three bits but there are five equations, so 5, 6 and 7 are logged and
        // drawn as GL_FUNC_ADD.
        static const GLenum TABLE[] = { GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX };
        if (equation < sizeof(TABLE) / sizeof(TABLE[0]))
            return TABLE[equation];
        qeLogError("Unsupported blend equation");
        return GL_FUNC_ADD;
    }

    GLenum GetOpenGLPrimitiveType(uint32_t primitive_type)
    {
        static const GLenum TABLE[] = { GL_LINES, GL_TRIANGLES, GL_TRIANGLE_STRIP };
        if (primitive_type < sizeof(TABLE) / sizeof(TABLE[0]))
            return TABLE[primitive_type];
        qeLogError("Unsupported primitive type");
        return GL_TRIANGLES;
    }

    // Engine Type <-> GL type; the pairs both directions share.
    struct TypePair
    {
        uint32_t m_Type;
        GLenum   m_GLType;
    };

    // Searched linearly from either side, so a type and its GL counterpart must each appear only
    // once; with duplicates the first match would win.
    static const TypePair TYPE_PAIRS[] = {
        { TYPE_BYTE, GL_BYTE },
        { TYPE_UNSIGNED_BYTE, GL_UNSIGNED_BYTE },
        { TYPE_SHORT, GL_SHORT },
        { TYPE_UNSIGNED_SHORT, GL_UNSIGNED_SHORT },
        { TYPE_INT, GL_INT },
        { TYPE_UNSIGNED_INT, GL_UNSIGNED_INT },
        { TYPE_FLOAT, GL_FLOAT },
        { TYPE_FLOAT_VEC4, GL_FLOAT_VEC4 },
        { TYPE_FLOAT_MAT4, GL_FLOAT_MAT4 },
        { TYPE_SAMPLER_2D, GL_SAMPLER_2D },
        { TYPE_SAMPLER_CUBE, GL_SAMPLER_CUBE },
        { TYPE_SAMPLER_2D_ARRAY, GL_SAMPLER_2D_ARRAY },
        { TYPE_IMAGE_2D, GL_IMAGE_2D },
    };

    // These pairs are consulted only when going from GL to the engine. GetOpenGLType does not look
    // here, so asking it for TYPE_FLOAT_VEC2, for example, logs an error and returns 0.
    static const TypePair GL_ONLY_TYPE_PAIRS[] = {
        { TYPE_FLOAT_VEC2, GL_FLOAT_VEC2 },
        { TYPE_FLOAT_VEC3, GL_FLOAT_VEC3 },
        { TYPE_FLOAT_MAT2, GL_FLOAT_MAT2 },
        { TYPE_FLOAT_MAT3, GL_FLOAT_MAT3 },
        { TYPE_SAMPLER_3D, GL_SAMPLER_3D },
        { TYPE_IMAGE_3D, GL_IMAGE_3D },
    };

    GLenum GetOpenGLType(uint32_t type)
    {
        for (const TypePair& pair : TYPE_PAIRS)
        {
            if (pair.m_Type == type)
                return pair.m_GLType;
        }
        qeLogError("Unsupported graphics type");
        return 0;
    }

    // Tries the shared pairs first and then those that exist in this direction only. An unknown GL
    // type gives -1 without a log entry, which is why the result is signed; callers have to test
    // for it before using the value as a type.
    int32_t GetGraphicsType(GLenum type)
    {
        for (const TypePair& pair : TYPE_PAIRS)
        {
            if (pair.m_GLType == type)
                return (int32_t) pair.m_Type;
        }
        for (const TypePair& pair : GL_ONLY_TYPE_PAIRS)
        {
            if (pair.m_GLType == type)
                return (int32_t) pair.m_Type;
        }
        return -1;
    }

    // Image types share the target of the sampled texture with the same dimensions. An unknown
    // type returns 0 without logging, unlike the table lookups above, so the caller has to check
    // the result.
    GLenum GetOpenGLTextureTarget(uint32_t texture_type)
    {
        switch (texture_type)
        {
        case TEXTURE_TYPE_2D:
        case TEXTURE_TYPE_IMAGE_2D:  return GL_TEXTURE_2D;
        case TEXTURE_TYPE_2D_ARRAY:  return GL_TEXTURE_2D_ARRAY;
        case TEXTURE_TYPE_3D:
        case TEXTURE_TYPE_IMAGE_3D:
        case 9:                      return GL_TEXTURE_3D;
        case TEXTURE_TYPE_CUBE_MAP:  return GL_TEXTURE_CUBE_MAP;
        default:                     return 0;
        }
    }

    GLenum GetOpenGLBufferUsage(uint32_t buffer_usage)
    {
        // An unknown usage returns 0, which is not a GL usage value, whereas most tables here fall
        // back to a usable default.
        static const GLenum TABLE[] = { GL_STREAM_DRAW, GL_DYNAMIC_DRAW, GL_STATIC_DRAW };
        if (buffer_usage < sizeof(TABLE) / sizeof(TABLE[0]))
            return TABLE[buffer_usage];
        qeLogError("Unsupported buffer usage");
        return 0;
    }

    GLenum GetOpenGLTextureFilter(uint32_t texture_filter)
    {
        switch (texture_filter)
        {
        case TEXTURE_FILTER_NEAREST:                return GL_NEAREST;
        case TEXTURE_FILTER_LINEAR:                 return GL_LINEAR;
        case TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST: return GL_NEAREST_MIPMAP_NEAREST;
        case TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR:  return GL_NEAREST_MIPMAP_LINEAR;
        case TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST:  return GL_LINEAR_MIPMAP_NEAREST;
        case TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR:   return GL_LINEAR_MIPMAP_LINEAR;
        default:                                    return 0;
        }
    }

    // Takes a GL filter, not an engine one, and drops its mipmap part while keeping how texels are
    // sampled within a level: GL_NEAREST_MIPMAP_LINEAR becomes GL_NEAREST,
    // GL_LINEAR_MIPMAP_NEAREST becomes GL_LINEAR. Any value outside the three nearest filters,
    // including the 0 of a failed conversion, ends as GL_LINEAR.
    GLenum GetOpenGLFilterWithoutMipmaps(GLenum filter)
    {
        if (filter == GL_NEAREST || filter == GL_NEAREST_MIPMAP_NEAREST || filter == GL_NEAREST_MIPMAP_LINEAR)
            return GL_NEAREST;
        return GL_LINEAR;
    }

    GLenum GetOpenGLTextureWrap(uint32_t texture_wrap)
    {
        static const GLenum TABLE[] = { GL_CLAMP_TO_BORDER, GL_CLAMP_TO_EDGE, GL_MIRRORED_REPEAT, GL_REPEAT };
        if (texture_wrap < sizeof(TABLE) / sizeof(TABLE[0]))
            return TABLE[texture_wrap];
        qeLogError("Unsupported texture wrap");
        return GL_REPEAT;
    }

    // ------------------------------------------------------------------
    // Applying the pipeline state

    static void SetCapability(GLenum capability, bool enabled)
    {
        if (enabled)
            g_GL.m_Enable(capability);
        else
            g_GL.m_Disable(capability);
        QE_GL_CHECK("qeGraphics::ApplyPipelineState");
    }

    // Compares the requested state with a shadow copy of what was last sent, and calls GL only for
    // the differences. This works only while the shadow copy matches GL: code that changes one of
    // these GL states directly must also update m_PipelineStateApplied or m_ScissorApplied, or a
    // later request may be skipped as already in place.
    void ApplyPipelineState(OpenGLContext* context)
    {
        // All four are references into the context, not copies. Writing the applied state early
        // would make the remaining comparisons see no difference, so it is stored only after the
        // last of them.
        const PipelineState& want = context->m_PipelineState;
        const PipelineState& have = context->m_PipelineStateApplied;
        const OpenGLRect& scissor = context->m_Scissor;
        const OpenGLRect& scissor_applied = context->m_ScissorApplied;

        // The common case: nothing changed since the last clear or draw.
        bool scissor_changed = scissor.m_X != scissor_applied.m_X || scissor.m_Y != scissor_applied.m_Y
            || scissor.m_Width != scissor_applied.m_Width || scissor.m_Height != scissor_applied.m_Height;
        // The byte comparison is only a shortcut. If it reports a difference in bits that belong
        // to no field, the field tests below still find nothing to send, and the cost is one
        // slower pass. The scissor rectangle lives outside PipelineState and so needs its own
        // test.
        if (!scissor_changed && memcmp(&want, &have, sizeof(PipelineState)) == 0)
            return;

        // The on/off switches are handled apart from their parameters. The blocks further down
        // send changed factors, functions and masks even while the matching test is disabled, so
        // enabling it later needs no more than the switch itself.
        if (want.m_DepthTestEnabled != have.m_DepthTestEnabled)
            SetCapability(GL_DEPTH_TEST, want.m_DepthTestEnabled);
        if (want.m_ScissorEnabled != have.m_ScissorEnabled)
            SetCapability(GL_SCISSOR_TEST, want.m_ScissorEnabled);
        if (want.m_StencilEnabled != have.m_StencilEnabled)
            SetCapability(GL_STENCIL_TEST, want.m_StencilEnabled);
        if (want.m_BlendEnabled != have.m_BlendEnabled)
            SetCapability(GL_BLEND, want.m_BlendEnabled);
        if (want.m_CullFaceEnabled != have.m_CullFaceEnabled)
            SetCapability(GL_CULL_FACE, want.m_CullFaceEnabled);
        if (want.m_PolygonOffsetFillEnabled != have.m_PolygonOffsetFillEnabled)
            SetCapability(GL_POLYGON_OFFSET_FILL, want.m_PolygonOffsetFillEnabled);

        if (want.m_WriteColorMask != have.m_WriteColorMask)
        {
            // Bit 0 is red, bit 1 green, bit 2 blue and bit 3 alpha, the layout OpenGLSetColorMask
            // writes. A mask of 5 leaves red and blue writable and protects green and alpha.
            uint32_t mask = (uint32_t) want.m_WriteColorMask;
            g_GL.m_ColorMask((mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0);
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        if (want.m_WriteDepth != have.m_WriteDepth)
        {
            g_GL.m_DepthMask(want.m_WriteDepth ? GL_TRUE : GL_FALSE);
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        if (want.m_DepthTestFunc != have.m_DepthTestFunc)
        {
            g_GL.m_DepthFunc(GetOpenGLCompareFunc((uint32_t) want.m_DepthTestFunc));
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        // GL takes the four factors in one call, so a change in any one of them resends all four.
        // The same holds for the two equations below.
        if (want.m_BlendSrcFactor != have.m_BlendSrcFactor || want.m_BlendDstFactor != have.m_BlendDstFactor
            || want.m_BlendSrcFactorAlpha != have.m_BlendSrcFactorAlpha || want.m_BlendDstFactorAlpha != have.m_BlendDstFactorAlpha)
        {
            g_GL.m_BlendFuncSeparate(GetOpenGLBlendFactor((uint32_t) want.m_BlendSrcFactor), GetOpenGLBlendFactor((uint32_t) want.m_BlendDstFactor),
                                     GetOpenGLBlendFactor((uint32_t) want.m_BlendSrcFactorAlpha), GetOpenGLBlendFactor((uint32_t) want.m_BlendDstFactorAlpha));
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        if (want.m_BlendEquationColor != have.m_BlendEquationColor || want.m_BlendEquationAlpha != have.m_BlendEquationAlpha)
        {
            g_GL.m_BlendEquationSeparate(GetOpenGLBlendEquation((uint32_t) want.m_BlendEquationColor), GetOpenGLBlendEquation((uint32_t) want.m_BlendEquationAlpha));
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        // glStencilMask sets the write mask for front and back faces together, which is why one
        // field is enough.
        if (want.m_StencilWriteMask != have.m_StencilWriteMask)
        {
            g_GL.m_StencilMask((GLuint) want.m_StencilWriteMask);
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        // glStencilFuncSeparate takes function, reference and compare mask as a unit. The last two
        // are shared by both faces, so changing either has to resend front and back, even when
        // neither test function changed; a changed function alone resends just its own face.
        bool reference_changed = want.m_StencilReference != have.m_StencilReference || want.m_StencilCompareMask != have.m_StencilCompareMask;
        if (reference_changed || want.m_StencilFrontTestFunc != have.m_StencilFrontTestFunc)
        {
            g_GL.m_StencilFuncSeparate(GL_FRONT, GetOpenGLCompareFunc((uint32_t) want.m_StencilFrontTestFunc), (GLint) want.m_StencilReference, (GLuint) want.m_StencilCompareMask);
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        if (reference_changed || want.m_StencilBackTestFunc != have.m_StencilBackTestFunc)
        {
            g_GL.m_StencilFuncSeparate(GL_BACK, GetOpenGLCompareFunc((uint32_t) want.m_StencilBackTestFunc), (GLint) want.m_StencilReference, (GLuint) want.m_StencilCompareMask);
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        // The three operations of a face travel in one call, in GL's order: stencil test fails,
        // stencil passes but depth fails, both pass. Swapping arguments would compile without
        // complaint, as they all have the same type.
        if (want.m_StencilFrontOpFail != have.m_StencilFrontOpFail || want.m_StencilFrontOpDepthFail != have.m_StencilFrontOpDepthFail
            || want.m_StencilFrontOpPass != have.m_StencilFrontOpPass)
        {
            g_GL.m_StencilOpSeparate(GL_FRONT, GetOpenGLStencilOp((uint32_t) want.m_StencilFrontOpFail),
                                     GetOpenGLStencilOp((uint32_t) want.m_StencilFrontOpDepthFail), GetOpenGLStencilOp((uint32_t) want.m_StencilFrontOpPass));
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        if (want.m_StencilBackOpFail != have.m_StencilBackOpFail || want.m_StencilBackOpDepthFail != have.m_StencilBackOpDepthFail
            || want.m_StencilBackOpPass != have.m_StencilBackOpPass)
        {
            g_GL.m_StencilOpSeparate(GL_BACK, GetOpenGLStencilOp((uint32_t) want.m_StencilBackOpFail),
                                     GetOpenGLStencilOp((uint32_t) want.m_StencilBackOpDepthFail), GetOpenGLStencilOp((uint32_t) want.m_StencilBackOpPass));
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        if (want.m_CullFaceType != have.m_CullFaceType)
        {
            g_GL.m_CullFace(GetOpenGLFaceType((uint32_t) want.m_CullFaceType));
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        if (want.m_FaceWinding != have.m_FaceWinding)
        {
            g_GL.m_FrontFace(GetOpenGLFaceWinding((uint32_t) want.m_FaceWinding));
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
        }
        // The rectangle is sent whenever it changes, even with the scissor test off, so that it is
        // already right when the test is enabled.
        if (scissor_changed)
        {
            g_GL.m_Scissor(scissor.m_X, scissor.m_Y, scissor.m_Width, scissor.m_Height);
            QE_GL_CHECK("qeGraphics::ApplyPipelineState");
            context->m_ScissorApplied = scissor;
        }
        // The requested values are recorded even where a table replaced an unsupported one by its
        // fallback. The error is therefore logged when the value is applied, and not again on each
        // following draw with unchanged state.
        context->m_PipelineStateApplied = want;
    }

    // ------------------------------------------------------------------
    // Frame

    void OpenGLBeginFrame(HContext _context)
    {
        OpenGLContext* context = (OpenGLContext*) _context;
        // The platform is asked for the framebuffer because the window's one need not be number 0
        // on every system. Binding it here also ends any offscreen target left bound by the
        // previous frame.
        g_GL.m_BindFramebuffer(GL_FRAMEBUFFER, qePlatform::GetDefaultFramebufferId(context->m_BaseContext.m_Window));
        QE_GL_CHECK("qeGraphics::OpenGLBeginFrame");
    }

    void OpenGLClear(HContext _context, uint32_t flags, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha, float depth, uint32_t stencil)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLClear");
        OpenGLContext* context = (OpenGLContext*) _context;
        // The write masks and the scissor of the current state limit the clear.
        ApplyPipelineState(context);

        // Maps the 8-bit channels to GL's 0 to 1 range: 255 gives 1.0, and 128 gives about 0.502.
        const float inverse = 1.0f / 255.0f;
        g_GL.m_ClearColor(red * inverse, green * inverse, blue * inverse, alpha * inverse);
        QE_GL_CHECK("qeGraphics::OpenGLClear");
        g_GL.m_ClearDepth(depth);
        QE_GL_CHECK("qeGraphics::OpenGLClear");
        g_GL.m_ClearStencil((GLint) stencil);
        QE_GL_CHECK("qeGraphics::OpenGLClear");

        // Only the first colour buffer, depth and stencil are looked at; other bits in flags are
        // ignored. With none of the three set the mask stays 0 and glClear touches no buffer,
        // although the clear values above have still been set.
        GLbitfield mask = 0;
        if (flags & BUFFER_TYPE_COLOR0_BIT)
            mask |= GL_COLOR_BUFFER_BIT;
        if (flags & BUFFER_TYPE_DEPTH_BIT)
            mask |= GL_DEPTH_BUFFER_BIT;
        if (flags & BUFFER_TYPE_STENCIL_BIT)
            mask |= GL_STENCIL_BUFFER_BIT;
        g_GL.m_Clear(mask);
        QE_GL_CHECK("qeGraphics::OpenGLClear");
    }

    void OpenGLFlip(HContext _context)
    {
        QE_PROFILE_SCOPE("qeGraphics::OpenGLFlip");
        OpenGLContext* context = (OpenGLContext*) _context;
        // Textures whose asynchronous upload has finished are deleted now.
        OpenGLPostDeleteTextures(context, false);
        qePlatform::SwapBuffers(context->m_BaseContext.m_Window);
        QE_GL_CHECK("qeGraphics::OpenGLFlip");
    }

    // Returns a copy of the requested state, which may be ahead of what GL has until the next
    // clear, draw or dispatch. Changing the copy has no effect on the context, and the scissor
    // rectangle is not part of it.
    PipelineState OpenGLGetPipelineState(HContext context)
    {
        return ((OpenGLContext*) context)->m_PipelineState;
    }

    // ------------------------------------------------------------------
    // State setters: fields of the requested state only, never a GL call

    static bool g_AlphaTestEnableWarned = false;
    // Enabling and disabling are tracked apart, so each is reported once. The flags are shared by
    // all contexts, not kept per context.
    static bool g_AlphaTestDisableWarned = false;

    // Clears both flags so that the next attempt to switch the alpha test warns again, whatever
    // ran earlier in the process.
    void ResetAlphaTestWarningsForTesting()
    {
        g_AlphaTestEnableWarned = false;
        g_AlphaTestDisableWarned = false;
    }

    static void SetState(HContext _context, State state, uint8_t value)
    {
        QE_ASSERT(_context);
        OpenGLContext* context = (OpenGLContext*) _context;
        // Alpha test is dealt with before the range check and leaves the pipeline state untouched;
        // a render script that sets it keeps running and gets one warning for each direction.
        if (state == STATE_ALPHA_TEST)
        {
            // A reference, so that setting warned below marks whichever of the two flags was
            // picked.
            bool& warned = value ? g_AlphaTestEnableWarned : g_AlphaTestDisableWarned;
            if (!warned)
            {
                qeLogWarning("%s the graphics.STATE_ALPHA_TEST state is not supported in this OpenGL version.", value ? "Enabling" : "Disabling");
                warned = true;
            }
            return;
        }
        // State numbers reach here from render scripts; an unknown one is
        // refused rather than asserted.
        if (state > STATE_POLYGON_OFFSET_FILL)
        {
            // The bound relies on STATE_POLYGON_OFFSET_FILL being the highest state number. A
            // state added after it would be refused here until the bound is moved.
            qeLogError("State %u is not a render state.", (uint32_t) state);
            return;
        }
        SetPipelineStateValue(context->m_PipelineState, state, value);
    }

    void OpenGLEnableState(HContext context, State state)
    {
        SetState(context, state, 1);
    }

    void OpenGLDisableState(HContext context, State state)
    {
        SetState(context, state, 0);
    }

    // Uses the same factors for colour and alpha and also resets both blend equations to add. A
    // caller that wants another equation must therefore set it after this call, not before.
    void OpenGLSetBlendFunc(HContext _context, BlendFactor source_factor, BlendFactor destination_factor)
    {
        QE_ASSERT(_context);
        PipelineState& state = ((OpenGLContext*) _context)->m_PipelineState;
        // Keeps the low four bits, the range the blend factor table is indexed with. An oversized
        // value is cut rather than refused here: 17 would be stored as 1.
        state.m_BlendSrcFactor = source_factor & 0xF;
        state.m_BlendDstFactor = destination_factor & 0xF;
        state.m_BlendSrcFactorAlpha = source_factor & 0xF;
        state.m_BlendDstFactorAlpha = destination_factor & 0xF;
        state.m_BlendEquationColor = BLEND_EQUATION_ADD;
        state.m_BlendEquationAlpha = BLEND_EQUATION_ADD;
    }

    // Unlike OpenGLSetBlendFunc, this leaves the blend equations as they were, so an equation set
    // earlier stays in force.
    void OpenGLSetBlendFuncSeparate(HContext _context, BlendFactor source_color, BlendFactor destination_color, BlendFactor source_alpha, BlendFactor destination_alpha)
    {
        QE_ASSERT(_context);
        PipelineState& state = ((OpenGLContext*) _context)->m_PipelineState;
        state.m_BlendSrcFactor = source_color & 0xF;
        state.m_BlendDstFactor = destination_color & 0xF;
        state.m_BlendSrcFactorAlpha = source_alpha & 0xF;
        state.m_BlendDstFactorAlpha = destination_alpha & 0xF;
    }

    void OpenGLSetBlendEquationSeparate(HContext _context, BlendEquation color, BlendEquation alpha)
    {
        QE_ASSERT(_context);
        PipelineState& state = ((OpenGLContext*) _context)->m_PipelineState;
        // Three bits are kept, and whether the value names a real equation is found out only when
        // the state is applied.
        state.m_BlendEquationColor = color & 0x7;
        state.m_BlendEquationAlpha = alpha & 0x7;
    }

    void OpenGLSetColorMask(HContext _context, bool red, bool green, bool blue, bool alpha)
    {
        QE_ASSERT(_context);
        PipelineState& state = ((OpenGLContext*) _context)->m_PipelineState;
        // Packs the channels into the bits ApplyPipelineState unpacks: red, blue and alpha without
        // green give 1 + 4 + 8 = 13. The mask limits colour clears as well as draws.
        state.m_WriteColorMask = (red ? 1u : 0u) | (green ? 2u : 0u) | (blue ? 4u : 0u) | (alpha ? 8u : 0u);
    }

    // With depth writes off, OpenGLClear also leaves the depth buffer unchanged, so they have to
    // be on before a depth clear.
    void OpenGLSetDepthMask(HContext _context, bool enable_mask)
    {
        QE_ASSERT(_context);
        ((OpenGLContext*) _context)->m_PipelineState.m_WriteDepth = enable_mask ? 1 : 0;
    }

    void OpenGLSetDepthFunc(HContext _context, CompareFunc func)
    {
        QE_ASSERT(_context);
        ((OpenGLContext*) _context)->m_PipelineState.m_DepthTestFunc = func & 0x7;
    }

    // The rectangle reaches glScissor unchanged, so x and y count from the lower left corner as GL
    // does. It cuts clears and draws only while the scissor state is enabled.
    void OpenGLSetScissor(HContext _context, int32_t x, int32_t y, int32_t width, int32_t height)
    {
        QE_ASSERT(_context);
        OpenGLRect scissor = { x, y, width, height };
        ((OpenGLContext*) _context)->m_Scissor = scissor;
    }

    // Keeps the low eight bits. The mask selects which stencil bits may be written, by clears too:
    // with a mask of 0x0F a stencil clear leaves the upper four bits as they were.
    void OpenGLSetStencilMask(HContext _context, uint32_t mask)
    {
        QE_ASSERT(_context);
        ((OpenGLContext*) _context)->m_PipelineState.m_StencilWriteMask = mask & 0xFF;
    }

    // The stencil setters write the front faces, the back faces or both;
    // reference and compare mask are shared by the two faces.
    static void SetStencilFuncFaces(HContext _context, bool front, bool back, CompareFunc func, uint32_t ref, uint32_t mask)
    {
        QE_ASSERT(_context);
        PipelineState& state = ((OpenGLContext*) _context)->m_PipelineState;
        if (front)
            state.m_StencilFrontTestFunc = func & 0x7;
        if (back)
            state.m_StencilBackTestFunc = func & 0x7;
        // Written whichever face was named, so a call for the back faces also replaces the
        // reference and compare mask of the front faces. Only the test function can differ between
        // the two.
        state.m_StencilReference = ref & 0xFF;
        state.m_StencilCompareMask = mask & 0xFF;
    }

    // Here nothing is shared: the operations of a face that is not named keep their earlier
    // values.
    static void SetStencilOpFaces(HContext _context, bool front, bool back, StencilOp sfail, StencilOp dpfail, StencilOp dppass)
    {
        QE_ASSERT(_context);
        PipelineState& state = ((OpenGLContext*) _context)->m_PipelineState;
        if (front)
        {
            state.m_StencilFrontOpFail = sfail & 0x7;
            state.m_StencilFrontOpDepthFail = dpfail & 0x7;
            state.m_StencilFrontOpPass = dppass & 0x7;
        }
        if (back)
        {
            state.m_StencilBackOpFail = sfail & 0x7;
            state.m_StencilBackOpDepthFail = dpfail & 0x7;
            state.m_StencilBackOpPass = dppass & 0x7;
        }
    }

    void OpenGLSetStencilFunc(HContext context, CompareFunc func, uint32_t ref, uint32_t mask)
    {
        SetStencilFuncFaces(context, true, true, func, ref, mask);
    }

    // Any face type but FACE_TYPE_BACK names the front faces.
    void OpenGLSetStencilFuncSeparate(HContext context, FaceType face_type, CompareFunc func, uint32_t ref, uint32_t mask)
    {
        bool back = face_type == FACE_TYPE_BACK;
        SetStencilFuncFaces(context, !back, back, func, ref, mask);
    }

    void OpenGLSetStencilOp(HContext context, StencilOp sfail, StencilOp dpfail, StencilOp dppass)
    {
        SetStencilOpFaces(context, true, true, sfail, dpfail, dppass);
    }

    void OpenGLSetStencilOpSeparate(HContext context, FaceType face_type, StencilOp sfail, StencilOp dpfail, StencilOp dppass)
    {
        // The same reading of the face type as in OpenGLSetStencilFuncSeparate, so both calls
        // address the same face for the same argument.
        bool back = face_type == FACE_TYPE_BACK;
        SetStencilOpFaces(context, !back, back, sfail, dpfail, dppass);
    }

    void OpenGLSetCullFace(HContext _context, FaceType face_type)
    {
        QE_ASSERT(_context);
        ((OpenGLContext*) _context)->m_PipelineState.m_CullFaceType = face_type & 0x3;
    }

    void OpenGLSetFaceWinding(HContext _context, FaceWinding face_winding)
    {
        // One bit is kept, so any value ends as one of two windings; the choice decides which
        // faces count as front for culling and for the separate stencil settings.
        QE_ASSERT(_context);
        ((OpenGLContext*) _context)->m_PipelineState.m_FaceWinding = face_winding & 0x1;
    }

    // The exception among the setters: the values go to GL at once and are neither stored in the
    // pipeline state nor compared with earlier ones. The GL context must be current here, and
    // OpenGLGetPipelineState does not report them. They take effect only while
    // STATE_POLYGON_OFFSET_FILL is enabled.
    void OpenGLSetPolygonOffset(HContext _context, float factor, float units)
    {
        QE_ASSERT(_context);
        g_GL.m_PolygonOffset(factor, units);
        QE_GL_CHECK("qeGraphics::OpenGLSetPolygonOffset");
    }

    // ------------------------------------------------------------------
    // Read-back

    void OpenGLReadPixels(HContext _context, int32_t x, int32_t y, int32_t width, int32_t height, void* buffer, uint32_t buffer_size)
    {
        QE_ASSERT(_context);
        // The size is worked out in 64 bits: a 32-bit product of a large
        // rectangle wraps and would let GL write past the buffer.
        uint64_t needed = (width > 0 && height > 0) ? (uint64_t) width * (uint64_t) height * 4u : 0;
        // An empty or negative rectangle leaves needed at 0, so it has to be refused by its own
        // tests and not by the size comparison. As an example of the wrap, 32768 x 32768 pixels
        // need 4294967296 bytes, which is 0 in 32 bits and would pass for any buffer.
        if (width <= 0 || height <= 0 || !buffer || needed > buffer_size)
        {
            // A null buffer is reported as holding 0 bytes, whatever size the caller gave. On this
            // path the buffer is not written, so the caller must not expect pixels in it.
            qeLogError("ReadPixels of %d x %d pixels needs %llu bytes, the buffer holds %u.",
                       width, height, (unsigned long long) needed, buffer ? buffer_size : 0);
            return;
        }
        // Reads from the framebuffer bound for reading at this moment. Each pixel takes four bytes
        // in the order blue, green, red, alpha, so rows are tightly packed under GL's default pack
        // alignment of 4, as the size check and the flip below assume.
        g_GL.m_ReadPixels(x, y, width, height, GL_BGRA, GL_UNSIGNED_BYTE, buffer);
        QE_GL_CHECK("qeGraphics::OpenGLReadPixels");

        // GL gives the bottom row first; callers want the top row first.
        uint8_t* pixels = (uint8_t*) buffer;
        size_t row_size = (size_t) width * 4u;
        // A fixed piece of stack serves as swap space, so the flip needs no allocation however
        // wide the image is. It holds 1024 pixels; wider rows are swapped in several pieces.
        uint8_t row[4096];
        // Swaps rows from the outside in and stops at the middle. With a height of 5, rows 0 and 4
        // and then 1 and 3 trade places, and row 2 stays. Running over the full height would swap
        // each pair twice and undo the flip.
        for (int32_t i = 0; i < height / 2; ++i)
        {
            uint8_t* top = pixels + (size_t) i * row_size;
            uint8_t* bottom = pixels + (size_t) (height - 1 - i) * row_size;
            for (size_t offset = 0; offset < row_size; offset += sizeof(row))
            {
                // The last piece may be shorter: a row of 1500 pixels is 6000 bytes and goes as
                // 4096 and then 1904. Without this limit the copy would run into the neighbouring
                // row or past the buffer.
                size_t n = row_size - offset < sizeof(row) ? row_size - offset : sizeof(row);
                // The top piece must be saved before the bottom one overwrites it. The two rows
                // never overlap, since i stays below height / 2, so memcpy is allowed.
                memcpy(row, top + offset, n);
                memcpy(top + offset, bottom + offset, n);
                memcpy(bottom + offset, row, n);
            }
        }
    }
}
