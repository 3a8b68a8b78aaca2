/*
 * Checks that a failing QE_ASSERT stops the process naming expression, file and line, and that a
 * true one passes.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/assert.h>
#include <qetest/assert_death.h>

TEST(Assert, StopsWithExpressionFileAndLine)
{
    int size = 0;
    EXPECT_DEATH(QE_ASSERT(size > 0), "Assertion failed: size > 0, file ylib/src/test/test_assert.cpp, line [0-9]+");
    QE_EXPECT_ASSERT(QE_ASSERT(false && "SetCapacity is not allowed"), "false && \"SetCapacity is not allowed\"");
    QE_ASSERT(size == 0);
}
