#include "EventLoops.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace vexa {

EventLoops::EventLoops(std::size_t count)
{
    // A hint of one thread: a handler's posts to its own loop go to that
    // thread's private queue, without a lock and without a wake-up.
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
        loops.push_back(std::make_unique<Loop>());
    for (auto& loop : loops) {
        work.push_back(boost::asio::make_work_guard(*loop));
        // Each loop's reactor (its epoll and wake-up descriptors) is made
        // now, at start-up, rather than by its first connection: then it
        // could fail for want of a descriptor, in the accept path.
        boost::asio::steady_timer make_reactor(*loop);
    }
}

EventLoops::~EventLoops()
{
    work.clear();
    for (auto& loop : loops)
        loop->shut_down();
    loops.clear();
}

boost::asio::io_context& EventLoops::next()
{
    return *loops[turn.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

void EventLoops::stop()
{
    work.clear();
    for (auto& loop : loops)
        loop->stop();
}

}  // namespace vexa
