// Executing and queuing render commands.
#include <qesdk/render/render_command.h>

#include <string.h>

#include <qesdk/graphics/graphics.h>
#include <qesdk/render/debug_renderer.h>
#include <qesdk/ylib/log.h>

#include "render_private.h"

namespace qeRender
{
    // Stores the bit pattern, not the numeric value, so that fractions survive in an integer
    // operand: 1.0 becomes 0x3F800000. Read it back with OperandFloat; a plain cast would give a
    // different number.
    uint64_t FloatOperand(float value)
    {
        uint32_t bits;
        memcpy(&bits, &value, sizeof(bits));
        return bits;
    }

    float OperandFloat(uint64_t operand)
    {
        uint32_t bits = (uint32_t) operand;
        float value;
        memcpy(&value, &bits, sizeof(value));
        return value;
    }

    // Examples: 1.0 gives 255, 0.5 gives 127 (from 127.5), 2.0 gives 510 and so 254, and -0.5
    // gives -127 and so 129.
    static uint32_t PackChannel(float value)
    {
        // Truncate towards zero, then keep the low byte: out-of-range channels
        // wrap rather than saturate. The double keeps huge values defined.
        double scaled = (double) value * 255.0;
        if (!(scaled > -2147483648.0 && scaled < 2147483648.0))
            return 0; // NaN or beyond any sensible colour: avoid an undefined conversion
        return (uint32_t) (int64_t) scaled & 0xffu;
    }

    // Red is in the lowest byte and alpha in the highest, so opaque red is 0xFF0000FF. The clear
    // case in ParseCommands unpacks the bytes in the same order.
    uint32_t PackClearColor(float red, float green, float blue, float alpha)
    {
        return PackChannel(red) | (PackChannel(green) << 8) | (PackChannel(blue) << 16) | (PackChannel(alpha) << 24);
    }

    // The command gets its own heap copy, so the caller's matrix may change or go away before the
    // command runs. The copy is freed when the command is executed, refused or cleared.
    uint64_t CopyMatrixOperand(const qeVMath::Matrix4& matrix)
    {
        return (uint64_t) (uintptr_t) new qeVMath::Matrix4(matrix);
    }

    // Like CopyMatrixOperand, but the operand points to a FrustumOptions. It must be freed as that
    // type, so it belongs only in the operands that FreeCommandCopies passes to FreeFrustum.
    uint64_t CopyFrustumOperand(const qeVMath::Matrix4& matrix, uint32_t num_planes)
    {
        FrustumOptions* options = new FrustumOptions;
        options->m_Matrix = matrix;
        options->m_NumPlanes = num_planes;
        return (uint64_t) (uintptr_t) options;
    }

    // Zeroing the operand makes a second call harmless, as deleting null does nothing. That
    // matters because ParseCommands frees copies that ClearCommands will visit again.
    static void FreeMatrix(uint64_t* operand)
    {
        delete (qeVMath::Matrix4*) (uintptr_t) *operand;
        *operand = 0;
    }

    static void FreeFrustum(uint64_t* operand)
    {
        delete (FrustumOptions*) (uintptr_t) *operand;
        *operand = 0;
    }

    // Frees the heap copies a command owns. The operand positions must match those read in
    // ParseCommands: 0 for view, projection and debug drawing, 2 for a draw. A new command type
    // with a heap copy needs a case here and a free there. Constant buffers are left alone, since
    // they come from the per-frame pool.
    void FreeCommandCopies(Command* command)
    {
        switch (command->m_Type)
        {
        case COMMAND_TYPE_SET_VIEW:
        case COMMAND_TYPE_SET_PROJECTION:
            FreeMatrix(&command->m_Operands[0]);
            break;
        case COMMAND_TYPE_DRAW:
            FreeFrustum(&command->m_Operands[2]);
            break;
        case COMMAND_TYPE_DRAW_DEBUG3D:
            FreeFrustum(&command->m_Operands[0]);
            break;
        default:
            break;
        }
    }

    // Takes over the command's heap copies whether it succeeds or not, and never grows the buffer.
    // After a false result the caller's own command still holds the old addresses, so it must
    // neither use nor free them.
    bool AppendCommand(qeArray<Command>& buffer, const Command& command)
    {
        if (buffer.Full())
        {
            // The parameter is const and freeing writes zeros to the operands, so this works on a
            // local copy that shares the same pointers.
            Command dropped = command;
            FreeCommandCopies(&dropped);
            return false;
        }
        buffer.Push(command);
        return true;
    }

