/*
 * Accepts signalling client connections, decides before any TLS object exists whether each one is
 * admitted, and keeps the tables of legs: pending client legs, tagged server legs added by the
 * control thread, established pairs, resumable server legs, and dormant lists that hold retired
 * objects for a fixed time before release. The accept strand alone touches the acceptor and the
 * next socket; every table is read and changed under mutex. A periodic sweep on the auxiliary loop
 * retires inactive legs, moves resumable server legs aside, releases expired dormant objects and
 * logs the counters that the accept path and legs increment. Objects taken out under the mutex go
 * into a Released declared before the lock, so they are destroyed only after the mutex is
 * unlocked. Methods that call shared_from_this need the server owned by a shared_ptr, and start
 * must run before any accept or sweep happens.
 */
#include "SSIGServer.h"
#include "SSIGServerRecords.h"

#include "Config.h"
#include "PeerText.h"
#include "SSIGClientConnection.h"
#include "SSIGConnection.h"
#include "SSIGLegContexts.h"
#include "SSIGServerConnection.h"
#include "SSIGServerSSL.h"
#include "StartFailure.h"
#include "UDPServer.h"
#include "vexa_tags.h"
#include "vexa_xml.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vexa {

using boost::log::trivial::debug;
using boost::log::trivial::error;
using boost::log::trivial::fatal;
using boost::log::trivial::info;
using boost::log::trivial::trace;

