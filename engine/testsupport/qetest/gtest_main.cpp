// The main of every test executable. It runs the selected cases as gtest's
// own main does, with one difference: a run in which every case skipped
// itself (a window test without a display) and none failed exits with
// QE_TEST_EXIT_ALL_SKIPPED, which ctest reports as skipped. Deciding this
// here, from the counts, keeps a run whose cases all failed a failure.
#include <gtest/gtest.h>

#define QE_TEST_EXIT_ALL_SKIPPED 77

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    const testing::UnitTest* unit = testing::UnitTest::GetInstance();
    if (result == 0 && unit->test_to_run_count() > 0 && unit->failed_test_count() == 0 &&
        unit->skipped_test_count() == unit->test_to_run_count())
        return QE_TEST_EXIT_ALL_SKIPPED;
    return result;
}
