/*
 * Relays UDP datagrams between an external and an internal IPv4 socket through per-session
 * tunnels, with one registry per direction. Client-to-server tunnels live in the client maps and
 * server-to-client tunnels in the server maps. Each direction has an SPI map for plain headers,
 * one for clear headers and a session map used to resume a session under a new SPI, all guarded by
 * that direction's mutex. The constructor binds both sockets; start() needs the object held by a
 * boost::shared_ptr and launches a read and a write thread per pool plus a periodic check on the
 * event loop that moves tunnels between ACTIVE, INTERRUPTED and PENDING_RESUME or drops them.
 * stop() must run before the last outside reference goes, because each thread holds one.
 */
#include "UDPServer.h"

#include "Config.h"
#include "DeferredLog.h"
#include "StartFailure.h"

#include <boost/asio/placeholders.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <set>
#include <stdexcept>

using boost::log::trivial::debug;
using boost::log::trivial::error;
using boost::log::trivial::info;
using boost::log::trivial::trace;
using boost::log::trivial::warning;

namespace vexa {

// Keys of the map returned by get_statistics: the current tunnel count and its high-water mark.
const std::string UDPServer::stats_sessions_tag = "sessions";
const std::string UDPServer::stats_sessions_hwm_tag = "sessions_hwm";

// The texts that tell the two directions apart in set-up records.
struct UDPServer::Words {
    // Each message is assembled from these pieces. function names the set-up in the resume trace
    // and the non-IPv4 warning. duplicate is followed by "SPI [" or "session for SPI [", the SPI
    // and the target. resumed is followed by the session id. setup is followed by the SPI, then
    // peer and the endpoint. failed is followed by the exception text.
    const char* function;
    const char* duplicate;
    const char* resumed;
    const char* setup;
    const char* peer;
    const char* failed;
};

// Used by setup_client_to_server_tunnel, which files into the client maps under client_mutex.
const UDPServer::Words UDPServer::client_to_server_words = {
    "setup_client_to_server_tunnel",
    "Failed to setup a Kavri client to server UDP tunnel due to duplicate ",
    ": Using an existing client-to-server UDP tunnel for the resumed connection - session = ",
    "Setup a client to server UDP tunnel - spi=",
    " server=",
    "*** UDPServer::Failed to create a client to server UDP tunnel: ",
};

// Used by setup_server_to_client_tunnel, which files into the server maps under server_mutex.
const UDPServer::Words UDPServer::server_to_client_words = {
    "setup_server_to_client_tunnel",
    "Failed to setup a Kavri server to client UDP tunnel due to duplicate ",
    ": Using an existing server-to-client UDP tunnel for the resumed connection - session=",
    "Setup a server to client UDP tunnel - spi=",
    " client=",
    "*** UDPServer::Failed to create a server to client UDP tunnel: ",
};

namespace {

// The SPI as messages print it: the wire bytes read big-endian, in hex.
struct SpiText {
    uint32_t wire;
};

std::ostream& operator<<(std::ostream& os, SpiText s)
{
    // ntohl turns the network-order bytes into a host number, so wire bytes 00 00 01 0a print as
    // "10a". std::dec restores decimal so later numbers in the same record are not printed in hex.
    return os << std::hex << ntohl(s.wire) << std::dec;
}

// Boost.Log records use formatting_ostream, so this forwards to the std::ostream overload to give
// log lines the same hex form.
boost::log::formatting_ostream& operator<<(boost::log::formatting_ostream& os, SpiText s)
{
    os.stream() << s;
    return os;
}

long config_number(const char* key)
{
    // strtol stops at the first non-digit and yields 0 when no digits lead, so a missing or
    // malformed setting reads as 0.
    return std::strtol(Config::get_instance()->get(key).c_str(), nullptr, 10);
}

uint16_t parse_port(const std::string& text)
{
    // The cast keeps only the low 16 bits: "70000" becomes 4464 (70000 − 65536). Text with no
    // leading digits gives port 0, which lets the kernel pick a port; get_external_port and
    // get_internal_port report the port actually bound.
    return static_cast<uint16_t>(std::strtol(text.c_str(), nullptr, 10));
}

boost::asio::ip::address parse_address(const std::string& text, const char* which)
{
    boost::system::error_code ec;
    boost::asio::ip::address a = boost::asio::ip::make_address(text, ec);
    if (ec)
        throw std::runtime_error(std::string("UDPServer: the ") + which + " address \"" + text +
                                 "\" is no IP address");
    return a;
}

int make_socket(const char* which)
{
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started by exec. Failure throws
    // with the errno text, so the constructor's catch closes whatever socket was already made.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        throw std::runtime_error(std::string("UDPServer: cannot create the ") + which +
                                 " UDP socket: " + std::strerror(errno));
    return fd;
}

std::string json_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Iterating as unsigned char keeps bytes above 0x7f positive, so they pass through unchanged
    // instead of matching the control-character test.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        // The text travels inside the control channel's XML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Writes only the comma-separated fields of one connection id, without braces, so the caller
// supplies the enclosing object. An id missing from this direction's table leaves the object
// empty.
void append_counters(std::string& out, const std::map<std::string, SessionStatistics>& table,
                     const std::string& key, time_t now)
{
    auto it = table.find(key);
    if (it == table.end())
        return;
    const SessionStatistics& s = it->second;
    auto field = [&out](const char* name, uint64_t value, bool first) {
        if (!first)
            out += ",";
        out += "\"";
        out += name;
        out += "\":";
        out += std::to_string(value);
    };
    field("packet-count", SessionStatistics::get(s.packet_count), true);
    field("packet-bytes", SessionStatistics::get(s.packet_bytes), false);
    field("imaging-count", SessionStatistics::get(s.imaging_count), false);
    field("imaging-bytes", SessionStatistics::get(s.imaging_bytes), false);
    field("audio-count", SessionStatistics::get(s.audio_count), false);
    field("audio-bytes", SessionStatistics::get(s.audio_bytes), false);
    field("out-of-order", SessionStatistics::get(s.out_of_order), false);
    // Times are reported as seconds elapsed, not as timestamps: with now = 1000 and session_start
    // = 940, "session-time" is 60. A zero stamp omits the field.
    const time_t start = SessionStatistics::get(s.session_start);
    if (start != 0)
        out += ",\"session-time\":" + std::to_string(static_cast<long long>(now - start));
    const time_t last = SessionStatistics::get(s.last_packet_time);
    if (last != 0)
        out += ",\"recent-time\":" + std::to_string(static_cast<long long>(now - last));
}

const char* side_text(UDPServer::eENDPOINT_TYPE side)
{
    return side == UDPServer::UDP_CLIENT ? "UDP client" : "UDP server";
}

}  // namespace