namespace {

// Each queued TLS library error as one record; the first with its source
// position and extra data when the library holds some.
void log_openssl_errors(logger_t& lg)
{
    const char* file = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    bool first = true;
    // Drains the library's error queue: the loop ends when it returns code 0, so no stale error is
    // left for a later call.
    while (const unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        // Only the first record carries file, line and extra data, and only when that data is
        // flagged as text.
        if (first && data && *data && (flags & ERR_TXT_STRING))
            BOOST_LOG_SEV(lg, error) << "*** SSIGServer::SSL: " << (file ? file : "") << ":" << line
                                     << ":" << text << ":" << data;
        else
            BOOST_LOG_SEV(lg, error) << "*** SSIGServer::SSL: " << text;
        first = false;
    }
}

uint64_t soft_descriptor_limit()
{
    rlimit lim{};
    // A failed query or an unlimited limit both read as UINT64_MAX, which admit_newcomer takes as
    // no descriptor limit to check.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return lim.rlim_cur;
}

// Descriptors the process holds now: a walk of them, made at start and once
// per sweep.
uint64_t open_descriptors()
{
    std::error_code ec;
    uint64_t n = 0;
    // An error at any step ends the walk, so the count is then only of the entries seen so far.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// Closed with a reset: the peer sees its handshake fail, as on a network
// fault, and the gateway keeps no state of it.
void refuse(boost::asio::ip::tcp::socket& socket)
{
    boost::system::error_code ignored;
    // Linger on with zero timeout makes close send a reset and drop any unsent data; errors are
    // ignored because the socket is being dropped either way.
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

unsigned short parse_listen_port(const std::string& text)
{
    // strtol takes the leading digits only, and text with none parses as 0, which passes the range
    // check; listen reads back the port actually bound.
    const long port = std::strtol(text.c_str(), nullptr, 10);
    if (port < 0 || port > 65535)
        throw std::invalid_argument("SSIG server port out of range: " + text);
    return static_cast<unsigned short>(port);
}

}  // namespace

SSIGServer::SSIGServer(EventLoops& main, boost::asio::io_context& aux,
                       const std::string& bind_ip, const std::string& port,
                       boost::shared_ptr<UDPServer> relay, Timing timing_in,
                       SSIGLegTimings leg_timings_in, uint64_t reserve)
    : main_loops(main),
      aux_loop(aux),
      timing(std::move(timing_in)),
      leg_timings(std::move(leg_timings_in)),
      accept_strand(boost::asio::make_strand(main[0])),
      acceptor(main[0]),
      accept_retry_timer(main[0]),
      sweep_timer(new boost::asio::steady_timer(aux)),
      pending(leg_timings.tls_grace, leg_timings.hello_grace),
      udp(std::move(relay)),
      max_connections(parse_max_connections(Config::get_instance()->get("MaxConnections"))),
      slack(pruning_slack(max_connections)),
      descriptor_reserve(reserve),
      source_bound(per_source_bound(max_connections, soft_descriptor_limit(), reserve))
{
    // Only the expiry is set here; start arms the wait.
    sweep_timer->expires_after(timing.sweep_period);

    // The XML library gets the SHA-256 functions and the static logger; a failed init is only
    // logged and construction goes on.
    const sVEXA_XML_CALLOUTS callouts{SHA256_Init, SHA256_Update, SHA256_Final, &SSIGServer::xml_logger};
    if (vexa_xml_init(&callouts) != 0)
        BOOST_LOG_SEV(lg, info) << "Failed to initialize XML & logging interface utility";

    // Any failure below is logged with the queued TLS library errors and rethrown, so the caller
    // never gets a half-built server.
    try {
        sni = Config::get_instance()->get("SSLCertKsgSni");
        ssl.reset(new SSIGServerSSL(main[0], aux, sni));
        leg_contexts.reset(new SSIGLegContexts(*ssl, &SSIGClientConnection::ssl_ksg_client_facing_sni_cback,
                                               &SSIGServerConnection::ssl_ksg_server_facing_cert_cback));
        listen(bind_ip, port);
        // Set here so next_loop and next_socket are never null; arm_accept replaces both before
        // each accept.
        next_loop = &main[0];
        next_socket = std::make_shared<tcp::socket>(main[0]);
        BOOST_LOG_SEV(lg, info) << "SSIG server is up: " << endpoint_text(acceptor.local_endpoint());
    } catch (const std::exception& e) {
        BOOST_LOG_SEV(lg, error) << "*** SSIGServer::Failed to create the SSIG server: " << e.what();
        log_openssl_errors(lg);
        throw;
    }
}

SSIGServer::~SSIGServer() = default;

void SSIGServer::listen(const std::string& bind_ip, const std::string& port)
{
    BOOST_LOG_SEV(lg, info)
        << "*** SSIGServer:: Setting up listening socket for incoming client connections.";
    try {
        const tcp::endpoint endpoint(boost::asio::ip::make_address(bind_ip), parse_listen_port(port));
        acceptor.open(endpoint.protocol());
        // Lets a restarted server bind the port while connections of the previous one still
        // linger.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(128);
    } catch (const std::exception& e) {
        // The error's own text ("bind: ...") names neither address nor port.
        const std::string named = "signalling listener " + bind_ip + ":" + port + ": " + e.what();
        BOOST_LOG_SEV(lg, error) << named;
        // StartFailure carries both the library's own text and the one naming address and port.
        throw StartFailure(e.what(), named);
    }
    listen_port = acceptor.local_endpoint().port();
}

uint64_t SSIGServer::parse_max_connections(const std::string& text)
{
    // No validation: 0, including text that is not a number, means no maximum, and admit_newcomer
    // and add_connection then skip the count check.
    return static_cast<uint64_t>(std::strtol(text.c_str(), nullptr, 10));
}

uint64_t SSIGServer::pruning_slack(uint64_t max)
{
    // A tenth of the maximum, truncated: 1000 gives 100, 9 gives 0.
    return static_cast<uint64_t>(static_cast<double>(max) * 0.1);
}

// With max 1000 the places are 1000 + 100 + 1 = 1101, split by SOURCE_SHARE and clamped between
// SOURCE_FLOOR and SOURCE_CAP. With no maximum the places are the soft descriptor limit less the
// reserve; an unlimited soft limit gives the cap.
uint64_t SSIGServer::per_source_bound(uint64_t max, uint64_t soft, uint64_t reserve)
{
    uint64_t places;
    if (max != 0)
        places = max > UINT64_MAX / 2 ? UINT64_MAX : max + pruning_slack(max) + 1;
    else
        places = soft > reserve ? soft - reserve : 0;
    return std::min(SOURCE_CAP, std::max(SOURCE_FLOOR, places / SOURCE_SHARE));
}

void SSIGServer::xml_logger(int level, const char* text)
{
    // The library quotes what it parsed: a peer's text.
    static logger_t xml_lg;
    const char* t = text ? text : "";
    // Levels 0 to 2 map to fatal, error and info; any other level logs as debug, and a null text
    // logs as empty.
    switch (level) {
    case 0: BOOST_LOG_SEV(xml_lg, fatal) << peer_text(t); break;
    case 1: BOOST_LOG_SEV(xml_lg, error) << peer_text(t); break;
    case 2: BOOST_LOG_SEV(xml_lg, info) << peer_text(t); break;
    default: BOOST_LOG_SEV(xml_lg, debug) << peer_text(t); break;
    }
}

// ---- start, stop, shutdown ----

void SSIGServer::start()
{
    auto self = shared_from_this();
    // Posted so the acceptor is only ever touched on the accept strand.
    boost::asio::post(accept_strand, [self] { self->arm_accept(); });
    // Walked before the mutex is taken; it is the baseline for descriptors_besides_legs until the
    // first sweep replaces it.
    const uint64_t open = open_descriptors();
    {
        std::lock_guard<std::mutex> lock(mutex);
        descriptors_besides_legs = open;
        // The timer is null after stop, so a start after stop arms no sweep.
        if (sweep_timer)
            arm_sweep();
    }
    BOOST_LOG_SEV(lg, info) << "SSIG server started";
}

void SSIGServer::stop()
{
    auto self = shared_from_this();
    boost::asio::post(accept_strand, [self] { self->close_acceptor(); });
    // Declared before the lock so the released objects, the timer and the relay are destroyed
    // after the mutex is unlocked.
    Released released;
    std::unique_ptr<boost::asio::steady_timer> timer;
    boost::shared_ptr<UDPServer> relay;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Makes admit_accepted and add_connection refuse from now on, and the sweep return at
        // once.
        stopped = true;
        if (sweep_timer) {
            sweep_timer->cancel();
            // Moved out after cancel: a handler still queued finds sweep_timer null and does not
            // re-arm.
            timer = std::move(sweep_timer);
        }
        stop_sessions(released);
        forget_resumable(released);
        for (auto& d : dormant_pairs)
            released.pairs.push_back(std::move(d.object));
        for (auto& d : dormant_clients)
            released.clients.push_back(std::move(d.object));
        for (auto& d : dormant_servers)
            released.servers.push_back(std::move(d.object));
        dormant_pairs.clear();
        dormant_clients.clear();
        dormant_servers.clear();
        relay = std::move(udp);
        legs_by_rtag.clear();
    }
}

// Unlike stop, this leaves stopped unset and keeps the dormant lists, the sweep timer and the
// relay, and it tears down the XML library.
void SSIGServer::shutdown()
{
    BOOST_LOG_SEV(lg, trace) << "Shutting down SSIG server";
    // The acceptor belongs to the accept strand; closing it there also ends
    // the accept for good (no re-arm on a closed acceptor).
    auto self = shared_from_this();
    boost::asio::post(accept_strand, [self] { self->close_acceptor(); });
    Released released;
    std::lock_guard<std::mutex> lock(mutex);
    stop_sessions(released);
    BOOST_LOG_SEV(lg, trace) << "Shutting down SSIG server -- clearing " << resumable.size()
                             << " resumable connections.";
    forget_resumable(released);
    vexa_xml_teardown();
}

void SSIGServer::stop_sessions(Released& released)
{
    for (auto& kv : established) {
        kv.second->stop();
        released.pairs.push_back(std::move(kv.second));
    }
    established.clear();
    // all() copies the legs first, because clear below drops the map they came from.
    for (const auto& leg : pending.all()) {
        leg->stop();
        released.clients.push_back(leg);
    }
    pending.clear();
    for (auto& kv : tagged) {
        kv.second->stop();
        released.servers.push_back(std::move(kv.second));
    }
    tagged.clear();
}

void SSIGServer::forget_resumable(Released& released)
{
    // Resumable legs were stopped when they were filed there.
    for (auto& kv : resumable)
        released.servers.push_back(std::move(kv.second));
    resumable.clear();
    // The broker callbacks go out with the legs, so none of them is destroyed under the mutex.
    for (auto& kv : callbacks)
        released.callbacks.push_back(std::move(kv.second.callback));
    callbacks.clear();
}

SSIGServer::Counts SSIGServer::counts()
{
    std::lock_guard<std::mutex> lock(mutex);
    Counts c;
    c.tagged = tagged.size();
    c.resumable = resumable.size();
    c.established = established.size();
    c.pending = pending.size();
    c.unverified = pending.unverified();
    // silent() walks every unverified leg while the mutex is held.
    c.silent = pending.silent();
    c.callbacks = callbacks.size();
    c.dormant_pairs = dormant_pairs.size();
    c.dormant_clients = dormant_clients.size();
    c.dormant_servers = dormant_servers.size();
    return c;
}

// ---- accept (accept strand) ----

void SSIGServer::arm_accept()
{
    // The connection is accepted onto the loop whose turn it is: that loop
    // runs its TLS handshake, and the accept loop only admits.
    next_loop = &main_loops.next();
    // The socket is bound to the chosen loop's context, so the leg made from it does its I/O
    // there.
    next_socket = std::make_shared<tcp::socket>(*next_loop);
    auto self = shared_from_this();
    acceptor.async_accept(*next_socket,
                          boost::asio::bind_executor(accept_strand, [self](const boost::system::error_code& ec) {
                              self->handle_accept(ec);
                          }));
}

void SSIGServer::handle_accept(const boost::system::error_code& ec)
{
    // Closed by shutdown or stop: no accept any more.
    if (ec == boost::asio::error::operation_aborted || !acceptor.is_open())
        return;
    if (ec) {
        ++accept_errors;
        // Out of descriptors: a leg that gives way frees one for the
        // connection waiting in the backlog. The kernel takes the descriptor
        // before it looks for a connection, so an accept fails so with none
        // waiting too: then nobody's place is needed. Otherwise a re-arm at
        // once would spin on the same error.
        const bool no_descriptors = ec == boost::asio::error::no_descriptors ||
                                    ec == boost::system::errc::too_many_files_open_in_system;
        // A zero timeout only asks whether a connection is waiting in the backlog, without
        // blocking.
        pollfd waiting{acceptor.native_handle(), POLLIN, 0};
        // When a leg is pruned, free_a_descriptor schedules the next accept itself, so this
        // returns without the retry timer.
        if (no_descriptors && ::poll(&waiting, 1, 0) == 1 && free_a_descriptor())
            return;
        auto self = shared_from_this();
        accept_retry_timer.expires_after(timing.accept_retry);
        accept_retry_timer.async_wait(boost::asio::bind_executor(
            accept_strand, [self](const boost::system::error_code& e) { self->handle_accept_retry(e); }));
        return;
    }
    // Re-armed at once after each accept, whatever the verdict.
    admit_accepted();
    arm_accept();
}

void SSIGServer::admit_accepted()
{
    // Decided before the leg is made: a refused newcomer costs no TLS object.
    boost::system::error_code gone;
    // Fails when the peer has already gone; the socket is then refused and counted as failed
    // before TLS.
    const tcp::endpoint peer = next_socket->remote_endpoint(gone);
    if (gone) {
        ++failed_before_tls;
        refuse(*next_socket);
        return;
    }
    Released released;
    Admission verdict;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) {
            refuse(*next_socket);
            return;
        }
        // The new socket's descriptor number gives descriptors_in_use a lower bound.
        verdict = admit_newcomer(SSIGPendingClients::source_of(peer), next_socket->native_handle(), released);
    }
    // Refused outside the mutex: the close does not hold up other threads.
    if (verdict != Admission::ADMITTED) {
        // These counters are read and zeroed by the sweep's log_admission_counts.
        ++(verdict == Admission::REFUSED_PER_SOURCE ? refused_per_source : refused_at_limit);
        refuse(*next_socket);
        return;
    }
    try {
        auto leg = std::make_shared<SSIGClientConnection>(shared_from_this(), next_socket, *next_loop,
                                                          leg_timings);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // stop may have run between the two locks: the new leg is then stopped and released
            // instead of filed.
            if (stopped) {
                leg->stop();
                released.clients.push_back(leg);
                return;
            }
            // Filed before it starts, so a handshake that fails at once finds it.
            pending.insert(leg);
        }
        // Started outside the mutex.
        leg->start();
    } catch (const std::exception&) {
        // The peer went before the leg could be made: counted, as a failed handshake is.
        ++failed_before_tls;
    }
}

