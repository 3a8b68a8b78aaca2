#pragma once
// Named threads with a chosen stack size, and thread-local slots.
// Names show in /proc/self/task/*/comm; Linux keeps 15 bytes of a name, so
// longer names are cut there (never inside a UTF-8 sequence). A null name
// leaves the thread with the name it inherits.
#include <stdint.h>

namespace qeThread
{
    typedef uintptr_t Thread;             // the platform handle of a thread (pthread_t)
    typedef uint32_t  TlsKey;             // a thread-local slot, valid in every thread
    typedef void (*ThreadStart)(void* arg);

    Thread Create(ThreadStart start, uint32_t stack_size, void* arg, const char* name); // starts at once, already named; stack at least stack_size bytes
    void   Join(Thread thread);                    // waits until the thread has ended (asserts "ret == 0")
    void   Detach(Thread thread);                  // the thread runs on; its resources go when it ends
    TlsKey AllocTls();                             // a new thread-local slot
    void   FreeTls(TlsKey key);                    // releases a slot
    void   SetTlsValue(TlsKey key, void* value);   // the calling thread's value
    void*  GetTlsValue(TlsKey key);                // the calling thread's value (initially null)
    Thread GetCurrentThread();                     // names the calling thread (valid only within it)
    void   SetThreadName(Thread thread, const char* name); // as creation names a thread
}