// Clamps the configured KiB to 256..4096 and returns bytes: "512" gives 524288, "100" gives 262144
// and "9000" gives 4194304. Unparsable text reads as 0 and gets the 256 KiB floor.
int UDPServer::rx_buffer_bytes(const std::string& kib)
{
    long v = std::strtol(kib.c_str(), nullptr, 10);
    if (v > 4096)
        v = 4096;
    else if (v <= 255)
        v = 256;
    return static_cast<int>(v * 1024);
}

// Same scheme with the range 128..2048 KiB: "64" gives 131072 bytes and "4000" gives 2097152.
int UDPServer::tx_buffer_bytes(const std::string& kib)
{
    long v = std::strtol(kib.c_str(), nullptr, 10);
    if (v > 2048)
        v = 2048;
    else if (v <= 127)
        v = 128;
    return static_cast<int>(v * 1024);
}

// Both sockets start at -1 so that the catch below closes only descriptors that were actually
// opened. If any step throws, both open sockets are closed and the exception is rethrown. The
// pools are handed the reclaimer, SPI maps and peer accessors of their own direction; the client
// pool gets internal_socket and the server pool external_socket.
UDPServer::UDPServer(boost::asio::io_service& event_loop, const std::string& external_ip,
                     const std::string& external_port_text, const std::string& internal_ip,
                     const std::string& internal_port_text, unsigned inline_backlog)
    : external_socket(-1),
      internal_socket(-1),
      external_port(parse_port(external_port_text)),
      internal_port(parse_port(internal_port_text)),
      loop(event_loop),
      check_timer(event_loop),
      server_spi_map(server_reclaimer),
      server_spi_clear_map(server_reclaimer),
      server_hwm(0),
      client_spi_map(client_reclaimer),
      client_spi_clear_map(client_reclaimer),
      client_hwm(0),
      roaming(false),
      client_pool(1024, "Client", client_reclaimer, client_spi_map, client_spi_clear_map,
                  &UDPConnection::set_client_peer, &UDPConnection::get_client_peer, internal_socket,
                  inline_backlog),
      server_pool(4096, "Server", server_reclaimer, server_spi_map, server_spi_clear_map,
                  &UDPConnection::set_server_peer, &UDPConnection::get_server_peer, external_socket,
                  inline_backlog),
      stopping(false)
{
    // Sockets are created before the addresses are parsed, so a bad address string still reaches
    // the catch with descriptors to close.
    try {
        external_socket = make_socket("external");
        internal_socket = make_socket("internal");
        external_address = parse_address(external_ip, "external");
        internal_address = parse_address(internal_ip, "internal");
        // A steady clock: a wall-clock step must not fire a burst of checks.
        check_timer.expires_after(std::chrono::seconds(CHECK_INTERVAL_SECONDS));

        // Any nonzero setting turns roaming on. The flag is handed to every UDPConnection built
        // afterwards.
        roaming = config_number("EnableRoamingIP") != 0;
        BOOST_LOG_SEV(lg, info) << "Roaming IP Address feature Enabled = " << (roaming ? 1 : 0);
        BOOST_LOG_SEV(lg, trace) << "Network activity check interval = " << CHECK_INTERVAL_SECONDS;

        Config* config = Config::get_instance();
        // Both sockets get the same clamped buffer sizes.
        const int rx = rx_buffer_bytes(config->get("UdpSocketRxBufSize"));
        const int tx = tx_buffer_bytes(config->get("UdpSocketTxBufSize"));
        // bind_socket throws StartFailure on a bind error; the catch below closes both sockets
        // before rethrowing.
        bind_socket(external_socket, "external", external_ip, external_port, rx, tx);
        bind_socket(internal_socket, "internal", internal_ip, internal_port, rx, tx);
    } catch (...) {
        if (external_socket >= 0)
            close(external_socket);
        if (internal_socket >= 0)
            close(internal_socket);
        throw;
    }
}

