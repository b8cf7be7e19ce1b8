// The log's "TimeStamp" attribute: the current UTC time with microseconds,
// as a ptime, like Boost.Log's utc_clock, but taken straight from the clock
// as a count since the epoch. utc_clock breaks the time down with gmtime_r,
// which serialises every record of every thread on the C library's time-zone
// lock.
//
// Threads: any thread that logs; nothing is shared but the constant epoch.
#pragma once

#include <boost/log/attributes/attribute.hpp>

namespace vexa {

class UtcClock : public boost::log::attribute {
public:
    UtcClock();

private:
    class Impl;
};

}  // namespace vexa
