/*
 * Keeps every accepted client leg not yet paired in one map keyed by the leg, and each leg without
 * a verified HELLO also in a per-source list, oldest insert first, with a running count. insert
 * files a leg in both; verified and erase take it out of its source list through the iterator kept
 * in its Entry, and a source whose list empties is dropped. yielding and yielding_from walk those
 * lists, rank each leg through standing and grace_end, and when nothing gives way they cache the
 * earliest grace end they met, globally and per source, so later calls skip the walk until then.
 * insert resets both caches.
 */
#include "SSIGPendingClients.h"

#include "SSIGClientConnection.h"
#include "vexa_xml.h"

#include <algorithm>

namespace vexa {

SSIGPendingClients::SSIGPendingClients(std::chrono::milliseconds tls, std::chrono::milliseconds hello)
    : tls_grace(tls), hello_grace(hello)
{
}

SSIGPendingClients::Source SSIGPendingClients::source_of(const boost::asio::ip::tcp::endpoint& endpoint)
{
    const boost::asio::ip::address a = endpoint.address();
    Source s;
    if (a.is_v4()) {
        s.bits = a.to_v4().to_uint();
        return s;
    }
    const boost::asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
        // A mapped address becomes its IPv4 form, so one host reaching the listener over either
        // family counts against the same source.
        s.bits = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint();
        return s;
    }
    // One host usually holds a whole /64: the prefix is the source.
    const auto bytes = v6.to_bytes();
    s.v6 = true;
    // The first eight bytes, most significant first, make the /64 prefix: 2001:db8:1:2::5 gives
    // bits 0x20010db800010002, the same as any other address in that /64.
    for (int i = 0; i < 8; ++i)
        s.bits = (s.bits << 8) | bytes[static_cast<std::size_t>(i)];
    return s;
}

SSIGPendingClients::Standing SSIGPendingClients::standing(const SSIGClientConnection& leg,
                                                          clock::time_point now) const
{
    // The checks run in Standing's own order, so a leg that is stopped is STOPPED even if it is
    // also silent or refused.
    if (leg.is_stopped())
        return Standing::STOPPED;
    // An honest client sends its ClientHello as soon as it is connected: a
    // leg that has sent nothing has no grace.
    if (!leg.has_sent_a_byte())
        return Standing::SILENT;
    // Refused with a FAIL, it reads no more: it cannot progress.
    if (leg.get_last_xml_sent() == VEXA_XML_TYPE_FAIL)
        return Standing::STALLED;
    // The comparison is strict: at exactly grace_end the leg is already STALLED.
    return now < grace_end(leg) ? Standing::IN_GRACE : Standing::STALLED;
}

SSIGPendingClients::clock::time_point SSIGPendingClients::grace_end(const SSIGClientConnection& leg) const
{
    // With tls_grace 10 s and hello_grace 5 s, a leg accepted at t=0 still in TLS has grace until
    // t=10; once TLS completed at t=3 its grace ends at t=8, even if that is earlier.
    return leg.has_completed_tls() ? leg.get_tls_time() + hello_grace : leg.get_accept_time() + tls_grace;
}

void SSIGPendingClients::insert(const client_ptr& leg)
{
    // A leg already present is left as it is, with its source and count unchanged.
    const auto inserted = legs.emplace(leg, Entry());
    if (!inserted.second)
        return;
    Entry& entry = inserted.first->second;
    entry.source = source_of(leg->get_client_endpoint());
    // A paired leg put back for its renegotiation stays its session's.
    if (leg->is_hello_admitted())
        return;
    SourceLegs& source = by_source[entry.source];
    // Appending keeps each list in insert order, which yielding_from relies on; the stored
    // iterator lets uncount erase in constant time, and std::list iterators stay valid while other
    // legs come and go.
    entry.at = source.legs.insert(source.legs.end(), leg);
    entry.counted = true;
    ++unverified_count;
    // A newcomer has sent nothing yet: it gives way at once.
    none_yield_until = clock::time_point();
    source.none_yield_until = clock::time_point();
}

