#pragma once
// Render commands: the fixed-size records a render script queues while its
// Lua code runs and the engine executes, in order, once "update" returns.
// Values the script could change later (matrices, frustums, constant
// buffers) are copied when a command is queued.
#include <stddef.h>
#include <stdint.h>

#include <qesdk/render/render.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/vmath.h>

namespace qeRender
{
    enum CommandType : uint32_t
    {
        COMMAND_TYPE_ENABLE_STATE                = 0,
        COMMAND_TYPE_DISABLE_STATE               = 1,
        COMMAND_TYPE_ENABLE_TEXTURE              = 2,
        COMMAND_TYPE_DISABLE_TEXTURE             = 3,
        COMMAND_TYPE_SET_RENDER_TARGET           = 4,
        COMMAND_TYPE_CLEAR                       = 5,
        COMMAND_TYPE_SET_VIEWPORT                = 6,
        COMMAND_TYPE_SET_VIEW                    = 7,   // operand 0 owns a heap Matrix4
        COMMAND_TYPE_SET_PROJECTION              = 8,   // operand 0 owns a heap Matrix4
        COMMAND_TYPE_SET_BLEND_FUNC              = 9,
        COMMAND_TYPE_SET_BLEND_FUNC_SEPARATE     = 10,
        COMMAND_TYPE_SET_BLEND_EQUATION_SEPARATE = 11,
        COMMAND_TYPE_SET_COLOR_MASK              = 12,
        COMMAND_TYPE_SET_DEPTH_MASK              = 13,
        COMMAND_TYPE_SET_DEPTH_FUNC              = 14,
        COMMAND_TYPE_SET_STENCIL_MASK            = 15,
        COMMAND_TYPE_SET_STENCIL_FUNC            = 16,
        COMMAND_TYPE_SET_STENCIL_OP              = 17,
        COMMAND_TYPE_SET_CULL_FACE               = 18,
        COMMAND_TYPE_SET_POLYGON_OFFSET          = 19,
        COMMAND_TYPE_DRAW                        = 20,  // operand 2 owns a heap FrustumOptions or is null
        COMMAND_TYPE_DRAW_DEBUG3D                = 21,  // operand 0 owns a heap FrustumOptions or is null
        COMMAND_TYPE_ENABLE_MATERIAL             = 22,
        COMMAND_TYPE_DISABLE_MATERIAL            = 23,
        COMMAND_TYPE_SET_RENDER_CAMERA           = 24,
        COMMAND_TYPE_SET_COMPUTE                 = 25,
        COMMAND_TYPE_DISPATCH_COMPUTE            = 26,
        MAX_COMMAND_TYPE                         = 27,
    };

    // Operands hold integers, enumerations, booleans (0/1), f32 bit patterns
    // (low 32 bits), asset handles, hashes or pointers, by kind.
    struct Command
    {
        Command() : m_Type(0) {}
        explicit Command(CommandType type) : m_Type(type) {}
        Command(CommandType type, uint64_t op0) : m_Type(type) { m_Operands[0] = op0; }
        Command(CommandType type, uint64_t op0, uint64_t op1) : m_Type(type) { m_Operands[0] = op0; m_Operands[1] = op1; }
        Command(CommandType type, uint64_t op0, uint64_t op1, uint64_t op2) : m_Type(type)
        {
            m_Operands[0] = op0; m_Operands[1] = op1; m_Operands[2] = op2;
        }
        Command(CommandType type, uint64_t op0, uint64_t op1, uint64_t op2, uint64_t op3) : m_Type(type)
        {
            m_Operands[0] = op0; m_Operands[1] = op1; m_Operands[2] = op2; m_Operands[3] = op3;
        }

        uint32_t m_Type;
        uint64_t m_Operands[4] = {0, 0, 0, 0};
    };

    // The error a queuing function raises when the buffer is full, with its capacity.
    static const char* const COMMAND_BUFFER_FULL_FORMAT = "Command buffer is full (%d).";

    // Executes count commands in order. Frees the matrix and frustum copies
    // the commands own; a type outside the table is logged and skipped.
    void     ParseCommands(HRenderContext render_context, Command* commands, uint32_t count);

    // Appends when the buffer is below its capacity (it never grows). On
    // failure the copies the command owns are freed and false is returned;
    // the caller raises COMMAND_BUFFER_FULL_FORMAT with the capacity.
    bool     AppendCommand(qeArray<Command>& buffer, const Command& command);
    // Draw and compute dispatch: appends, then (only on success) replaces the
    // constant buffer operand (1 of a draw, 3 of a dispatch) with a per-frame
    // copy of constant_buffer (null stays null).
    bool     AppendCommandWithConstantBuffer(HRenderContext render_context, qeArray<Command>& buffer, const Command& command, const NamedConstantBuffer* constant_buffer);
    // Discards the buffer's commands unexecuted, freeing what they own.
    void     ClearCommands(qeArray<Command>& buffer);
    // Frees what one unexecuted command owns and nulls those operands.
    void     FreeCommandCopies(Command* command);

    // Conversions done when queuing.
    uint64_t FloatOperand(float value);            // bit pattern in the low 32 bits
    float    OperandFloat(uint64_t operand);
    // Each channel x 255, truncated, low 8 bits (no clamping); red in bits 0-7.
    uint32_t PackClearColor(float red, float green, float blue, float alpha);
    uint64_t CopyMatrixOperand(const qeVMath::Matrix4& matrix);                    // heap copy, owned by the command
    uint64_t CopyFrustumOperand(const qeVMath::Matrix4& matrix, uint32_t num_planes); // heap FrustumOptions, owned by the command
}
