// Tells a test when a signalling server's sweeps keep their period. The
// sweeps run on a grid from the server's construction, which generates the
// certificate: on a loaded machine that can take longer than a test's short
// period, and the sweeps missed then run back to back right after start,
// each one a silent tick for a leg added meanwhile. A test that counts on
// the ticks' spacing adds its sessions once a sweep has waited for its time.
//
// Threads: the server's clock, as watch() wraps it, runs on the sweep's
// thread; wait() on the test's. Both touch only the two atomics.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace kavri_test {

class SweepGrid {
public:
    using clock_fn = std::function<boost::posix_time::ptime()>;
    using steady = std::chrono::steady_clock;

    // The clock to give the server: reads `clock`, and takes each read for
    // a sweep's, which holds until a session is added (nothing goes dormant
    // before). A sweep at least half a period after the one before (or
    // after wait() began) was on time.
    clock_fn watch(clock_fn clock, std::chrono::milliseconds period)
    {
        half_period = std::chrono::duration_cast<steady::duration>(period / 2).count();
        return [this, clock] {
            const steady::rep now = steady::now().time_since_epoch().count();
            const steady::rep before = last_read.exchange(now);
            if (before != 0 && now - before >= half_period)
                on_time = true;
            return clock();
        };
    }

    // After the server's start: true once a sweep came on time, false when
    // timeout passes first.
    bool wait(std::chrono::milliseconds timeout)
    {
        last_read = steady::now().time_since_epoch().count();
        const auto deadline = steady::now() + timeout;
        while (!on_time) {
            if (steady::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    steady::rep half_period = 0;
    std::atomic<steady::rep> last_read{0};
    std::atomic<bool> on_time{false};
};

}  // namespace kavri_test
