// One direction of a session's media tunnel: the AES-GCM engine that checks
// its datagrams, the destination they are forwarded to, the peers a roaming
// tunnel has seen, the session state it reports and two callbacks into the
// signalling gateway.
//
// Threads: the thread forwarding the direction's datagrams (check,
// counters, peer learning, ACTIVE): its pool's receive thread or send
// thread, one at a time (PacketForwarderPool); the other direction's
// forwarding thread (set_target_endpoint through peer_learnt), a main-loop
// thread (set-up, rekey), the auxiliary thread (5-second check) and the
// control thread (removal, statistics).
// `guard` protects the fields that are not word-sized: target, peers,
// authenticator, the engines it replaced, its key generation, the three
// callbacks and the flags that say whether peer_learnt is to be called and
// whether engines wait to be released. It is a leaf: no callback runs and
// nothing else is locked while it is held. `learning` is held by the
// forwarding thread while it calls peer_learnt in place and by whoever
// replaces or empties peer_learnt (before guard): the forwarding thread
// never holds a copy, so the reference to the other direction it carries is
// never released there. Under it only the other direction's guard is taken
// (set_target_endpoint). A check takes it once, for the engine and what the rest of the
// datagram's work reads. It uses the engine unlocked: a rekey keeps the
// engine it replaces until the next check begins, and checks come one at a
// time. state, first_datagram, in_service, clear_header and spi are
// atomics; the counters are relaxed atomics. The sequence window (the
// numbers accepted under the current key generation) belongs to the
// forwarding thread, which the pool's hand-over orders: a rekey only
// advances the generation, and the window starts afresh at the first
// datagram checked with the new key. The count of datagrams the window
// dropped is written by the forwarding thread alone; what of it the
// 5-second check has reported is the check's, under the side's mutex it
// walks with.
// Layout: what every datagram touches comes first, from a cache line's
// start, so that a tunnel costs a datagram few lines of memory.
#pragma once

