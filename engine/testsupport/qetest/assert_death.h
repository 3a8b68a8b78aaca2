#pragma once
// Test helpers shared by every subsystem's tests.
#include <string>

namespace qeTest
{
    // Regex (POSIX extended, as gtest uses on Linux) that matches the line a
    // failed QE_ASSERT prints for exactly this expression text.
    inline std::string AssertRegex(const std::string& expression)
    {
        std::string out = "Assertion failed: ";
        for (char c : expression)
        {
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
                out += '\\';
            out += c;
        }
        out += ", file ";
        return out;
    }
}

// Expects `statement` to stop the process on the assertion `expression`.
#define QE_EXPECT_ASSERT(statement, expression) \
    EXPECT_DEATH(statement, ::qeTest::AssertRegex(expression))
