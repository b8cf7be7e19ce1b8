// Keeps what one side of the relay has taken out of its look-up tables (a
// tunnel's last reference, an outgrown index) until the side's forwarding
// thread can no longer be using it. That thread reads the tables without a
// lock, between enter() and leave(); a writer that has unlinked an object
// retires it, and the object goes at the first reclaim() that finds the
// forwarding thread outside every section that began before the unlink: at
// once when it is between sections, else at a later reclaim (the writers
// reclaim after each change and the 5-second check after each walk, so
// nothing waits longer than that). The forwarding thread never releases
// anything: a tunnel's destruction logs, and its memory is freed, on a
// writer's thread.
//
// The proof is a word the forwarding thread stores on entering (odd) and on
// leaving (even) a section, and a writer loads after unlinking. Store then
// load on each side, sequentially consistent: either the writer sees the
// section that could hold the object, or that section's look-ups see the
// unlink. A word seen even, or changed since, frees the object.
//
// Threads: enter()/leave() on the side's forwarding thread, one at a time
// (the pool's hand-over orders the receive and send threads, so the count
// they share needs no lock); retire() and reclaim() on any other thread.
// `mutex` guards the retired list; it is a leaf, and nothing is released
// under it. The forwarding thread never takes it.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

namespace vexa {

class Reclaimer {
public:
    Reclaimer() = default;
    ~Reclaimer() = default;  // every thread is done by then: all goes
    Reclaimer(const Reclaimer&) = delete;
    Reclaimer& operator=(const Reclaimer&) = delete;

    // Forwarding thread: around every use of what it looked up.
    void enter()
    {
        state.store(++count, std::memory_order_seq_cst);
    }
    void leave()
    {
        state.store(++count, std::memory_order_release);
    }

    // What retire() files: made before the unlink (it allocates, and may
    // throw with nothing changed), filed after it without allocating.
    class Ticket {
    public:
        Ticket() = default;

    private:
        friend class Reclaimer;
        std::list<std::pair<uint64_t, boost::shared_ptr<void>>> node;
    };
    static Ticket ticket(boost::shared_ptr<void> object);
    // enter() and leave() for a scope.
    class Section {
    public:
        explicit Section(Reclaimer& r) : reclaimer(r) { reclaimer.enter(); }
        ~Section() { reclaimer.leave(); }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

    private:
        Reclaimer& reclaimer;
    };

    // A writer, after unlinking the object (with a sequentially consistent
    // store) from where the forwarding thread finds it.
    void retire(Ticket&& ticket) noexcept;
    // Releases, on this thread and outside the lock, what no section can
    // still hold. Call it with no lock held that a destructor may need.
    void reclaim();

private:
    // Each with the forwarding thread's word after the unlink.
    using list_t = std::list<std::pair<uint64_t, boost::shared_ptr<void>>>;

    std::atomic<uint64_t> state{0};
    uint64_t count = 0;  // the forwarding thread's own copy of state
    std::mutex mutex;
    list_t retired;
};

}  // namespace vexa