bool SSIGServer::free_a_descriptor()
{
    Released released;
    std::lock_guard<std::mutex> lock(mutex);
    // One leg that gives way now, in the order SSIGPendingClients ranks them; none means the
    // caller falls back to the retry timer.
    const std::vector<client_ptr> legs = pending.yielding(1, SSIGPendingClients::clock::now());
    if (legs.empty())
        return false;
    prune(legs.front(), released);
    // Accepts again once the leg's socket is closed: before, the accept
    // would only meet the same error.
    auto self = shared_from_this();
    // Until this callback runs the accept is not armed at all, since handle_accept returned
    // without the timer.
    legs.front()->post_after_stop(
        [self] { boost::asio::post(self->accept_strand, [self] { self->arm_accept(); }); });
    return true;
}

void SSIGServer::handle_accept_retry(const boost::system::error_code& ec)
{
    // A cancelled timer or closed acceptor ends the accept for good.
    if (ec || !acceptor.is_open())
        return;
    arm_accept();
}

void SSIGServer::close_acceptor()
{
    boost::system::error_code ec;
    // Cancelled first, so a retry already waiting completes with an error and does not re-arm.
    accept_retry_timer.cancel(ec);
    if (!acceptor.is_open())
        return;
    acceptor.close(ec);
    if (ec)
        BOOST_LOG_SEV(lg, error) << "*** SSIGServer::Failed to close the listening socket: " << ec.message();
}