UDPServer::~UDPServer()
{
    // Only reached once stop() has joined the threads (they hold the relay).
    for (auto& t : threads)
        if (t.joinable())
            t.detach();
    // Break the directions' references to each other through peer_learnt,
    // so the tunnels go with their maps.
    for (session_map_t* m : {&server_session_map, &client_session_map})
        for (auto& kv : *m)
            kv.second->set_peer_learnt(UDPConnection::peer_learnt_t());
    for (spi_map_t* m : {&server_spi_map, &server_spi_clear_map, &client_spi_map, &client_spi_clear_map})
        for (auto& kv : *m)
            kv.second->set_peer_learnt(UDPConnection::peer_learnt_t());
    // Both descriptors are valid here, since a constructor that failed to open them threw.
    close(external_socket);
    close(internal_socket);
}

void UDPServer::bind_socket(int fd, const char* which, const std::string& ip, uint16_t port, int rx,
                            int tx)
{
    // The kernel caps the sizes at its own limits; a refusal is no reason to
    // run without a relay.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rx, sizeof rx);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tx, sizeof tx);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton accepts only dotted IPv4. An IPv6 string that parse_address let through is
    // therefore bound to the wildcard address, with a warning.
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        BOOST_LOG_SEV(lg, warning) << "UDPServer: the " << which << " address " << ip
                                   << " is no IPv4 address; the socket is bound to 0.0.0.0";
    }
    // StartFailure carries two texts: a full message and a shorter one naming the socket, address
    // and port. The shorter one is also logged at error level.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const std::string reason = std::strerror(errno);
        const std::string named =
            std::string("relay ") + which + " UDP socket " + ip + ":" + std::to_string(port) + ": bind: " + reason;
        BOOST_LOG_SEV(lg, error) << named;
        throw StartFailure(std::string("UDPServer: cannot bind the ") + which + " UDP socket to " + ip + ":" +
                               std::to_string(port) + ": " + reason,
                           named);
    }
}

