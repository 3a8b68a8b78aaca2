#pragma once
// Condition variables. Wake-ups may be spurious: wait in a loop that tests
// the condition under the mutex.
#include <qesdk/ylib/mutex.h>

namespace qeConditionVariable
{
    struct ConditionVariableBlock;
    typedef ConditionVariableBlock* ConditionVariable;

    ConditionVariable Create();                                  // a new condition variable
    void Destroy(ConditionVariable condition);                   // frees it
    void Wait(ConditionVariable condition, qeMutex::Mutex mutex); // caller holds mutex exactly once; released while asleep
    void Signal(ConditionVariable condition);                    // wakes one waiter
    void Broadcast(ConditionVariable condition);                 // wakes every waiter
}