// Requires that a counted entry's source is in by_source, which insert and uncount keep. The
// counted flag makes a second call a no-op, so verified followed by erase lowers the count once.
void SSIGPendingClients::uncount(Entry& entry)
{
    if (!entry.counted)
        return;
    entry.counted = false;
    --unverified_count;
    const auto it = by_source.find(entry.source);
    it->second.legs.erase(entry.at);
    if (it->second.legs.empty())
        by_source.erase(it);
}

std::size_t SSIGPendingClients::erase(const client_ptr& leg)
{
    const auto it = legs.find(leg);
    if (it == legs.end())
        return 0;
    uncount(it->second);
    legs.erase(it);
    return 1;
}

std::vector<SSIGPendingClients::client_ptr> SSIGPendingClients::all() const
{
    std::vector<client_ptr> out;
    out.reserve(legs.size());
    for (const auto& kv : legs)
        out.push_back(kv.first);
    return out;
}

void SSIGPendingClients::clear()
{
    legs.clear();
    by_source.clear();
    unverified_count = 0;
}

// An unknown leg is ignored; a known one stays pending and stays in all(), only no longer counted.
void SSIGPendingClients::verified(const client_ptr& leg)
{
    const auto it = legs.find(leg);
    if (it != legs.end())
        uncount(it->second);
}

std::size_t SSIGPendingClients::unverified_from(const Source& source) const
{
    const auto it = by_source.find(source);
    return it == by_source.end() ? 0 : it->second.legs.size();
}

// Walks only the per-source lists, so verified and renegotiating legs never add to this count.
std::size_t SSIGPendingClients::silent() const
{
    std::size_t n = 0;
    for (const auto& by : by_source)
        for (const client_ptr& leg : by.second.legs)
            n += leg->has_sent_a_byte() ? 0 : 1;
    return n;
}

std::vector<SSIGPendingClients::client_ptr> SSIGPendingClients::yielding(std::size_t at_most, clock::time_point now)
{
    std::vector<client_ptr> out;
    // Once a walk found every leg within its grace, only time or a newcomer
    // (silent at first) can change that; a leg stopped meanwhile is on its
    // way out anyway. Until then a walk per accept would be wasted.
    if (at_most == 0 || now < none_yield_until)
        return out;
    struct Candidate {
        Standing standing;
        const SSIGClientConnection* leg;
        // Points into a list element: valid because nothing changes the lists during this call,
        // and the shared_ptrs are copied out before it returns.
        const client_ptr* ptr;
    };
    std::vector<Candidate> candidates;
    clock::time_point earliest = clock::time_point::max();
    for (const auto& by : by_source) {
        for (const client_ptr& leg : by.second.legs) {
            const Standing s = standing(*leg, now);
            if (s == Standing::IN_GRACE)
                earliest = std::min(earliest, grace_end(*leg));
            else
                candidates.push_back({s, leg.get(), &leg});
        }
    }
    if (candidates.empty()) {
        // With no counted legs at all earliest stays at max, so only an insert, which clears this
        // cache, starts walks again.
        none_yield_until = earliest;
        return out;
    }
    const std::size_t n = std::min(at_most, candidates.size());
    // Only the first n come out in order: STOPPED before SILENT before STALLED, then earliest
    // creation. With at_most 2 and candidates STALLED made at 1 s, SILENT at 5 s and STOPPED at 9
    // s, the STOPPED and then the SILENT leg are returned.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
                      [](const Candidate& a, const Candidate& b) {
                          return a.standing != b.standing ? a.standing < b.standing
                                                          : a.leg->get_creation_time() < b.leg->get_creation_time();
                      });
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(*candidates[i].ptr);
    return out;
}

SSIGPendingClients::client_ptr SSIGPendingClients::yielding_from(const Source& source, clock::time_point now)
{
    const auto it = by_source.find(source);
    if (it == by_source.end() || now < it->second.none_yield_until)
        return client_ptr();
    clock::time_point earliest = clock::time_point::max();
    // The first leg out of grace is returned whatever its Standing, so this picks by insert order
    // alone, unlike yielding.
    for (const client_ptr& leg : it->second.legs) {
        if (standing(*leg, now) != Standing::IN_GRACE)
            return leg;
        earliest = std::min(earliest, grace_end(*leg));
    }
    // Only reached when every leg of the source is in grace; the cache holds until the earliest of
    // them ends.
    it->second.none_yield_until = earliest;
    return client_ptr();
}

}  // namespace vexa