namespace {

// Reads the port the kernel actually assigned, which differs from the configured one when that was
// 0. Returns 0 if getsockname fails.
uint16_t bound_port(int fd)
{
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

}  // namespace

uint16_t UDPServer::get_external_port() const
{
    return bound_port(external_socket);
}

uint16_t UDPServer::get_internal_port() const
{
    return bound_port(internal_socket);
}

// The shared_ptr argument keeps the server alive for as long as the thread runs. The loop ends
// when read_packet_from returns false, which stop() brings about with pool->stop() and shutdown().
void UDPServer::read_thread(boost::shared_ptr<UDPServer> self, PacketForwarderPool* pool, int socket)
{
    pthread_setname_np(pthread_self(), pool == &self->client_pool ? "udp-rd-client" : "udp-rd-server");
    while (pool->read_packet_from(socket)) {
    }
}

void UDPServer::write_thread(boost::shared_ptr<UDPServer> self, PacketForwarderPool* pool)
{
    // A thread is named after the side its pool writes to, so the client pool's writer is
    // "udp-wr-server". The pool's own read thread is named after the side it reads from.
    pthread_setname_np(pthread_self(), pool == &self->client_pool ? "udp-wr-server" : "udp-wr-client");
    while (pool->process_and_forward_packet()) {
    }
}

void UDPServer::start()
{
    // shared_from_this requires the object to be owned by a boost::shared_ptr already; each thread
    // and the timer handler keep a copy.
    boost::shared_ptr<UDPServer> self = shared_from_this();
    // read_from_client, read_from_server, write_to_client, write_to_server.
    threads.emplace_back(&UDPServer::read_thread, self, &client_pool, external_socket);
    threads.emplace_back(&UDPServer::read_thread, self, &server_pool, internal_socket);
    threads.emplace_back(&UDPServer::write_thread, self, &server_pool);
    threads.emplace_back(&UDPServer::write_thread, self, &client_pool);
    // The first wait uses the expiry set in the constructor, one interval after construction;
    // handle_periodic re-arms the timer on a fixed grid from there.
    check_timer.async_wait(
        boost::bind(&UDPServer::handle_periodic, self, boost::asio::placeholders::error));
}

void UDPServer::stop()
{
    // exchange lets only the first caller proceed, so stop() may be called more than once or from
    // several threads.
    if (stopping.exchange(true))
        return;
    // The pools are stopped before the sockets are shut down, so a reader woken by shutdown finds
    // its loop told to end.
    client_pool.stop();
    server_pool.stop();
    // Wakes a receive blocked in recvmmsg (close would not).
    shutdown(external_socket, SHUT_RD);
    shutdown(internal_socket, SHUT_RD);
    // A thread that calls stop() is skipped, since joining itself would fail; it stays in the
    // vector until clear() drops it.
    for (auto& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
    threads.clear();
    // The timer is cancelled on the loop thread, where handle_periodic runs, instead of from here.
    // The weak_ptr keeps the posted task from prolonging the server's life; if the server is gone
    // by then, nothing happens.
    boost::weak_ptr<UDPServer> weak = weak_from_this();
    boost::asio::post(loop, [weak] {
        if (boost::shared_ptr<UDPServer> self = weak.lock())
            self->check_timer.cancel();
    });
}

// ---- tunnel registry ----

UDPServer::tunnel_ptr UDPServer::setup_client_to_server_tunnel(
    const endpoint& target, unsigned spi, unsigned salt, const std::vector<char>& key,
    unsigned clear_header, unsigned resume_timeout, const std::string& rtag,
    const std::string& connection_id, const std::string& session_id,
    const std::string& session_log_id, boost::function<void(eSESSION_STATE)> state_changed,
    boost::function<void(const std::string&)> terminated)
{
    tunnel_ptr t = setup_tunnel(client_to_server_words, client_mutex, client_spi_map, client_spi_clear_map,
                                client_session_map, client_hwm, target, spi, salt, key, clear_header,
                                resume_timeout, rtag, connection_id, session_id, session_log_id,
                                std::move(state_changed), std::move(terminated));
    // Reclaim runs after setup_tunnel has released client_mutex, for whatever the client maps
    // retired.
    client_reclaimer.reclaim();
    return t;
}

UDPServer::tunnel_ptr UDPServer::setup_server_to_client_tunnel(
    const endpoint& target, unsigned spi, unsigned salt, const std::vector<char>& key,
    unsigned clear_header, unsigned resume_timeout, const std::string& rtag,
    const std::string& connection_id, const std::string& session_id,
    const std::string& session_log_id, boost::function<void(eSESSION_STATE)> state_changed,
    boost::function<void(const std::string&)> terminated)
{
    tunnel_ptr t = setup_tunnel(server_to_client_words, server_mutex, server_spi_map, server_spi_clear_map,
                                server_session_map, server_hwm, target, spi, salt, key, clear_header,
                                resume_timeout, rtag, connection_id, session_id, session_log_id,
                                std::move(state_changed), std::move(terminated));
    server_reclaimer.reclaim();
    return t;
}

// Works in up to three locked steps with the slow work between them. First, a duplicate SPI in the
// chosen map means refusal; otherwise it looks up a tunnel for session_id. Second, if one exists,
// it is rekeyed in place under the new SPI. Third, if none exists or it vanished meanwhile, a new
// tunnel is built unlocked and filed only if neither the SPI nor the session was taken in between.
// Every failure logs and returns a null pointer.
UDPServer::tunnel_ptr UDPServer::setup_tunnel(
    const Words& words, std::mutex& mutex, spi_map_t& plain, spi_map_t& clear,
    session_map_t& sessions, uint64_t& hwm, const endpoint& target, unsigned spi, unsigned salt,
    const std::vector<char>& key, unsigned clear_header, unsigned resume_timeout,
    const std::string& rtag, const std::string& connection_id, const std::string& session_id,
    const std::string& session_log_id, boost::function<void(eSESSION_STATE)> state_changed,
    boost::function<void(const std::string&)> terminated)
{
    // Only the chosen map is checked for duplicates, so the same SPI may sit in the plain and the
    // clear map at once.
    spi_map_t& chosen = clear_header != 0 ? clear : plain;
    const char* clear_text = clear_header != 0 ? " (clear)" : "";
    auto log_duplicate = [&](const char* what) {
        BOOST_LOG_SEV(lg, info) << VEXA_LOG_SESSION_LOG_ID(session_log_id) << words.duplicate << what
                                << SpiText{spi} << "]: " << endpoint_text(target);
    };
    // to is the endpoint actually stored: on resumption it is the existing tunnel's target, not
    // the target passed in.
    auto log_setup = [&](const endpoint& to) {
        BOOST_LOG_SEV(lg, info) << VEXA_LOG_SESSION_LOG_ID(session_log_id) << words.setup
                                << SpiText{spi} << words.peer << endpoint_text(to) << clear_text;
        // The relay's sockets are IPv4: such a tunnel counts but never forwards.
        if (!to.address().is_v4())
            BOOST_LOG_SEV(lg, warning) << VEXA_LOG_SESSION_LOG_ID(session_log_id) << words.function
                                       << ": the target " << endpoint_text(to)
                                       << " is no IPv4 address; datagrams for it are not forwarded";
    };

    tunnel_ptr made;
    bool filed = false;
    try {
        tunnel_ptr existing;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (chosen.count(spi) == 0) {
                auto it = sessions.find(session_id);
                if (it != sessions.end())
                    existing = it->second;
            } else {
                filed = true;  // nothing of ours to clean up: a plain duplicate
            }
        }
        if (filed) {
            log_duplicate("SPI [");
            return tunnel_ptr();
        }

        if (existing) {
            // Resumption: rekey the session's tunnel in place under the new SPI.
            BOOST_LOG_SEV(lg, trace) << VEXA_LOG_SESSION_LOG_ID(session_log_id) << words.function
                                     << words.resumed << session_id << clear_text;
            // Made before anything changes, so a failure leaves the tunnel as it was.
            boost::shared_ptr<AESGCM> engine = AESGCM::create(key, salt);
            bool duplicate = false, resumed = false, released = false;
            uint32_t old_spi = 0;
            endpoint to;
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto it = sessions.find(session_id);
                // Everything is checked again because the mutex was dropped while the engine was
                // built. Another set-up may have taken the SPI, or the tunnel may have left the
                // session map.
                if (chosen.count(spi) != 0) {
                    duplicate = true;
                } else if (it != sessions.end() && it->second == existing) {
                    old_spi = existing->get_spi();
                    chosen.emplace(spi, existing);  // the only step that can throw
                    // Release the old entry only if it is still this tunnel's,
                    // from whichever map holds it.
                    for (spi_map_t* m : {&plain, &clear}) {
                        // If the new SPI equals the old one and the old entry was already gone,
                        // the entry just added would match the lookup, so the chosen map is
                        // skipped to keep it.
                        if (m == &chosen && old_spi == spi)
                            continue;
                        auto old = m->find(old_spi);
                        if (old != m->end() && old->second == existing) {
                            m->erase(old);
                            released = true;
                        }
                    }
                    // Every tunnel field changes while the mutex is held, ending with
                    // set_in_service(true) after the new authenticator, SPI and clear-header flag
                    // are in place.
                    existing->mark_activity();
                    existing->set_first_datagram(true);
                    existing->replace_authenticator(engine);
                    existing->set_spi(spi);
                    existing->set_clear_header(clear_header);
                    existing->set_in_service(true);
                    // The high-water mark counts SPI entries in both maps of this direction: 3
                    // plain plus 2 clear with a previous mark of 4 gives 5.
                    hwm = std::max<uint64_t>(hwm, plain.size() + clear.size());
                    to = existing->get_target_endpoint();
                    resumed = true;
                }
                // Else the tunnel was removed meanwhile: make a new one below.
            }
            if (duplicate) {
                log_duplicate("SPI [");
                return tunnel_ptr();
            }
            if (resumed) {
                // released stays false when the old SPI had already been dropped, as for a tunnel
                // the inactivity check parked in the session map only.
                if (released)
                    BOOST_LOG_SEV(lg, trace) << VEXA_LOG_SESSION_LOG_ID(session_log_id) << words.function
                                             << ": Releasing previous SPI " << SpiText{old_spi}
                                             << " for session " << session_id;
                log_setup(to);
                return existing;
            }
        }

        // Built outside the mutex, since the constructor creates the crypto state. If it throws,
        // the catch below logs the failure and returns null.
        made.reset(new UDPConnection(target, salt, key, clear_header, rtag, connection_id, session_id,
                                     session_log_id, spi, roaming, resume_timeout,
                                     std::move(state_changed), std::move(terminated)));
        const char* lost = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Another set-up may have filed the SPI or the session meanwhile.
            if (chosen.count(spi) != 0) {
                lost = "SPI [";
            } else if (sessions.count(session_id) != 0) {
                lost = "session for SPI [";
            } else {
                // The session entry goes in first and is erased again if the SPI insert throws, so
                // a new tunnel is filed in both maps or in neither.
                sessions.emplace(session_id, made);
                try {
                    chosen.emplace(spi, made);
                } catch (...) {
                    sessions.erase(session_id);
                    throw;
                }
                filed = true;
                // filed now records that the maps own made, so the catch must not clear its
                // callbacks.
                hwm = std::max<uint64_t>(hwm, plain.size() + clear.size());
            }
        }
        if (lost) {
            made->clear_callbacks();  // its release must report nothing
            log_duplicate(lost);
            return tunnel_ptr();
        }
        log_setup(target);
        return made;
    } catch (const std::exception& e) {
        // An unfiled tunnel is dropped with its callbacks cleared, so its release reports nothing.
        // A filed one stays live in the maps.
        if (made && !filed)
            made->clear_callbacks();
        BOOST_LOG_SEV(lg, error) << VEXA_LOG_SESSION_LOG_ID(session_log_id) << words.failed << e.what();
        return tunnel_ptr();
    }
}