    // For draw and dispatch commands, whose constant buffer must keep the values it has now even
    // if the caller changes it before the command runs.
    bool AppendCommandWithConstantBuffer(HRenderContext render_context, qeArray<Command>& buffer, const Command& command, const NamedConstantBuffer* constant_buffer)
    {
        if (!AppendCommand(buffer, command))
            return false;
        // Copy only once the command is in: a refused command must not take a
        // slot of the per-frame pool.
        Command& queued = buffer.Back();
        // A dispatch uses operands 0 to 2 for its group counts, so its constant buffer sits in 3;
        // a draw has it in 1. ParseCommands reads the same positions, and whatever the caller put
        // there is overwritten.
        uint32_t index = queued.m_Type == COMMAND_TYPE_DISPATCH_COMPUTE ? 3 : 1;
        queued.m_Operands[index] = (uint64_t) (uintptr_t) CopyConstantBufferForFrame(render_context, constant_buffer);
        return true;
    }

    // Frees the copies of commands that were never executed; for executed ones the operands are
    // already zero. The capacity is kept for the next round of commands.
    void ClearCommands(qeArray<Command>& buffer)
    {
        for (uint32_t i = 0; i < buffer.Size(); ++i)
            FreeCommandCopies(&buffer[i]);
        buffer.SetSize(0);
    }

