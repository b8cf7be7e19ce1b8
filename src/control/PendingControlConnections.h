// Control connections that are not yet a broker's (over TLS: the handshake
// with a verified broker certificate has not completed; over plain TCP: no
// complete message has arrived), in accept order, within a bound of their
// own, and the counts of those closed before they became a broker's.
//
// At the bound a newcomer displaces the oldest silent connection (no byte
// received since its accept), else the oldest whose grace after its accept
// has passed (a stalled handshake); a connection within its grace is never
// displaced, so then the newcomer is refused. The walk reads each
// connection's own flag and accept time; it never asks a socket.
//
// Connection offers silent() and accepted() (a steady_clock time point).
//
// Threads: none of its own; the control server calls it with its table
// mutex held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace vexa {

template <class Connection>
class PendingControlConnections {
public:
    using clock = std::chrono::steady_clock;
    using ptr = std::shared_ptr<Connection>;

    enum class room { free, displaced, refused };

    PendingControlConnections(std::size_t bound, clock::duration grace) : m_bound(bound), m_grace(grace) {}

    // Makes room for one newcomer at now. At the bound takes a connection
    // out into *displaced (counted; the caller closes it), or refuses the
    // newcomer (counted; the caller closes it).
    room make_room(clock::time_point now, ptr* displaced)
    {
        if (m_pending.size() < m_bound)
            return room::free;
        auto victim = m_pending.end();
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
            if ((*it)->silent()) {
                victim = it;
                break;
            }
        if (victim == m_pending.end())
            for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
                if (now - (*it)->accepted() >= m_grace) {
                    victim = it;
                    break;
                }
        if (victim == m_pending.end()) {
            ++m_refused;
            return room::refused;
        }
        *displaced = std::move(*victim);
        m_pending.erase(victim);
        ++m_displaced;
        return room::displaced;
    }

    // The newcomer, after make_room gave it room.
    void add(ptr connection) { m_pending.push_back(std::move(connection)); }

    // The connection became a broker's (or was turned away at the brokers'
    // limit): no longer pending, not counted. False when it was not pending.
    bool leave(const Connection* connection)
    {
        const auto it = find(connection);
        if (it == m_pending.end())
            return false;
        m_pending.erase(it);
        return true;
    }

    // The connection is closed before it became a broker's: counted as
    // silent or as a failed handshake. False when it was not pending.
    bool close(const Connection* connection)
    {
        const auto it = find(connection);
        if (it == m_pending.end())
            return false;
        ++((*it)->silent() ? m_silent : m_handshake_failed);
        m_pending.erase(it);
        return true;
    }

    // A connection gone before it could be looked at (reset at the accept).
    void count_silent() { ++m_silent; }

    // Every pending connection, for closing at shutdown (not counted).
    std::vector<ptr> take_all()
    {
        std::vector<ptr> all(m_pending.begin(), m_pending.end());
        m_pending.clear();
        return all;
    }

    std::size_t size() const { return m_pending.size(); }

    // "N control connections closed before they were a broker's: S silent,
    // H handshake failed, D displaced, R refused" for the counts since the
    // last call, which start again from zero; empty when all are zero.
    std::string take_record()
    {
        const uint64_t all = m_silent + m_handshake_failed + m_displaced + m_refused;
        if (all == 0)
            return std::string();
        std::string text = std::to_string(all) + " control connections closed before they were a broker's: " +
                           std::to_string(m_silent) + " silent, " + std::to_string(m_handshake_failed) +
                           " handshake failed, " + std::to_string(m_displaced) + " displaced, " +
                           std::to_string(m_refused) + " refused";
        m_silent = m_handshake_failed = m_displaced = m_refused = 0;
        return text;
    }

private:
    typename std::list<ptr>::iterator find(const Connection* connection)
    {
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
            if (it->get() == connection)
                return it;
        return m_pending.end();
    }

    const std::size_t m_bound;
    const clock::duration m_grace;
    std::list<ptr> m_pending;  // oldest first
    uint64_t m_silent = 0;
    uint64_t m_handshake_failed = 0;
    uint64_t m_displaced = 0;
    uint64_t m_refused = 0;
};

}  // namespace vexa