// Scans linearly by rtag: the first match in the plain map, or else in the clear map, is removed,
// along with the first session entry with that rtag. Removed tunnels go to released so they are
// destroyed by the caller after the mutex. The return value counts only the SPI entry, so it is 0
// or 1.
unsigned UDPServer::remove_from(const char* side, std::mutex& mutex, spi_map_t& plain,
                                spi_map_t& clear, session_map_t& sessions, const std::string& rtag,
                                std::vector<tunnel_ptr>& released)
{
    unsigned count = 0;
    // Declared before the lock, so the lock is released first and the queued records are written
    // afterwards, outside the mutex.
    DeferredLog deferred(lg);
    std::lock_guard<std::mutex> lock(mutex);
    auto find_rtag = [&rtag](spi_map_t& m) {
        return std::find_if(m.begin(), m.end(), [&rtag](const spi_map_t::value_type& kv) {
            return kv.second->get_rtag() == rtag;
        });
    };
    spi_map_t* map = &plain;
    auto it = find_rtag(plain);
    if (it == plain.end()) {
        map = &clear;
        it = find_rtag(clear);
    }
    if (it != map->end()) {
        const tunnel_ptr conn = it->second;
        const bool is_clear = map == &clear;
        deferred.add(debug, conn->get_session_log_id(), [&](boost::log::record_ostream& o) {
            o << "===> removing a UDP " << side << (is_clear ? " clear connection" : " connection");
        });
        // Callbacks are cleared before release, so a deliberate removal reports no state change or
        // termination.
        conn->clear_callbacks();
        released.push_back(conn);
        map->erase(it);
        count = 1;
    }
    auto s = std::find_if(sessions.begin(), sessions.end(), [&rtag](const session_map_t::value_type& kv) {
        return kv.second->get_rtag() == rtag;
    });
    if (s != sessions.end()) {
        const tunnel_ptr conn = s->second;
        const std::string key = s->first;
        deferred.add(debug, conn->get_session_log_id(), [&](boost::log::record_ostream& o) {
            o << "===> removing a UDP " << side << " session: " << key;
        });
        // A parked tunnel is only here: it must not report, nor keep the
        // other direction alive through peer_learnt.
        conn->clear_callbacks();
        released.push_back(conn);
        sessions.erase(s);
    }
    return count;
}

