// A first-in first-out queue between any number of producers and one
// consumer that never blocks. The consumer takes what is there; when it
// finds nothing it is idle, and the push that finds it idle tells its
// caller to start it. So a burst of pushes while the consumer is busy, or
// before a started consumer has run, costs one start.
//
// Each item is stamped, under the queue's lock, with its place in push
// order (0, 1, 2, ... in 32 bits, wrapping; refused pushes use none), so
// the places rise in the order the consumer takes the items.
//
// It is bounded by a count of items and by a budget of bytes: an item's
// bytes are held from its push until the consumer calls release (for a
// message: until its write completed), so the budget covers what is queued
// and what is being written.
//
// Threads: any thread pushes, releases and deactivates; one consumer at a
// time takes (the one a push started, until it finds the queue empty).
// m_mutex guards every member but the constants; it is a leaf (nothing is
// locked while it is held; the stamp it calls locks nothing), the last lock
// in the process's lock order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace vexa {

template <class T>
class concurrent_queue {
public:
    enum class push_result { pushed, inactive, full, over_budget };
    // Whether a push may take the held bytes above the budget.
    enum class budget { enforce, exceed };

    concurrent_queue(std::size_t capacity, std::size_t byte_budget)
        : m_capacity(capacity), m_byte_budget(byte_budget)
    {
    }
    concurrent_queue(const concurrent_queue&) = delete;
    concurrent_queue& operator=(const concurrent_queue&) = delete;

    // Never blocks. stamp(item, place) is called under the lock unless the
    // queue is inactive or full, and returns the item's bytes. Unless
    // pushed, the item stays with the caller and its place goes to the next
    // push. With budget::exceed only the count bounds the push; the caller
    // then holds back further producers itself. start is set when the push
    // found the consumer idle: the caller must start it.
    template <class Stamp>
    push_result push(T& item, budget mode, Stamp&& stamp, bool& start)
    {
        start = false;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_active)
            return push_result::inactive;
        if (m_items.size() >= m_capacity)
            return push_result::full;
        const std::size_t bytes = stamp(item, m_next_place);
        if (mode == budget::enforce && bytes > m_byte_budget - std::min(m_bytes, m_byte_budget))
            return push_result::over_budget;
        m_items.emplace_back(std::move(item), bytes);
        m_bytes += bytes;
        ++m_next_place;
        if (m_consumer_idle) {
            m_consumer_idle = false;
            start = true;
        }
        return push_result::pushed;
    }

    // The consumer: moves up to max items, oldest first, to the back of out
    // and returns their count. Their bytes stay held until release. When
    // there are none (or the queue was deactivated) the consumer is idle
    // from now on, and 0 is returned.
    std::size_t take(std::vector<T>& out, std::size_t max)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::size_t n = m_active ? std::min(max, m_items.size()) : 0;
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(std::move(m_items.front().first));
            m_items.pop_front();
        }
        if (n == 0)
            m_consumer_idle = true;
        return n;
    }

    // The start a push handed out could not be carried out: the consumer
    // is idle again, and the next push starts it.
    void give_back_start()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_consumer_idle = true;
    }

    // Taken items are gone: their bytes no longer count. Returns the bytes
    // still held.
    std::size_t release(std::size_t bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes -= std::min(bytes, m_bytes);
        return m_bytes;
    }

    // Ends the queue: later pushes are refused and take finds nothing. The
    // items still stored move out to the caller and stop counting.
    std::deque<T> deactivate()
    {
        std::deque<T> left;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_active = false;
        for (auto& entry : m_items) {
            m_bytes -= std::min(entry.second, m_bytes);
            left.push_back(std::move(entry.first));
        }
        m_items.clear();
        return left;
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }
    // Bytes of the stored items and of the taken ones not yet released.
    std::size_t bytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    std::size_t byte_budget() const { return m_byte_budget; }

private:
    const std::size_t m_capacity;
    const std::size_t m_byte_budget;
    mutable std::mutex m_mutex;
    std::deque<std::pair<T, std::size_t>> m_items;
    std::size_t m_bytes = 0;
    uint32_t m_next_place = 0;
    bool m_consumer_idle = true;
    bool m_active = true;
};

}  // namespace vexa