uint64_t SSIGServer::descriptors_in_use(int fd) const
{
    // Two lower bounds, each cheap. The kernel gives the lowest free
    // number, so every number below the newcomer's is in use. And the legs'
    // sockets are counted by the tables now, the rest as the last sweep
    // found it. What either misses since that sweep (control connections,
    // a resolver's socket, the log's rotation) is what the reserve is for.
    const uint64_t below = fd >= 0 ? static_cast<uint64_t>(fd) + 1 : 0;
    // With the newcomer on descriptor 40 the first bound is 41; with 30 descriptors besides legs
    // and 12 leg sockets the second is 43, its +1 for the newcomer's socket, so 43 is used.
    return std::max(below, descriptors_besides_legs + leg_descriptors() + 1);
}

uint64_t SSIGServer::leg_descriptors() const
{
    // A socket per pending leg and tagged server leg, two per pair.
    return pending.size() + tagged.size() + 2 * established.size();
}

SSIGServer::Admission SSIGServer::admit_newcomer(const SSIGPendingClients::Source& source, int fd,
                                                 Released& released)
{
    const SSIGPendingClients::clock::time_point now = SSIGPendingClients::clock::now();
    // One source crowds out only itself: at its bound it makes room among
    // its own legs, or its newcomer goes.
    if (pending.unverified_from(source) >= source_bound) {
        const client_ptr own = pending.yielding_from(source, now);
        if (!own)
            return Admission::REFUSED_PER_SOURCE;
        prune(own, released);
    }
    // need: legs that must go for the newcomer to stay; target: how many
    // may go now. Pruning brings the places back to the maximum, not just
    // below the slack, so a flood walks the pending legs once per slack's
    // worth of newcomers instead of at every accept; it only takes legs
    // that give way, which the next newcomers would take anyway.
    uint64_t need = 0, target = 0;
    if (max_connections != 0) {
        // Counts only pending legs without a verified HELLO. With max 1000 and slack 100, a total
        // of 1101 exceeds by 101 > 100, giving need 1 and target 101; a total of 1100 admits
        // without pruning.
        const uint64_t total = resumable.size() + tagged.size() + established.size() + pending.unverified();
        if (total > max_connections && total - max_connections > slack) {
            need = total - max_connections - slack;
            target = total - max_connections;
        }
    }
    // Descriptors: whatever the maximum, the reserve stays free.
    const uint64_t soft = soft_descriptor_limit();
    const uint64_t in_use = descriptors_in_use(fd);
    // With a soft limit of 1024 and a reserve of 64, 960 in use already reaches the limit and over
    // is 1: equality counts, so the reserve stays strictly free.
    if (soft != UINT64_MAX && in_use + descriptor_reserve >= soft) {
        const uint64_t over = in_use + descriptor_reserve - soft + 1;
        need = std::max(need, over);
        target = std::max(target, over);
    }
    if (need == 0)
        return Admission::ADMITTED;
    const std::size_t freed = terminate_excess_pending_connections(static_cast<std::size_t>(target), now, released);
    // Legs pruned here stay pruned even when the newcomer is refused.
    return freed >= need ? Admission::ADMITTED : Admission::REFUSED_AT_LIMIT;
}