unsigned UDPServer::remove_udp_connection(const std::string& rtag)
{
    BOOST_LOG_SEV(lg, trace) << "===> UDPServer::remove_udp_connection";
    // Released after both mutexes, so their destruction logs nothing under them.
    std::vector<tunnel_ptr> released;
    // The directions are locked one after the other, never together. The total is 0 to 2 SPI
    // entries.
    unsigned count = remove_from("server", server_mutex, server_spi_map, server_spi_clear_map,
                                 server_session_map, rtag, released);
    count += remove_from("client", client_mutex, client_spi_map, client_spi_clear_map,
                         client_session_map, rtag, released);
    server_reclaimer.reclaim();
    client_reclaimer.reclaim();
    BOOST_LOG_SEV(lg, debug) << "UDPServer::remove_udp_connection: Removed " << count << " tunnels)";
    return count;
}

// Each map is checked under its own lock, in turn. The answer can change as soon as a lock is
// released.
bool UDPServer::session_tracked(const std::string& session_id)
{
    {
        std::lock_guard<std::mutex> lock(server_mutex);
        if (server_session_map.count(session_id) != 0)
            return true;
    }
    std::lock_guard<std::mutex> lock(client_mutex);
    return client_session_map.count(session_id) != 0;
}

// ---- inactivity check ----

