/*
 * Supplies a Boost.Log attribute whose every value is the current UTC time as a ptime. It is built
 * by adding the microseconds since 1970, read from CLOCK_REALTIME, to a constant epoch.
 */
#include "UtcClock.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>

#include <time.h>

#include <cstdint>

namespace vexa {

class UtcClock::Impl : public boost::log::attribute::impl {
public:
    boost::log::attribute_value get_value() override
    {
        static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        // Example: 5 s and 999999 ns give 5000999 microseconds; the spare 999 ns are dropped.
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // Microseconds truncated, as gettimeofday gives them.
        const int64_t micros = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        return boost::log::attributes::make_attribute_value(epoch +
                                                            boost::posix_time::microseconds(micros));
    }
};

UtcClock::UtcClock() : boost::log::attribute(new Impl)
{
}

}  // namespace vexa
