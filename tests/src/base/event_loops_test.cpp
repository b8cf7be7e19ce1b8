#include "EventLoops.h"

#include "LoopThreads.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Connections given out in turn spread evenly, and every handler of one loop
// runs on that loop's one thread, a thread no other loop shares.
TEST(EventLoops, NextTakesEachLoopInTurnAndEachLoopKeepsToOneThread)
{
    constexpr std::size_t LOOPS = 4, PER_LOOP = 50;
    LoopThreads threads(LOOPS);
    std::mutex mutex;
    std::map<const boost::asio::io_context*, std::vector<std::thread::id>> seen;
    std::size_t done = 0;
    // Posted from several threads at once, as accepts and the control
    // thread do.
    std::vector<std::thread> posters;
    for (int p = 0; p < 2; ++p)
        posters.emplace_back([&] {
            for (std::size_t i = 0; i < LOOPS * PER_LOOP / 2; ++i) {
                boost::asio::io_context& loop = threads.loops.next();
                boost::asio::post(loop, [&, l = &loop] {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen[l].push_back(std::this_thread::get_id());
                    ++done;
                });
            }
        });
    for (auto& p : posters)
        p.join();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (done == LOOPS * PER_LOOP || std::chrono::steady_clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(5ms);
    }
    threads.stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(done, LOOPS * PER_LOOP);
    ASSERT_EQ(seen.size(), LOOPS);
    std::set<std::thread::id> loop_threads;
    for (std::size_t i = 0; i < LOOPS; ++i) {
        const auto& ids = seen[&threads.loops[i]];
        EXPECT_EQ(ids.size(), PER_LOOP) << "loop " << i;
        EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 1u) << "loop " << i;
        if (!ids.empty())
            loop_threads.insert(ids.front());
    }
    EXPECT_EQ(loop_threads.size(), LOOPS);
}

// After stop, handlers left on one loop may hold objects of another (a
// session's two legs on two loops): going, the loops destroy every such
// handler while every loop's services still stand, in whatever order.
TEST(EventLoops, HandlersLeftAtStopMayHoldObjectsOfAnotherLoop)
{
    for (int first : {0, 1}) {
        SCOPED_TRACE(first);
        auto loops = std::make_unique<vexa::EventLoops>(2);
        vexa::EventLoops& l = *loops;
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(l[first]);
        socket->open(boost::asio::ip::tcp::v4());
        auto timer = std::make_shared<boost::asio::steady_timer>(l[1 - first], 1h);
        // A wait on one loop holds the other loop's socket; a post to the
        // other holds the timer.
        timer->async_wait([socket](const boost::system::error_code&) {});
        boost::asio::post(l[first], [timer] {});
        socket.reset();
        timer.reset();
        loops->stop();
        loops.reset();
    }
}

}  // namespace
