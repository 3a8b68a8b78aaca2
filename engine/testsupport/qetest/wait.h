#pragma once
// A bounded wait for something another thread or process does: the tests
// never assert on time, they poll a condition for a long while instead.
#include <unistd.h>

namespace qeTest
{
    // Polls `cond` every 5 ms for about 20 seconds; returns whether it held.
    template <typename Cond>
    bool WaitFor(Cond cond)
    {
        for (int i = 0; i < 4000; ++i)
        {
            if (cond())
                return true;
            usleep(5000);
        }
        return cond();
    }
}
