#pragma once
// The engine's one assertion facility. Assertions guard our own invariants
// (container preconditions, platform calls that cannot fail); bad input from
// files, messages or scripts is reported through results, never asserted.
//
// A failed assertion prints
//     Assertion failed: <expression>, file <source path>, line <n>
// to stderr and aborts. Assertions stay on in every build type: the expression
// texts are part of the library's documented behaviour.

#define QE_ASSERT(expr) ((expr) ? (void)0 : qeAssert::Fail(#expr, __FILE__, __LINE__))

namespace qeAssert
{
    // Prints the failure line and aborts the process.
    [[noreturn]] void Fail(const char* expression, const char* file, int line);
}