    // Runs the commands in order, so state set by one applies to those after it. Heap copies are
    // freed along the way, so a list is meant to run once: on a second run the view and projection
    // commands would do nothing and draws would get no frustum.
    void ParseCommands(HRenderContext render_context, Command* commands, uint32_t count)
    {
        qeGraphics::HContext context = render_context->m_GraphicsContext;
        for (uint32_t i = 0; i < count; ++i)
        {
            Command* c = &commands[i];
            // Points into the command itself, so the frees below also zero the operands that
            // ClearCommands looks at later.
            uint64_t* op = c->m_Operands;
            switch (c->m_Type)
            {
            case COMMAND_TYPE_ENABLE_STATE:
                qeGraphics::EnableState(context, (qeGraphics::State) op[0]);
                break;
            case COMMAND_TYPE_DISABLE_STATE:
                qeGraphics::DisableState(context, (qeGraphics::State) op[0]);
                break;
            case COMMAND_TYPE_ENABLE_TEXTURE:
            case COMMAND_TYPE_DISABLE_TEXTURE:
            {
                // Disabling is done by binding texture 0 through the same path, so operand 2 is
                // ignored for it.
                qeGraphics::HTexture texture = c->m_Type == COMMAND_TYPE_ENABLE_TEXTURE ? (qeGraphics::HTexture) op[2] : 0;
                // Operand 0 is a name hash and takes precedence; when it is 0, operand 1 is used
                // as the texture unit.
                if (op[0] != 0)
                    SetTextureBindingByHash(render_context, op[0], texture);
                else
                    SetTextureBindingByUnit(render_context, (uint32_t) op[1], texture);
                break;
            }
            case COMMAND_TYPE_SET_RENDER_TARGET:
            {
                qeGraphics::RenderTargetOptions options;
                options.m_TransientBufferTypes = (uint32_t) op[1];
                options.m_Face = (qeGraphics::CubemapFace) op[2];
                qeGraphics::SetRenderTarget(context, (qeGraphics::HRenderTarget) op[0], options);
                break;
            }
            case COMMAND_TYPE_CLEAR:
            {
                uint32_t bits = (uint32_t) op[0];
                uint32_t color = (uint32_t) op[1];
                // Depth was stored with FloatOperand and has to be turned back from its bits,
                // while the stencil value is a plain integer.
                qeGraphics::Clear(context, bits, (uint8_t) (color & 0xff), (uint8_t) ((color >> 8) & 0xff), (uint8_t) ((color >> 16) & 0xff),
                                  (uint8_t) ((color >> 24) & 0xff), OperandFloat(op[2]), (uint32_t) op[3]);
                // The flag describes the latest clear only: one that leaves out the stencil bit
                // takes it off again.
                if (bits & qeGraphics::BUFFER_TYPE_STENCIL_BIT)
                    render_context->m_Flags |= RENDER_CONTEXT_FLAG_STENCIL_CLEARED;
                else
                    render_context->m_Flags &= ~RENDER_CONTEXT_FLAG_STENCIL_CLEARED;
                break;
            }
            case COMMAND_TYPE_SET_VIEWPORT:
                // The casts keep the low 32 bits as a signed number, so a negative position stored
                // in the unsigned operand comes out negative again.
                qeGraphics::SetViewport(context, (int32_t) op[0], (int32_t) op[1], (int32_t) op[2], (int32_t) op[3]);
                break;
            case COMMAND_TYPE_SET_VIEW:
            case COMMAND_TYPE_SET_PROJECTION:
            {
                const qeVMath::Matrix4* matrix = (const qeVMath::Matrix4*) (uintptr_t) op[0];
                // The operand is null when the copy has already been freed; the current matrix is
                // then kept.
                if (matrix)
                {
                    if (c->m_Type == COMMAND_TYPE_SET_VIEW)
                        SetViewMatrix(render_context, *matrix);
                    else
                        SetProjectionMatrix(render_context, *matrix);
                }
                FreeMatrix(&op[0]);
                break;
            }
            case COMMAND_TYPE_SET_BLEND_FUNC:
                qeGraphics::SetBlendFunc(context, (qeGraphics::BlendFactor) op[0], (qeGraphics::BlendFactor) op[1]);
                break;
            case COMMAND_TYPE_SET_BLEND_FUNC_SEPARATE:
                qeGraphics::SetBlendFuncSeparate(context, (qeGraphics::BlendFactor) op[0], (qeGraphics::BlendFactor) op[1],
                                                 (qeGraphics::BlendFactor) op[2], (qeGraphics::BlendFactor) op[3]);
                break;
            case COMMAND_TYPE_SET_BLEND_EQUATION_SEPARATE:
                qeGraphics::SetBlendEquationSeparate(context, (qeGraphics::BlendEquation) op[0], (qeGraphics::BlendEquation) op[1]);
                break;
            case COMMAND_TYPE_SET_COLOR_MASK:
                qeGraphics::SetColorMask(context, op[0] != 0, op[1] != 0, op[2] != 0, op[3] != 0);
                break;
            case COMMAND_TYPE_SET_DEPTH_MASK:
                qeGraphics::SetDepthMask(context, op[0] != 0);
                break;
            case COMMAND_TYPE_SET_DEPTH_FUNC:
                qeGraphics::SetDepthFunc(context, (qeGraphics::CompareFunc) op[0]);
                break;
            case COMMAND_TYPE_SET_STENCIL_MASK:
                qeGraphics::SetStencilMask(context, (uint32_t) op[0]);
                break;
            case COMMAND_TYPE_SET_STENCIL_FUNC:
                qeGraphics::SetStencilFunc(context, (qeGraphics::CompareFunc) op[0], (uint32_t) op[1], (uint32_t) op[2]);
                break;
            case COMMAND_TYPE_SET_STENCIL_OP:
                qeGraphics::SetStencilOp(context, (qeGraphics::StencilOp) op[0], (qeGraphics::StencilOp) op[1], (qeGraphics::StencilOp) op[2]);
                break;
            case COMMAND_TYPE_SET_CULL_FACE:
                qeGraphics::SetCullFace(context, (qeGraphics::FaceType) op[0]);
                break;
            case COMMAND_TYPE_SET_POLYGON_OFFSET:
                qeGraphics::SetPolygonOffset(context, OperandFloat(op[0]), OperandFloat(op[1]));
                break;
            case COMMAND_TYPE_DRAW:
                DrawRenderList(render_context, (Predicate*) (uintptr_t) op[0], (HNamedConstantBuffer) (uintptr_t) op[1],
                               (const FrustumOptions*) (uintptr_t) op[2], (int32_t) op[3]);
                // Freed only after the draw call has returned, because the call reads the frustum
                // through this pointer.
                FreeFrustum(&op[2]);
                break;
            case COMMAND_TYPE_DRAW_DEBUG3D:
                DrawDebug3d(render_context, (const FrustumOptions*) (uintptr_t) op[0]);
                FreeFrustum(&op[0]);
                break;
            case COMMAND_TYPE_ENABLE_MATERIAL:
                // The context stores the bare pointer, so the material must outlive its use by
                // later draws. The compute program set further down is kept in the same way.
                render_context->m_Material = (Material*) (uintptr_t) op[0];
                break;
            case COMMAND_TYPE_DISABLE_MATERIAL:
                render_context->m_Material = 0;
                break;
            case COMMAND_TYPE_SET_RENDER_CAMERA:
                render_context->m_CurrentRenderCamera = (uint32_t) op[0];
                // Bit 0 of operand 1 chooses whether the camera's frustum is used. The flag is
                // written both ways, so a choice made for an earlier camera does not carry over.
                if (op[1] & 1)
                    render_context->m_Flags |= RENDER_CONTEXT_FLAG_USE_CAMERA_FRUSTUM;
                else
                    render_context->m_Flags &= ~RENDER_CONTEXT_FLAG_USE_CAMERA_FRUSTUM;
                break;
            case COMMAND_TYPE_SET_COMPUTE:
                render_context->m_ComputeProgram = (ComputeProgram*) (uintptr_t) op[0];
                break;
            case COMMAND_TYPE_DISPATCH_COMPUTE:
                DispatchCompute(render_context, (uint32_t) op[0], (uint32_t) op[1], (uint32_t) op[2], (HNamedConstantBuffer) (uintptr_t) op[3]);
                break;
            // An unknown type is logged and skipped, and the remaining commands still run.
            default:
                qeLogError("No such render command (%d).", (int) c->m_Type);
                break;
            }
        }
    }
}