std::size_t SSIGServer::terminate_excess_pending_connections(std::size_t target,
                                                             SSIGPendingClients::clock::time_point now,
                                                             Released& released)
{
    // Returns at most target legs, fewer when fewer give way.
    const std::vector<client_ptr> legs = pending.yielding(target, now);
    for (const client_ptr& leg : legs)
        prune(leg, released);
    return legs.size();
}

void SSIGServer::prune(const client_ptr& leg, Released& released)
{
    // Counted in the sweep's summary: a stranger can make any number of
    // these. A leg stopped already was counted by whoever stopped it.
    if (leg->stop())
        ++pruned;
    erase_callback_of(leg->get_session_id(), leg, released);
    pending.erase(leg);
    retire_client(leg, released);
}

void SSIGServer::retire_client(const client_ptr& leg, Released& released)
{
    // A leg that completed TLS waits dormant for dormant_hold before release; any other is
    // released when the caller's Released goes.
    if (leg->has_completed_tls())
        add_dormant_connection(leg);
    else
        released.clients.push_back(leg);
}

// ---- dormant lists ----

void SSIGServer::add_dormant_connection(const pair_ptr& pair)
{
    // Each entry's release time is the current clock plus the same hold, so appending keeps each
    // list ordered by release time as long as that clock does not go back.
    dormant_pairs.push_back({timing.clock() + timing.dormant_hold, pair});
}

void SSIGServer::add_dormant_connection(const client_ptr& leg)
{
    dormant_clients.push_back({timing.clock() + timing.dormant_hold, leg});
}

void SSIGServer::add_dormant_connection(const server_ptr& leg)
{
    dormant_servers.push_back({timing.clock() + timing.dormant_hold, leg});
}

void SSIGServer::release_dormant_connections(Released& released)
{
    const boost::posix_time::ptime now = timing.clock();
    // Stops at the first entry not yet due, relying on that order.
    while (!dormant_pairs.empty() && now >= dormant_pairs.front().release_at) {
        released.pairs.push_back(std::move(dormant_pairs.front().object));
        dormant_pairs.pop_front();
    }
    while (!dormant_clients.empty() && now >= dormant_clients.front().release_at) {
        released.clients.push_back(std::move(dormant_clients.front().object));
        dormant_clients.pop_front();
    }
    while (!dormant_servers.empty() && now >= dormant_servers.front().release_at) {
        released.servers.push_back(std::move(dormant_servers.front().object));
        dormant_servers.pop_front();
    }
}

// ---- the sweep (auxiliary loop) ----

void SSIGServer::arm_sweep()
{
    auto self = shared_from_this();
    // The handler holds the server alive until the wait completes or is cancelled.
    sweep_timer->async_wait([self](const boost::system::error_code& ec) { self->handle_periodic_ssig(ec); });
}

