// The main event loops: a fixed number of io_contexts, each run by exactly
// one thread, so that every handler of a connection bound to one of them
// runs on that one thread. A post from that thread to its own loop wakes
// nobody; a post from another thread wakes only the loop's own thread, and
// only when it sleeps. A loop never runs out of work before stop(): it may
// hold no connection for a while.
//
// Threads: the loops are created and destroyed by the owner (after their
// threads are joined); next() is called from any thread (the turn is an
// atomic counter); each loop is internally synchronised.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace vexa {

class EventLoops {
public:
    // count loops (at least one), each told it has one thread, each with
    // its reactor's descriptors already open. Throws when they cannot be.
    explicit EventLoops(std::size_t count);
    // Shuts every loop down before it destroys any: a handler abandoned by
    // one loop may hold an object with a timer or socket on another.
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    std::size_t size() const { return loops.size(); }
    boost::asio::io_context& operator[](std::size_t i) { return *loops[i]; }
    // The loop for a new connection: each in turn.
    boost::asio::io_context& next();
    // Stops every loop (their threads return from run() at once, and any
    // later run() returns when it runs out of work).
    void stop();

private:
    struct Loop : boost::asio::io_context {
        Loop() : boost::asio::io_context(1) {}
        void shut_down() { shutdown(); }
    };
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::atomic<std::size_t> turn{0};
};

}  // namespace vexa
