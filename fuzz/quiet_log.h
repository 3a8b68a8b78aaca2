#pragma once
// Called by every fuzz target before its first input. A fuzzer feeds
// millions of mostly malformed inputs, and the warnings and errors they cause
// would flood the console and slow the run down to the speed of the terminal.
// Console output goes off; lines are still formatted, into a log file nobody
// reads, so that the formatter sees whatever the parsers put into their
// messages.
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

namespace qeFuzz
{
    inline void SilenceLog()
    {
        qeYlib::SetDebugFlag(false);
        qeLog::OpenLogFile("/dev/null");
    }
}