void SSIGServer::handle_periodic_ssig(const boost::system::error_code& ec)
{
    // Cancellation by stop ends the sweep without re-arming.
    if (ec)
        return;
    static const char* const where = "handle_periodic_ssig";
    // Walked before the mutex is taken: what is not a leg's socket, for
    // admission's count of descriptors in use.
    const uint64_t open = open_descriptors();
    Released released;
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped || !sweep_timer)
        return;
    const uint64_t legs = leg_descriptors();
    // With 120 open and 90 leg sockets, 30 are counted besides legs; the clamp keeps it at 0 if
    // the tables changed meanwhile.
    descriptors_besides_legs = open > legs ? open - legs : 0;
    release_dormant_connections(released);

    for (auto it = resumable.begin(); it != resumable.end();) {
        const server_ptr leg = it->second;
        // A resumable leg stays while the relay still tracks its session; otherwise it is told
        // ResumeTimeout, stopped and held dormant.
        if (udp && udp->session_tracked(it->first)) {
            ++it;
            continue;
        }
        BOOST_LOG_SEV(lg, info) << SESSION_ATTRS(it->first, leg->get_session_log_id()) << where
                                << ": Removing SSIG connection from the resumable map because the "
                                   "corresponding UDP tunnel was ended - "
                                << it->first;
        leg->notify_termination("ResumeTimeout");
        leg->stop();
        add_dormant_connection(leg);
        it = resumable.erase(it);
    }

    for (auto it = established.begin(); it != established.end();) {
        const pair_ptr pair = it->second;
        if (pair->is_active()) {
            ++it;
            continue;
        }
        const std::string id = it->first;
        BOOST_LOG_SEV(lg, trace) << SESSION_ATTRS(id, pair->get_session_log_id()) << where
                                 << ": Erasing or moving established SSIG connection: session-id=" << id;
        erase_callback(id, released);
        pair->stop();
        const server_ptr& server = pair->get_server_connection();
        if (server && server->is_resumable()) {
            BOOST_LOG_SEV(lg, info) << SESSION_ATTRS(id, pair->get_session_log_id()) << where
                                    << ": Moving inactive SSIG server connection to resumable map - " << id;
            // An older leg already in that slot is released before being replaced.
            server_ptr& slot = resumable[id];
            if (slot)
                released.servers.push_back(std::move(slot));
            slot = pair->extract_server_connection();
        } else {
            BOOST_LOG_SEV(lg, trace) << SESSION_ATTRS(id, pair->get_session_log_id()) << where
                                     << ": Deleting inactive SSIG server connection from established map "
                                        "(cannot be resumed) - "
                                     << id;
        }
        add_dormant_connection(pair);
        it = established.erase(it);
    }

    // Iterates a copy, since erase below changes the pending set.
    for (const client_ptr& leg : pending.all()) {
        if (leg->is_active())
            continue;
        const std::string id = leg->get_session_id();
        BOOST_LOG_SEV(lg, trace) << SESSION_ATTRS(id, leg->get_session_log_id()) << where
                                 << ": Erasing pending client SSIG connection: session-id=" << id;
        erase_callback_of(id, leg, released);
        leg->stop();
        retire_client(leg, released);
        pending.erase(leg);
    }

    for (auto it = tagged.begin(); it != tagged.end();) {
        const server_ptr leg = it->second;
        if (leg->is_active()) {
            ++it;
            continue;
        }
        const std::string id = it->first;
        BOOST_LOG_SEV(lg, trace) << SESSION_ATTRS(id, leg->get_session_log_id()) << where
                                 << ": Erasing or moving tagged SSIG server connection: session-id=" << id;
        erase_callback(id, released);
        leg->stop();
        if (leg->is_resumable()) {
            BOOST_LOG_SEV(lg, info) << SESSION_ATTRS(id, leg->get_session_log_id()) << where
                                    << ": Moving tagged SSIG server connection to resumable map - " << id;
            server_ptr& slot = resumable[id];
            if (slot)
                released.servers.push_back(std::move(slot));
            slot = leg;
        } else {
            BOOST_LOG_SEV(lg, info) << SESSION_ATTRS(id, leg->get_session_log_id()) << where
                                    << ": Deleting inactive tagged SSIG server connection from tagged "
                                       "connections (cannot be resumed) - "
                                    << id;
            leg->notify_termination("ConnectionTimeout");
        }
        add_dormant_connection(leg);
        it = tagged.erase(it);
    }

    // Drops entries whose leg no longer exists anywhere.
    for (auto it = legs_by_rtag.begin(); it != legs_by_rtag.end();)
        it = it->second.expired() ? legs_by_rtag.erase(it) : std::next(it);
    log_deadline_closes();
    log_admission_counts();

    // A fixed grid: the previous expiry plus the period, however long this took.
    sweep_timer->expires_at(sweep_timer->expiry() + timing.sweep_period);
    arm_sweep();
}

void SSIGServer::count_client_deadline_close(ClientDeadline why)
{
    // Read and zeroed by log_deadline_closes at each sweep.
    switch (why) {
    case ClientDeadline::WITHOUT_TLS: ++closed_without_tls; break;
    case ClientDeadline::WITHOUT_FIRST_FRAME: ++closed_without_frame; break;
    case ClientDeadline::AFTER_FAIL: ++closed_after_fail; break;
    }
}

void SSIGServer::count_client_failed_before_tls()
{
    ++failed_before_tls;
}

void SSIGServer::log_admission_counts()
{
    // Per connection these would be a stranger's to write at will.
    const uint64_t p = pruned.exchange(0);
    const uint64_t r = refused_at_limit.exchange(0);
    const uint64_t a = refused_per_source.exchange(0);
    const uint64_t f = failed_before_tls.exchange(0);
    const uint64_t e = accept_errors.exchange(0);
    const uint64_t n = p + r + a + f + e;
    if (n == 0)
        return;
    BOOST_LOG_SEV(lg, info) << n << " client connections refused or pruned: " << p << " pruned, " << r
                            << " refused at the limit, " << a << " refused per address, " << f
                            << " failed before TLS, " << e << " accept errors";
}

