// The gateway's main event loops for a test fixture: n loops, each run by a
// thread of its own until stop(), as the service runs them.
#pragma once

#include "EventLoops.h"

#include <thread>
#include <vector>

class LoopThreads {
public:
    explicit LoopThreads(std::size_t n = 4) : loops(n)
    {
        for (std::size_t i = 0; i < loops.size(); ++i)
            m_threads.emplace_back([this, i] { loops[i].run(); });
    }
    ~LoopThreads() { stop(); }
    void stop()
    {
        loops.stop();
        for (auto& t : m_threads)
            if (t.joinable())
                t.join();
    }
    vexa::EventLoops loops;

private:
    std::vector<std::thread> m_threads;
};