void UDPServer::handle_periodic(const boost::system::error_code& error)
{
    // A cancelled wait (from stop()) or a stopping server returns without re-arming, which ends
    // the periodic check.
    if (error || stopping.load())
        return;
    // The tunnels contain their callbacks' exceptions; anything else a walk
    // throws is logged, the other walks still run and the timer is re-armed:
    // an exception leaving this handler would end the check for good.
    auto guarded = [this](auto&& walk) {
        try {
            walk();
        } catch (const std::exception& e) {
            BOOST_LOG_SEV(lg, boost::log::trivial::error) << "*** UDPServer::handle_periodic: " << e.what();
        } catch (...) {
            BOOST_LOG_SEV(lg, boost::log::trivial::error) << "*** UDPServer::handle_periodic: unknown exception";
        }
    };
    // What the sequence windows dropped since the last check, per side.
    uint64_t dropped = 0;
    auto report_drops = [this, &dropped](const char* side) {
        if (dropped != 0)
            BOOST_LOG_SEV(lg, debug) << dropped << " UDP datagrams dropped as replayed or too old on the "
                                     << side << " side";
        dropped = 0;
    };
    // Per direction, parked sessions are expired first and the SPI maps walked after. A tunnel
    // parked during this check is therefore first looked at by the inactive walk on the next
    // check.
    guarded([this] { handle_periodic_udp_inactive(server_mutex, server_session_map, UDP_SERVER); });
    guarded([this, &dropped] {
        dropped += handle_periodic_udp_active(server_mutex, server_spi_map, server_session_map, UDP_SERVER,
                                              " (no-clear-hdr)");
    });
    guarded([this, &dropped] {
        dropped += handle_periodic_udp_active(server_mutex, server_spi_clear_map, server_session_map,
                                              UDP_SERVER, "");
    });
    // Reclaim runs after all three walks of a direction have released its mutex.
    server_reclaimer.reclaim();
    report_drops("Server");
    guarded([this] { handle_periodic_udp_inactive(client_mutex, client_session_map, UDP_CLIENT); });
    guarded([this, &dropped] {
        dropped += handle_periodic_udp_active(client_mutex, client_spi_map, client_session_map, UDP_CLIENT,
                                              " (no-clear-hdr)");
    });
    guarded([this, &dropped] {
        dropped += handle_periodic_udp_active(client_mutex, client_spi_clear_map, client_session_map,
                                              UDP_CLIENT, "");
    });
    client_reclaimer.reclaim();
    report_drops("Client");
    // A fixed grid: previous expiry + 5 s, not 5 s from now.
    check_timer.expires_at(check_timer.expiry() + std::chrono::seconds(CHECK_INTERVAL_SECONDS));
    check_timer.async_wait(
        boost::bind(&UDPServer::handle_periodic, shared_from_this(), boost::asio::placeholders::error));
}

// Walks one SPI map and returns the datagrams the tunnels' sequence windows dropped since the last
// walk. An inactive tunnel leaves the map. If it is not resumable (resume_ticks 0), its session
// entry is terminated with "ConnectionTimeout" and dropped too. If it is resumable, it moves to
// PENDING_RESUME and stays parked in the session map for setup_tunnel to resume. Active tunnels
// switch between INTERRUPTED and ACTIVE by idle time, and only on a change, so each transition
// logs once.
uint64_t UDPServer::handle_periodic_udp_active(std::mutex& mutex, spi_map_t& spi_map,
                                               session_map_t& sessions, eENDPOINT_TYPE side,
                                               const char* tag)
{
    uint64_t dropped = 0;
    const char* who = side_text(side);
    // Declared before the DeferredLog and the lock, so removed tunnels are destroyed last: after
    // the mutex is released and after the records are written.
    std::vector<tunnel_ptr> released;
    DeferredLog deferred(lg);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = spi_map.begin(); it != spi_map.end();) {
        const tunnel_ptr conn = it->second;
        const std::string& sid = conn->get_session_id();
        const std::string& log_id = conn->get_session_log_id();
        dropped += conn->take_unreported_window_drops();
        if (!conn->is_active()) {
            conn->set_in_service(false);
            // A datagram that marked activity since is_active() and still
            // finds the tunnel in service is forwarded: the send path tests
            // in_service after marking, so its mark is seen here and the
            // tunnel stays in service, as after any traffic.
            if (conn->take_activity()) {
                conn->set_in_service(true);
                ++it;
                continue;
            }
            // Resets the tunnel's first-datagram flag before it leaves the SPI map, as
            // setup_tunnel does on resumption.
            conn->set_first_datagram(true);
            if (conn->get_resume_ticks() == 0) {
                auto s = sessions.find(sid);
                if (s != sessions.end()) {
                    deferred.add(trace, log_id, [&](boost::log::record_ostream& o) {
                        o << "handle_periodic_udp_active" << ": Removing inactive non-resumable " << who
                          << " connection: " << sid << tag;
                    });
                    // Only the session map's tunnel is notified and silenced. The SPI entry's
                    // tunnel is kept in released so its destruction also waits until after the
                    // lock.
                    s->second->notify_termination("ConnectionTimeout");
                    s->second->clear_callbacks();
                    released.push_back(s->second);
                    sessions.erase(s);
                }
                released.push_back(conn);
            } else {
                deferred.add(trace, log_id, [&](boost::log::record_ostream& o) {
                    o << "handle_periodic_udp_active" << ": Removing inactive resumable " << who
                      << " connection: " << sid << tag;
                });
                deferred.add(info, log_id, [&](boost::log::record_ostream& o) {
                    o << "handle_periodic_udp_active"
                      << ": ---SS---> Changing the session state to PENDING_RESUME - " << sid;
                });
                conn->set_udp_session_state(PENDING_RESUME);
            }
            // The SPI entry goes in both cases; only the resumable tunnel keeps its session entry.
            it = spi_map.erase(it);
            continue;
        }
        // Nonzero idle seconds on a tunnel still judged active counts as lost traffic and moves it
        // to INTERRUPTED once. Zero idle restores ACTIVE.
        if (conn->get_idle_time_seconds() != 0) {
            if (conn->get_udp_session_state() != INTERRUPTED) {
                deferred.add(info, log_id, [&](boost::log::record_ostream& o) {
                    o << "handle_periodic_udp_active" << ": Detected loss of UDP traffic from " << who
                      << " for session " << sid;
                });
                deferred.add(info, log_id, [&](boost::log::record_ostream& o) {
                    o << "handle_periodic_udp_active"
                      << ": ---SS---> Changing the session state to INTERRUPTED - " << sid;
                });
                conn->set_udp_session_state(INTERRUPTED);
            }
        } else if (conn->get_udp_session_state() != ACTIVE) {
            deferred.add(info, log_id, [&](boost::log::record_ostream& o) {
                o << "handle_periodic_udp_active" << ": Detected UDP traffic from " << who
                  << " for session " << sid;
            });
            deferred.add(info, log_id, [&](boost::log::record_ostream& o) {
                o << "handle_periodic_udp_active" << ": ---SS---> Changing the session state to ACTIVE - "
                  << sid;
            });
            conn->set_udp_session_state(ACTIVE);
        }
        ++it;
    }
    return dropped;
}