void SSIGServer::log_deadline_closes()
{
    // One record per sweep however many strangers came and went.
    const uint64_t tls = closed_without_tls.exchange(0);
    const uint64_t frame = closed_without_frame.exchange(0);
    const uint64_t fail = closed_after_fail.exchange(0);
    if (tls + frame + fail == 0)
        return;
    BOOST_LOG_SEV(lg, info) << (tls + frame + fail) << " client connections closed: " << tls << " without TLS, "
                            << frame << " without a first frame, " << fail << " after a FAIL";
}

// ---- adding connections (control thread) ----

std::string SSIGServer::add_connection(const std::string& ip_address, const std::string& tcp_port,
                                       const std::string& sg_sni, const std::string& server_sni,
                                       const std::string& ctag, const std::string& connection_id,
                                       const std::string& session_log_id, StateCallback state_callback,
                                       ClosedCallback closed_callback)
{
    // Never throws: the broker gets a refusal instead.
    try {
        // Zeroed so the leg gets defined values even when parsing fails.
        unsigned char session_id[16] = {};
        unsigned char thumbprint[32] = {};
        unsigned short flags = 0;
        bool use_sg_sni = false;
        std::string rtag;
        // Returns 0 on success; flag value 2 selects sg_sni over server_sni for this leg.
        if (vexa_util_parse_tovik_session_tag(ctag.c_str(), session_id, thumbprint, &flags) == 0) {
            use_sg_sni = (flags & 2) != 0;
            char out[129] = {};
            // The rtag derives from the tag, the parsed session id and the server certificate's
            // DER; a failed parse or generation falls back to the tag itself.
            if (vexa_generate_rtag(ctag.c_str(), session_id, ssl->get_der(), ssl->get_der_length(), out))
                rtag = out;
        } else {
            // The parse writes the id and the thumbprint before its checks can fail.
            std::memset(session_id, 0, sizeof session_id);
            std::memset(thumbprint, 0, sizeof thumbprint);
            flags = 0;
        }
        if (rtag.empty())
            rtag = ctag;

        // The tables are keyed by the id Tag reads from the tag, not by the parsed session_id.
        const std::string key = Tag(ctag).get_session_id();
        {
            Released released;
            std::lock_guard<std::mutex> lock(mutex);
            // Refuses only when the three tables already hold more than the maximum: with max 100
            // and 100 filed, one more is still added. Pending client legs are not counted here.
            if (max_connections != 0 &&
                max_connections < tagged.size() + resumable.size() + established.size()) {
                BOOST_LOG_SEV(lg, error) << SESSION_ATTRS(key, session_log_id)
                                         << "Failed to add connection due to too many connections.";
                return std::string();
            }
            // The relay's tracked sessions count too, so a session still carried by a tunnel is
            // refused.
            const char* duplicate = nullptr;
            if (tagged.count(key) != 0)
                duplicate = "Failed to add connection due to duplicate (pending) session ID: ";
            else if (resumable.count(key) != 0)
                duplicate = "Failed to add connection due to duplicate (resumable) session ID: ";
            else if (established.count(key) != 0 || (udp && udp->session_tracked(key)))
                duplicate = "Failed to add connection due to duplicate (established) session ID: ";
            if (duplicate) {
                BOOST_LOG_SEV(lg, error) << SESSION_ATTRS(key, session_log_id) << duplicate << key;
                return std::string();
            }
            // Checked under the same lock as the filing, so stop cannot slip in before it.
            if (stopped)
                return std::string();
            const server_ptr leg = std::make_shared<SSIGServerConnection>(
                shared_from_this(), main_loops.next(), ip_address, tcp_port, use_sg_sni ? sg_sni : server_sni,
                connection_id, session_log_id, never_empty(std::move(state_callback)),
                never_empty(std::move(closed_callback)), ctag, rtag, thumbprint, leg_timings);
            tagged[key] = leg;
            // Kept by weak reference, several per rtag possible; remove_ssig_connection reaches
            // every leg still alive under it.
            legs_by_rtag.emplace(rtag, leg);
            // Started while filed: start() clears the stopped flag, so a sweep
            // or removal between filing and starting would revive a dropped leg.
            // start() only takes the leg's own mutex and posts.
            leg->start();
        }
        // The caller uses this rtag to remove or tear down the connection; an empty string means
        // refused.
        return rtag;
    } catch (const std::exception& e) {
        BOOST_LOG_SEV(lg, error) << VEXA_LOG_SESSION_LOG_ID(session_log_id)
                                 << "*** SSIGServer::Failed to add connection: " << e.what();
    } catch (...) {
        BOOST_LOG_SEV(lg, error) << VEXA_LOG_SESSION_LOG_ID(session_log_id)
                                 << "*** SSIGServer::Failed to add connection";
    }
    return std::string();
}

