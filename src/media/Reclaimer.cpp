#include "Reclaimer.h"

namespace vexa {

Reclaimer::Ticket Reclaimer::ticket(boost::shared_ptr<void> object)
{
    Ticket t;
    t.node.emplace_back(0, std::move(object));
    return t;
}

void Reclaimer::retire(Ticket&& ticket) noexcept
{
    if (ticket.node.empty())
        return;
    ticket.node.front().first = state.load(std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(mutex);
    retired.splice(retired.end(), ticket.node);
}

void Reclaimer::reclaim()
{
    list_t done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (retired.empty())
            return;
        // The forwarding thread's use of an object comes before a word that
        // shows it has left (release there, acquire here).
        const uint64_t now = state.load(std::memory_order_seq_cst);
        for (auto it = retired.begin(); it != retired.end();) {
            const auto next = std::next(it);
            if (it->first % 2 == 0 || it->first != now)
                done.splice(done.end(), retired, it);
            it = next;
        }
    }
    // Released here, unlocked.
}

}  // namespace vexa