// Drops parked sessions, meaning out of service with their resume period over. Each one gets
// "ConnectionTimeout" before its callbacks are cleared, so this termination is the last thing it
// reports. The released tunnels are destroyed after the lock and the deferred log.
void UDPServer::handle_periodic_udp_inactive(std::mutex& mutex, session_map_t& sessions,
                                             eENDPOINT_TYPE side)
{
    const char* who = side_text(side);
    std::vector<tunnel_ptr> released;
    DeferredLog deferred(lg);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
        const tunnel_ptr conn = it->second;
        // Counted apart from activity: a datagram that slips into a parked
        // tunnel must not restart its resume period.
        if (conn->is_in_service() || !conn->is_parked_period_expired()) {
            ++it;
            continue;
        }
        deferred.add(trace, conn->get_session_log_id(), [&](boost::log::record_ostream& o) {
            o << "handle_periodic_udp_inactive" << ": Removing resumable " << who
              << " session: " << conn->get_session_id();
        });
        conn->notify_termination("ConnectionTimeout");
        conn->clear_callbacks();
        released.push_back(conn);
        it = sessions.erase(it);
    }
}

// ---- statistics ----

std::map<std::string, std::string> UDPServer::get_statistics()
{
    // Each direction is read under its own lock, so the two figures may come from slightly
    // different moments.
    size_t server_count, client_count;
    uint64_t server_mark, client_mark;
    {
        std::lock_guard<std::mutex> lock(server_mutex);
        server_count = server_spi_map.size() + server_spi_clear_map.size();
        server_mark = server_hwm;
    }
    {
        std::lock_guard<std::mutex> lock(client_mutex);
        client_count = client_spi_map.size() + client_spi_clear_map.size();
        client_mark = client_hwm;
    }
    std::map<std::string, std::string> out;
    // Both directions usually hold the same sessions, so the larger count is reported instead of
    // the sum: 3 server and 2 client entries give "3".
    out[stats_sessions_tag] = std::to_string(std::max(server_count, client_count));
    out[stats_sessions_hwm_tag] = std::to_string(std::max(server_mark, client_mark));
    return out;
}

void UDPServer::populate_json_session_statistics(std::string& out)
{
    // Measures the elapsed times against the current wall-clock second.
    populate_json_session_statistics(out, std::time(nullptr));
}

// Copies the counters under each lock and builds the JSON afterwards, so no mutex is held while
// formatting. Ids from both directions are merged and emitted in sorted order, each with a server
// and a client object that is empty if that direction lacks it: {"id":{ "server-stats": {...},
// "client-stats": {} }}. With no tunnels the result is "{}".
void UDPServer::populate_json_session_statistics(std::string& out, time_t now)
{
    std::set<std::string> keys;
    std::map<std::string, SessionStatistics> server_table, client_table;
    auto copy_side = [&keys](std::mutex& mutex, spi_map_t& plain, spi_map_t& clear,
                             std::map<std::string, SessionStatistics>& table) {
        std::lock_guard<std::mutex> lock(mutex);
        for (spi_map_t* m : {&plain, &clear})
            for (const auto& kv : *m) {
                keys.insert(kv.second->get_connection_id());
                // Plain entries are copied before clear ones, so if two tunnels of one direction
                // share a connection id, the clear map's counters win.
                table[kv.second->get_connection_id()] = kv.second->stats;
            }
    };
    copy_side(server_mutex, server_spi_map, server_spi_clear_map, server_table);
    copy_side(client_mutex, client_spi_map, client_spi_clear_map, client_table);

    std::string text = "{";
    bool first = true;
    for (const std::string& key : keys) {
        if (!first)
            text += ",";
        first = false;
        text += "\"" + json_escape(key) + "\":{ \"server-stats\": {";
        append_counters(text, server_table, key, now);
        text += "}, \"client-stats\": {";
        append_counters(text, client_table, key, now);
        text += "} }";
    }
    text += "}";
    // The swap replaces whatever out held before.
    out.swap(text);
}

}  // namespace vexa
