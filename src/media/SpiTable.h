// The tunnels of one relay side filed under their SPI (the four wire bytes
// read as an integer): a map that holds their references, for the set-up,
// removal, the 5-second check and the statistics, and beside it an index the
// side's forwarding thread reads without a lock. The index is open
// addressing over slots of a key word (0: never used, else 2^32 | SPI, set
// once per slot) and a tunnel pointer (null once erased, the key staying as
// a tombstone that only the same SPI reuses); it is rebuilt, larger when
// needed, once used slots pass half of it. A reader probes one table, the
// same for a datagram's whole look-up, and cost does not grow with the
// number of tunnels beyond the slot it reads.
//
// Threads: every member but look_up() under the side's mutex (the writers:
// set-up on main-loop threads, removal on the control thread, the check on
// the auxiliary thread). look_up() on the side's forwarding thread inside a
// section of the side's Reclaimer, through which erased references and
// outgrown tables are retired, so what it found stays valid until it
// leaves the section.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vexa {

class Reclaimer;
class UDPConnection;

class SpiTable {
public:
    using map_t = boost::unordered_map<uint32_t, boost::shared_ptr<UDPConnection>>;
    using const_iterator = map_t::const_iterator;
    using value_type = map_t::value_type;

    explicit SpiTable(Reclaimer& reclaimer);
    ~SpiTable();
    SpiTable(const SpiTable&) = delete;
    SpiTable& operator=(const SpiTable&) = delete;

    // Files tunnel under spi; false, changing nothing, when spi is filed.
    // Throws std::bad_alloc with nothing changed.
    bool emplace(uint32_t spi, const boost::shared_ptr<UDPConnection>& tunnel);
    // Takes the entry out; its reference is retired, not released here.
    const_iterator erase(const_iterator it);

    const_iterator find(uint32_t spi) const { return map.find(spi); }
    std::size_t count(uint32_t spi) const { return map.count(spi); }
    std::size_t size() const { return map.size(); }
    const_iterator begin() const { return map.begin(); }
    const_iterator end() const { return map.end(); }

    // The forwarding thread, inside a Reclaimer section: the tunnel filed
    // under spi, or null.
    UDPConnection* look_up(uint32_t spi) const
    {
        const Index* t = index.load(std::memory_order_seq_cst);
        const uint64_t key = used_key(spi);
        for (uint32_t i = hash(spi) & t->mask;; i = (i + 1) & t->mask) {
            const uint64_t k = t->slots[i].key.load(std::memory_order_seq_cst);
            if (k == key)
                return t->slots[i].tunnel.load(std::memory_order_seq_cst);
            if (k == 0)
                return nullptr;
        }
    }

private:
    struct Slot {
        std::atomic<uint64_t> key{0};
        std::atomic<UDPConnection*> tunnel{nullptr};
    };
    struct Index {
        explicit Index(uint32_t capacity) : mask(capacity - 1), slots(new Slot[capacity]) {}
        const uint32_t mask;
        std::unique_ptr<Slot[]> slots;
        uint32_t used = 0;  // slots with a key, tombstones included
    };

    static uint64_t used_key(uint32_t spi) { return (uint64_t(1) << 32) | spi; }
    // SPIs are random or counted up; a multiplicative hash spreads both.
    static uint32_t hash(uint32_t spi)
    {
        return static_cast<uint32_t>((uint64_t(spi) * 0x9E3779B97F4A7C15ull) >> 32);
    }

    // The slot of spi in t, or the free slot it would take.
    static Slot& slot_for(const Index& t, uint32_t spi);
    // Makes room for one more key, building a new index when it is due.
    void reserve_one();

    Reclaimer& reclaimer;
    map_t map;
    boost::shared_ptr<Index> current;  // owns what index points to
    std::atomic<Index*> index;
};

}  // namespace vexa
