#include "SpiTable.h"

#include "Reclaimer.h"
#include "UDPConnection.h"

#include <boost/make_shared.hpp>

namespace vexa {

namespace {

constexpr uint32_t FIRST_CAPACITY = 16;

}  // namespace

SpiTable::SpiTable(Reclaimer& side_reclaimer)
    : reclaimer(side_reclaimer), current(boost::make_shared<Index>(FIRST_CAPACITY)), index(current.get())
{
}

SpiTable::~SpiTable() = default;

SpiTable::Slot& SpiTable::slot_for(const Index& t, uint32_t spi)
{
    const uint64_t key = used_key(spi);
    for (uint32_t i = hash(spi) & t.mask;; i = (i + 1) & t.mask) {
        const uint64_t k = t.slots[i].key.load(std::memory_order_relaxed);
        if (k == key || k == 0)
            return t.slots[i];
    }
}

void SpiTable::reserve_one()
{
    if (2 * (current->used + 1) <= current->mask + 1)
        return;
    // Four slots per live tunnel: rebuilt again only after as many more
    // set-ups or removals as there are tunnels.
    uint32_t capacity = FIRST_CAPACITY;
    while (capacity < 4 * (map.size() + 1))
        capacity *= 2;
    boost::shared_ptr<Index> fresh = boost::make_shared<Index>(capacity);
    Reclaimer::Ticket old = Reclaimer::ticket(current);
    for (const auto& kv : map) {
        Slot& s = slot_for(*fresh, kv.first);
        s.key.store(used_key(kv.first), std::memory_order_relaxed);
        s.tunnel.store(kv.second.get(), std::memory_order_relaxed);
        ++fresh->used;
    }
    // Published whole; a reader still on the old one finds what it held.
    index.store(fresh.get(), std::memory_order_seq_cst);
    current = std::move(fresh);
    reclaimer.retire(std::move(old));
}

bool SpiTable::emplace(uint32_t spi, const boost::shared_ptr<UDPConnection>& tunnel)
{
    if (map.count(spi) != 0)
        return false;
    reserve_one();
    map.emplace(spi, tunnel);
    Slot& s = slot_for(*current, spi);
    if (s.key.load(std::memory_order_relaxed) == 0) {
        s.key.store(used_key(spi), std::memory_order_seq_cst);
        ++current->used;
    }
    s.tunnel.store(tunnel.get(), std::memory_order_seq_cst);
    return true;
}

SpiTable::const_iterator SpiTable::erase(const_iterator it)
{
    // Unlinked first: a look-up after this finds nothing, one before it is
    // inside a section the retirement waits for.
    Reclaimer::Ticket held = Reclaimer::ticket(it->second);
    slot_for(*current, it->first).tunnel.store(nullptr, std::memory_order_seq_cst);
    reclaimer.retire(std::move(held));
    return map.erase(it);
}

}  // namespace vexa
