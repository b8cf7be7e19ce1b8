/*
 * Holds outbound frames in arrival order, each with its completion. push reports whether the queue
 * was empty before; pop and take_all move entries out to the caller.
 */
#include "SSIGWriteQueue.h"

#include <iterator>
#include <utility>

namespace vexa {

bool SSIGWriteQueue::push(std::unique_ptr<ssig::SSIGPacket> frame, ssig_complete_handler_t completion)
{
    const bool was_idle = m_entries.empty();
    m_entries.push_back(Entry{std::move(frame), std::move(completion)});
    return was_idle;
}

SSIGWriteQueue::Entry SSIGWriteQueue::pop()
{
    // Requires a non-empty queue.
    Entry e = std::move(m_entries.front());
    m_entries.pop_front();
    return e;
}

std::deque<SSIGWriteQueue::Entry> SSIGWriteQueue::take_all()
{
    std::deque<Entry> all(std::make_move_iterator(m_entries.begin()), std::make_move_iterator(m_entries.end()));
    // Drops the moved-from entries so the queue ends empty.
    m_entries.clear();
    return all;
}

}  // namespace vexa
