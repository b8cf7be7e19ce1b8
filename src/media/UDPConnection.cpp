#include "UDPConnection.h"

#include "AESGCMUtil.h"
#include "Config.h"

#include <cstdlib>
#include <new>

using boost::log::trivial::error;
using boost::log::trivial::info;

namespace vexa {

namespace {

int32_t udp_idle_seconds()
{
    return static_cast<int32_t>(std::strtol(Config::get_instance()->get("UdpMaxNoActivitySeconds").c_str(), nullptr, 10));
}

}  // namespace

UDPConnection::UDPConnection(const endpoint& target_ep, uint32_t salt, const std::vector<char>& key,
                             uint32_t clear_hdr, const std::string& rtag_text,
                             const std::string& connection_id_text, const std::string& session_id_text,
                             const std::string& session_log_id_text, uint32_t spi_value,
                             bool roaming_enabled, uint32_t resume_timeout,
                             state_changed_t state_changed_cb, terminated_t terminated_cb)
    : IdleMonitored(udp_idle_seconds()),
      key_generation(1),
      clear_header(clear_hdr),
      target(target_ep),
      client_peer(boost::asio::ip::address_v4::any(), 0),
      server_peer(boost::asio::ip::address_v4::any(), 0),
      roaming(roaming_enabled),
      in_service(true),
      first_datagram(true),
      learns(false),
      has_replaced(false),
      state(PENDING_INIT),
      window_drops(0),
      state_changed(std::move(state_changed_cb)),
      terminated(std::move(terminated_cb)),
      rtag(rtag_text),
      connection_id(connection_id_text),
      session_id(session_id_text),
      session_log_id(session_log_id_text),
      spi(spi_value),
      window_drops_reported(0)
{
    BOOST_LOG_SEV(lg, info) << VEXA_LOG_SESSION_LOG_ID(session_log_id)
                            << "Constructing UDPConnection instance: UDP tunnel to "
                            << endpoint_text(target) << " for session " << session_id;
    // A bad key size throws here; no destructor runs, so nothing is reported.
    authenticator = AESGCM::create(key, salt);
    set_resume_timeout(resume_timeout);
}

UDPConnection::~UDPConnection()
{
    BOOST_LOG_SEV(lg, info) << VEXA_LOG_SESSION_LOG_ID(session_log_id)
                            << "Destroying UDPConnection instance: UDP tunnel to "
                            << endpoint_text(target) << " for session " << session_id;
    notify_termination("Unknown");
}

void* UDPConnection::operator new(std::size_t size)
{
    void* p = nullptr;
    if (posix_memalign(&p, 64, size) != 0 || p == nullptr)
        throw std::bad_alloc();
    return p;
}

void UDPConnection::operator delete(void* p) noexcept
{
    std::free(p);
}

UDPConnection::Verdict UDPConnection::check(char* data, unsigned long length, Seen* seen)
{
    // Engines replaced since the last check go when this one ends: the last
    // check is over, and no other runs meanwhile.
    std::list<boost::shared_ptr<AESGCM>> done;
    AESGCM* engine;
    uint32_t generation;
    {
        std::lock_guard<std::mutex> lock(guard);
        if (has_replaced) {
            done.splice(done.end(), replaced);
            has_replaced = false;
        }
        engine = authenticator.get();
        generation = key_generation;
        if (seen != nullptr) {
            seen->target = target;
            seen->client_peer = client_peer;
            seen->server_peer = server_peer;
            seen->learns = learns;
        }
    }
    if (length < AESGCM::HEADER_SIZE + AESGCM::TAG_SIZE)
        return Verdict::forged;  // as the engine finds it, without reading it
    // The sequence number follows the SPI; an authentic tag covers both.
    // Tested before the tag: a number seen or too old is dropped whether
    // the tag matches or not, and a flood of replays costs no tag check.
    const uint32_t sequence = gcm::load_be32(reinterpret_cast<const unsigned char*>(data) + 4);
    if (!window.admits(sequence, generation)) {
        SessionStatistics::add(window_drops, 1);
        return Verdict::replayed;
    }
    if (engine->authenticate(reinterpret_cast<const unsigned char*>(data),
                             static_cast<unsigned int>(length)) != 0)
        return Verdict::forged;
    // The check may have parked the tunnel since the relay thread found it;
    // traffic on a parked tunnel would otherwise keep it for ever. Tested
    // again after marking activity: the check tests activity once more after
    // clearing in_service and then keeps the tunnel in service, so a datagram
    // that still finds it in service here has been seen by the check.
    if (!in_service.load())
        return Verdict::out_of_service;
    mark_activity();
    if (!in_service.load())
        return Verdict::out_of_service;
    // Only now, in the same call, so that a datagram either advanced the
    // window and goes on, or changed nothing.
    const bool newest = window.accept(sequence, generation);
    if (first_datagram.load(std::memory_order_relaxed) && first_datagram.exchange(false)) {
        BOOST_LOG_SEV(lg, info) << VEXA_LOG_SESSION_LOG_ID(session_log_id)
                                << "Forwarding the first UDP datagram to "
                                << endpoint_text(get_target_endpoint()) << " for session " << session_id;
    }
    return newest ? Verdict::newest : Verdict::accepted;
}

uint64_t UDPConnection::take_unreported_window_drops()
{
    const uint64_t now = window_drops.load(std::memory_order_relaxed);
    const uint64_t unreported = now - window_drops_reported;
    window_drops_reported = now;
    return unreported;
}

void UDPConnection::reset_encryption(unsigned salt, const std::vector<char>& key)
{
    replace_authenticator(AESGCM::create(key, salt));
}

void UDPConnection::replace_authenticator(const boost::shared_ptr<AESGCM>& engine)
{
    // Made before the lock, so nothing under it allocates.
    std::list<boost::shared_ptr<AESGCM>> old(1, engine);
    std::lock_guard<std::mutex> lock(guard);
    // A check may be using the old engine unlocked: kept until the next.
    authenticator.swap(old.front());
    replaced.splice(replaced.end(), old);
    has_replaced = true;
    // A new key restarts the sequence window.
    if (++key_generation == 0)
        key_generation = 1;
}

template <class Call>
void UDPConnection::run_callback(const char* which, Call&& call) noexcept
{
    // An empty std::function converted to boost::function is a non-empty
    // one that throws bad_function_call.
    try {
        call();
    } catch (const std::exception& e) {
        BOOST_LOG_SEV(lg, error) << VEXA_LOG_SESSION_LOG_ID(session_log_id) << "*** UDPConnection: the "
                                 << which << " callback of session " << session_id
                                 << " failed: " << e.what();
    } catch (...) {
        BOOST_LOG_SEV(lg, error) << VEXA_LOG_SESSION_LOG_ID(session_log_id) << "*** UDPConnection: the "
                                 << which << " callback of session " << session_id
                                 << " failed: unknown exception";
    }
}

void UDPConnection::set_udp_session_state(eSESSION_STATE s)
{
    state.store(s);
    state_changed_t callback;
    {
        std::lock_guard<std::mutex> lock(guard);
        callback = state_changed;
    }
    if (callback)
        run_callback("state", [&] { callback(s); });
}

void UDPConnection::notify_termination(const std::string& reason)
{
    terminated_t callback;
    {
        std::lock_guard<std::mutex> lock(guard);
        callback.swap(terminated);
    }
    if (callback)
        run_callback("termination", [&] { callback(std::string(reason)); });
}

void UDPConnection::learn_peer(const endpoint& ep, bool once)
{
    std::lock_guard<std::mutex> call(learning);
    {
        std::lock_guard<std::mutex> lock(guard);
        if (!learns)
            return;
        if (once)
            learns = false;
    }
    run_callback("peer-learnt", [&] { peer_learnt(ep); });
}

void UDPConnection::clear_callbacks()
{
    // Destroyed outside the lock: peer_learnt may hold the last reference to
    // the other direction.
    state_changed_t s;
    terminated_t t;
    peer_learnt_t p;
    {
        std::lock_guard<std::mutex> call(learning);
        std::lock_guard<std::mutex> lock(guard);
        s.swap(state_changed);
        t.swap(terminated);
        p.swap(peer_learnt);
        learns = false;
    }
}

void UDPConnection::set_target_endpoint(const endpoint& ep)
{
    std::lock_guard<std::mutex> lock(guard);
    target = ep;
}

UDPConnection::endpoint UDPConnection::get_target_endpoint() const
{
    std::lock_guard<std::mutex> lock(guard);
    return target;
}

void UDPConnection::set_client_peer(endpoint ep)
{
    std::lock_guard<std::mutex> lock(guard);
    client_peer = ep;
}

UDPConnection::endpoint UDPConnection::get_client_peer() const
{
    std::lock_guard<std::mutex> lock(guard);
    return client_peer;
}

void UDPConnection::set_server_peer(endpoint ep)
{
    std::lock_guard<std::mutex> lock(guard);
    server_peer = ep;
}

UDPConnection::endpoint UDPConnection::get_server_peer() const
{
    std::lock_guard<std::mutex> lock(guard);
    return server_peer;
}

void UDPConnection::set_peer_learnt(peer_learnt_t callback)
{
    {
        std::lock_guard<std::mutex> call(learning);
        std::lock_guard<std::mutex> lock(guard);
        peer_learnt.swap(callback);
        learns = !peer_learnt.empty();
    }
    // The replaced callback is destroyed here, unlocked.
}

bool UDPConnection::has_peer_learnt() const
{
    std::lock_guard<std::mutex> lock(guard);
    return learns;
}

}  // namespace vexa