// ---- statistics and external address ----

std::map<std::string, std::string> SSIGServer::get_statistics()
{
    std::lock_guard<std::mutex> lock(mutex);
    BOOST_LOG_SEV(lg, debug) << "get_statistics was called while there are " << established.size()
                             << " SSL connections working.";
    std::map<std::string, std::string> stats;
    if (udp)
        stats = udp->get_statistics();
    // operator[] inserts empty entries for these tags when the relay is gone or lacks them, so the
    // returned map always holds both keys.
    BOOST_LOG_SEV(lg, info) << "get_statistics returning " << stats[UDPServer::stats_sessions_tag]
                            << " UDP connections currently working; "
                            << stats[UDPServer::stats_sessions_hwm_tag]
                            << " UDP connections as high-water-mark.";
    return stats;
}

void SSIGServer::populate_json_session_statistics(std::string& out)
{
    std::lock_guard<std::mutex> lock(mutex);
    BOOST_LOG_SEV(lg, debug) << "populate_json_session_statistics was called while there are "
                             << established.size() << " SSL connections working.";
    if (udp)
        udp->populate_json_session_statistics(out);
}

void SSIGServer::set_external_ip(const std::string& ip)
{
    // Only written to the configuration; nothing here reads it back.
    Config::get_instance()->set("ConnectionServerExternalRoutableIP", ip);
}

void SSIGServer::set_external_port(const std::string& port)
{
    Config::get_instance()->set("ConnectionServerExternalRoutablePort", port);
}

// ---- removal by the broker (control thread) ----

void SSIGServer::remove_ssig_connection(const std::string& rtag)
{
    BOOST_LOG_SEV(lg, debug) << "===> SSIGServer::remove_ssig_connection";
    Released released;
    std::lock_guard<std::mutex> lock(mutex);
    // The broker asked for it: nothing about this connection reaches it any
    // more, from whichever table, dormant list or tunnel still holds a leg.
    const auto range = legs_by_rtag.equal_range(rtag);
    // Reaches legs in dormant lists or still held elsewhere too; each loses its broker callbacks
    // and goes into released, so a last reference drops after unlock.
    for (auto it = range.first; it != range.second;) {
        if (server_ptr leg = it->second.lock()) {
            leg->clear_broker_callbacks();
            released.servers.push_back(std::move(leg));
        }
        it = legs_by_rtag.erase(it);
    }
    // A linear search by rtag; only the first match in each table is removed.
    const auto t = std::find_if(tagged.begin(), tagged.end(), [&rtag](const auto& kv) {
        return kv.second->get_rtag().text() == rtag;
    });
    if (t != tagged.end()) {
        const std::string id = t->first;
        const server_ptr leg = t->second;
        BOOST_LOG_SEV(lg, debug) << SESSION_ATTRS(id, leg->get_session_log_id())
                                 << "===> removing a tagged SSIG connection (session_id=" << id << ")";
        // The broker asked for it: no notification follows.
        leg->clear_broker_callbacks();
        leg->stop();
        add_dormant_connection(leg);
        tagged.erase(t);
        erase_callback(id, released);
    }
    const auto e = std::find_if(established.begin(), established.end(), [&rtag](const auto& kv) {
        const server_ptr& server = kv.second->get_server_connection();
        return server && server->get_rtag().text() == rtag;
    });
    if (e != established.end()) {
        const std::string id = e->first;
        const pair_ptr pair = e->second;
        BOOST_LOG_SEV(lg, debug) << SESSION_ATTRS(id, pair->get_session_log_id())
                                 << "===> removing an established SSIG connection (session_id=" << id << ")";
        pair->get_server_connection()->clear_broker_callbacks();
        pair->stop();
        add_dormant_connection(pair);
        established.erase(e);
        erase_callback(id, released);
    }
    const auto r = std::find_if(resumable.begin(), resumable.end(), [&rtag](const auto& kv) {
        return kv.second->get_rtag().text() == rtag;
    });
    if (r != resumable.end()) {
        const std::string id = r->first;
        const server_ptr leg = r->second;
        BOOST_LOG_SEV(lg, debug) << SESSION_ATTRS(id, leg->get_session_log_id())
                                 << "===> removing a resumable SSIG connection (session_id=" << id << ")";
        leg->clear_broker_callbacks();
        // Not stopped again: resumable legs are stopped when filed there.
        add_dormant_connection(leg);
        resumable.erase(r);
    }
}

void SSIGServer::teardown_connection(const std::string& rtag)
{
    BOOST_LOG_SEV(lg, debug) << "===> SSIGServer::teardown_connection";
    remove_ssig_connection(rtag);
    // Copied under the mutex because stop moves udp out; the copy keeps the relay alive for the
    // call, made outside the lock.
    boost::shared_ptr<UDPServer> relay;
    {
        std::lock_guard<std::mutex> lock(mutex);
        relay = udp;
    }
    if (relay)
        relay->remove_udp_connection(rtag);
}

}  // namespace vexa
