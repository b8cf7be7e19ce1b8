// The accepted client legs that are not paired yet, and what admission
// needs to know of them: which have no verified HELLO, how many of those
// each source address holds, and in which order they give way when a
// newcomer finds no room. A leg gives way by how far it got, never by how
// many bytes it sent: one that is stopped or has sent nothing at all first,
// then one that stalled past its grace (the grace counts from the accept
// until TLS completes, then from TLS completion) or was refused with a
// FAIL, oldest first; a leg within its grace never gives way.
//
// Threads: none of its own and no lock: the signalling server calls it with
// its mutex held. A leg's progress (first byte, TLS) is read through the
// leg's atomic accessors; nothing here touches a leg's socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vexa {

class SSIGClientConnection;

class SSIGPendingClients {
public:
    using client_ptr = std::shared_ptr<SSIGClientConnection>;
    using clock = std::chrono::steady_clock;

    // Where a connection comes from, as far as admission cares: an IPv4
    // address, or the /64 of an IPv6 one (a mapped IPv4 address is IPv4).
    struct Source {
        bool v6 = false;
        uint64_t bits = 0;
        bool operator==(const Source& o) const { return v6 == o.v6 && bits == o.bits; }
    };
    static Source source_of(const boost::asio::ip::tcp::endpoint& endpoint);

    // How a leg without a verified HELLO stands, in the order legs give way.
    enum class Standing { STOPPED, SILENT, STALLED, IN_GRACE };
    Standing standing(const SSIGClientConnection& leg, clock::time_point now) const;

    SSIGPendingClients(std::chrono::milliseconds tls_grace, std::chrono::milliseconds hello_grace);

    // Set operations over every pending leg, verified or not.
    void insert(const client_ptr& leg);
    std::size_t erase(const client_ptr& leg);
    bool contains(const client_ptr& leg) const { return legs.count(leg) != 0; }
    std::size_t size() const { return legs.size(); }
    // Every pending leg, in no particular order.
    std::vector<client_ptr> all() const;
    void clear();

    // The leg's HELLO verified: it is its session's from now on, and no
    // longer counts against its source or the places.
    void verified(const client_ptr& leg);
    // Pending legs without a verified HELLO, in all and from one source.
    std::size_t unverified() const { return unverified_count; }
    std::size_t unverified_from(const Source& source) const;
    // Of those, the legs that have not sent a byte (a walk: for statistics).
    std::size_t silent() const;

    // Up to at_most legs without a verified HELLO that give way now, in
    // their order. A walk that finds none is not repeated until the
    // earliest grace it met can have ended or a leg is inserted.
    std::vector<client_ptr> yielding(std::size_t at_most, clock::time_point now);
    // The oldest leg of source that is stopped, silent or stalled; empty
    // when every one of them is within its grace (a walk not repeated, as
    // yielding's, until one may have left it).
    client_ptr yielding_from(const Source& source, clock::time_point now);

private:
    struct SourceHash {
        std::size_t operator()(const Source& s) const
        {
            return std::hash<uint64_t>()(s.bits * 0x9e3779b97f4a7c15ull + (s.v6 ? 1 : 0));
        }
    };
    using source_list = std::list<client_ptr>;
    // A source's unverified legs, oldest accept first, and until when a
    // walk of them found none that gives way.
    struct SourceLegs {
        source_list legs;
        clock::time_point none_yield_until;
    };
    struct Entry {
        Source source;
        bool counted = false;  // unverified, in its source's list
        source_list::iterator at;
    };
    void uncount(Entry& entry);
    // When the leg's grace ends (meaningless for a leg that gives way).
    clock::time_point grace_end(const SSIGClientConnection& leg) const;

    const std::chrono::milliseconds tls_grace;
    const std::chrono::milliseconds hello_grace;
    std::unordered_map<client_ptr, Entry> legs;
    std::unordered_map<Source, SourceLegs, SourceHash> by_source;
    std::size_t unverified_count = 0;
    clock::time_point none_yield_until;
};

}  // namespace vexa
