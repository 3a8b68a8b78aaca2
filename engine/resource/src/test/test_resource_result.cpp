/*
 * Checks ResultToString against a table pairing each result with its text, then feeds it numbers
 * that no enumerator has. The table's order stands in for the numeric values, so the first test
 * pins the numbers and the texts together.
 */
#include <gtest/gtest.h>

#include <qesdk/resource/resource_result.h>

namespace
{
    using namespace qeResource;

    TEST(ResourceResult, EveryEnumeratorHasItsText)
    {
        struct Case { Result m_Result; const char* m_Text; };
        // Ordered by value: the entry at index i must be the enumerator equal to -i, so
        // RESULT_PENDING at index 17 has to be -17. A new result goes at the end, and the loop
        // bound below must move with it.
        static const Case CASES[] = {
            {RESULT_OK, "OK"},
            {RESULT_INVALID_DATA, "INVALID_DATA"},
            {RESULT_YDF_ERROR, "YDF_ERROR"},
            {RESULT_RESOURCE_NOT_FOUND, "RESOURCE_NOT_FOUND"},
            {RESULT_MISSING_FILE_EXTENSION, "MISSING_FILE_EXTENSION"},
            {RESULT_ALREADY_REGISTERED, "ALREADY_REGISTERED"},
            {RESULT_INVAL, "INVAL"},
            {RESULT_UNKNOWN_RESOURCE_TYPE, "UNKNOWN_RESOURCE_TYPE"},
            {RESULT_OUT_OF_MEMORY, "OUT_OF_MEMORY"},
            {RESULT_IO_ERROR, "IO_ERROR"},
            {RESULT_NOT_LOADED, "NOT_LOADED"},
            {RESULT_OUT_OF_RESOURCES, "OUT_OF_RESOURCES"},
            {RESULT_STREAMBUFFER_TOO_SMALL, "STREAMBUFFER_TOO_SMALL"},
            {RESULT_FORMAT_ERROR, "FORMAT_ERROR"},
            {RESULT_CONSTANT_ERROR, "CONSTANT_ERROR"},
            {RESULT_NOT_SUPPORTED, "NOT_SUPPORTED"},
            {RESULT_RESOURCE_LOOP_ERROR, "RESOURCE_LOOP_ERROR"},
            {RESULT_PENDING, "PENDING"},
            {RESULT_INVALID_FILE_EXTENSION, "RESULT_UNDEFINED"},   // deliberately without a text
            {RESULT_VERSION_MISMATCH, "VERSION_MISMATCH"},
            {RESULT_SIGNATURE_MISMATCH, "SIGNATURE_MISMATCH"},
            {RESULT_UNKNOWN_ERROR, "UNKNOWN_ERROR"},
            {RESULT_TOO_MANY_COMPONENTS, "TOO_MANY_COMPONENTS"},
        };
        for (int32_t value = 0; value >= -22; --value)
        {
            const Case& c = CASES[-value];
            EXPECT_EQ(value, (int32_t)c.m_Result);
            EXPECT_STREQ(c.m_Text, ResultToString(c.m_Result)) << value;
        }
    }

    TEST(ResourceResult, ValuesOutsideTheTableAreUndefined)
    {
        // 1 and -23 lie just outside the table on either side. INT32_MIN has no positive
        // counterpart in 32 bits, so a lookup that simply negates its argument would go wrong
        // there.
        for (int32_t value : {1, -23, 1000, -1000, INT32_MIN, INT32_MAX})
            EXPECT_STREQ("RESULT_UNDEFINED", ResultToString((Result)value)) << value;
    }
}