#include "AESGCM.h"
#include "IdleMonitored.h"
#include "Log.h"
#include "SessionState.h"
#include "SequenceWindow.h"
#include "SessionStatistics.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class UDPConnection : public IdleMonitored {
public:
    using endpoint = boost::asio::ip::udp::endpoint;
    using peer_learnt_t = boost::function<void(const endpoint&)>;
    using state_changed_t = boost::function<void(eSESSION_STATE)>;
    using terminated_t = boost::function<void(const std::string&)>;

    UDPConnection(const endpoint& target, uint32_t salt, const std::vector<char>& key,
                  uint32_t clear_header, const std::string& rtag, const std::string& connection_id,
                  const std::string& session_id, const std::string& session_log_id, uint32_t spi,
                  bool roaming, uint32_t resume_timeout, state_changed_t state_changed,
                  terminated_t terminated);
    ~UDPConnection();

    UDPConnection(const UDPConnection&) = delete;
    UDPConnection& operator=(const UDPConnection&) = delete;

    // Cache-line aligned (see the layout).
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;

    // What the check of one datagram found.
    enum class Verdict {
        forged,          // the tag does not match: drop
        replayed,        // its sequence number was seen under this key or is
                         // too old: drop
        out_of_service,  // parked by the 5-second check since it was looked up: drop
        accepted,        // forward
        newest,          // forward; its sequence number is newer than every one
                         // accepted under this key (the first one always is)
    };
    // What the rest of a datagram's work reads of the tunnel, taken under
    // the check's one lock.
    struct Seen {
        endpoint target;
        endpoint client_peer;
        endpoint server_peer;
        bool learns;  // peer_learnt is to be called
    };
    // Checks the authenticated part of a datagram (SPI onwards). An accepted
    // one records activity, advances the sequence window and logs the first
    // accepted datagram; a dropped one changes nothing but the count of
    // replays. Only on the direction's forwarding thread, once per datagram.
    // seen, when given, is filled for a datagram the tag check reached.
    Verdict check(char* data, unsigned long length, Seen* seen = nullptr);
    // True when check() accepts the datagram.
    bool authenticate(char* data, unsigned long length) { return check(data, length) >= Verdict::accepted; }
    void reset_encryption(unsigned salt, const std::vector<char>& key);
    // The same with an engine made beforehand (so a set-up can fail before
    // it changes anything).
    void replace_authenticator(const boost::shared_ptr<AESGCM>& engine);

    // Stores the state and reports it; callers compare with the old state.
    // What a callback throws (here, in notify_termination and in
    // learn_peer) is logged and goes no further: neither a relay
    // thread nor the 5-second check may stop at it.
    void set_udp_session_state(eSESSION_STATE s);
    eSESSION_STATE get_udp_session_state() const { return state.load(); }
    // Reports termination once; later calls do nothing.
    void notify_termination(const std::string& reason);
    // Empties the state and termination callbacks and peer_learnt, so that
    // nothing is reported from now on and the cross-reference to the other
    // direction is broken.
    void clear_callbacks();

    void set_target_endpoint(const endpoint& ep);
    endpoint get_target_endpoint() const;
    void set_client_peer(endpoint ep);
    endpoint get_client_peer() const;
    void set_server_peer(endpoint ep);
    endpoint get_server_peer() const;

    void set_peer_learnt(peer_learnt_t callback);
    // True while learn_peer() would call peer_learnt.
    bool has_peer_learnt() const;
    // The forwarding thread: calls peer_learnt with ep, if it is still to be
    // called; once, for a tunnel that learns only its first peer, stops
    // later calls. The callback stays here, released by the thread that
    // replaces or empties it.
    void learn_peer(const endpoint& ep, bool once);

    bool is_roaming() const { return roaming; }
    uint32_t get_clear_header() const { return clear_header.load(std::memory_order_relaxed); }
    void set_clear_header(uint32_t v) { clear_header.store(v, std::memory_order_relaxed); }
    bool is_in_service() const { return in_service.load(); }
    void set_in_service(bool v) { in_service.store(v); }
    bool is_first_datagram() const { return first_datagram.load(); }
    void set_first_datagram(bool v) { first_datagram.store(v); }
    uint32_t get_spi() const { return spi.load(std::memory_order_relaxed); }
    void set_spi(uint32_t v) { spi.store(v, std::memory_order_relaxed); }

    const std::string& get_rtag() const { return rtag; }
    const std::string& get_connection_id() const { return connection_id; }
    const std::string& get_session_id() const { return session_id; }
    const std::string& get_session_log_id() const { return session_log_id; }

    // Datagrams the sequence window dropped since the tunnel was made.
    uint64_t get_window_drops() const { return window_drops.load(std::memory_order_relaxed); }
    // Those not yet reported; the 5-second check's, under the side's mutex.
    uint64_t take_unreported_window_drops();

private:
    template <class Call>
    void run_callback(const char* which, Call&& call) noexcept;

    // Touched by every datagram (the base's activity flag before them).
    mutable std::mutex guard;
    boost::shared_ptr<AESGCM> authenticator;
    uint32_t key_generation;  // advanced by every rekey; never 0
    std::atomic<uint32_t> clear_header;
    endpoint target;
    endpoint client_peer;
    endpoint server_peer;
    const bool roaming;
    std::atomic<bool> in_service;
    std::atomic<bool> first_datagram;
    bool learns;         // peer_learnt is set and to be called; under guard
    bool has_replaced;   // replaced holds engines; under guard
    std::atomic<eSESSION_STATE> state;
    SequenceWindow window;
    std::atomic<uint64_t> window_drops;
public:
    SessionStatistics stats;

private:
    // The rest.
    // Replaced engines, kept until the next check begins.
    std::list<boost::shared_ptr<AESGCM>> replaced;
    std::mutex learning;
    peer_learnt_t peer_learnt;  // under learning and guard; read under either
    state_changed_t state_changed;
    terminated_t terminated;
    const std::string rtag;
    const std::string connection_id;
    const std::string session_id;
    const std::string session_log_id;
    std::atomic<uint32_t> spi;
    uint64_t window_drops_reported;
    logger_t& lg = session_logger();
};

}  // namespace vexa
