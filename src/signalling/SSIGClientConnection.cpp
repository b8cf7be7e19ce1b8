/*
 * Runs one client's signalling leg over TLS: the handshake, then reads one frame at a time (a
 * four-byte type, then either a TLV length and value or an HTTP header and payload), and writes
 * replies through a queue that sends one frame at a time once the handshake is done. A command-0
 * TLV goes to the host, other TLVs to the KSDP forwarder. A single deadline timer, guarded by a
 * generation counter, covers the handshake, the first frame and the close after a refusal; when it
 * expires, the leg is stopped, counted at the host and removed. stop() marks the leg under m_mutex
 * and posts the cancelling and the close that waits for queued frames to drain. After admission
 * the leg may move its socket, timers and strand to the session's io_context; m_mutex guards what
 * other threads read (session ids, SNI, forwarders, the loop, the stopped flag).
 */
#include "SSIGClientConnection.h"
#include "SSIGClientConnectionLog.h"

#include "CommonUtil.h"
#include "Config.h"
#include "MergeXML.h"
#include "PeerText.h"
#include "SSIGLegContexts.h"
#include "SSIGLegHost.h"
#include "SSIGServerSSL.h"
#include "SSIGTLV.h"
#include "safe_lib.h"
#include "vexa_tags.h"
#include "vexa_xml_fail.h"
#include "vexa_xml_frame.h"
#include "vexa_xml_hello.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vexa {

namespace trivial = boost::log::trivial;
using ssig::SSIGHttp;
using ssig::SSIGMap;
using ssig::SSIGPacket;
using ssig::SSIGTLV;

namespace {

// Returned by log_id() and get_session_log_id() until set_admitted replaces it.
const char* const kInitialLogId = "00000000-0000-0000-0000-000000000000";

// Reads a setting as a base-10 number; by strtol's rules, text without leading digits gives 0.
long config_number(const char* key)
{
    return std::strtol(Config::get_instance()->get(key).c_str(), nullptr, 10);
}

}  // namespace

// The three timers are heap-allocated so that move_to can swap them for timers on another
// io_context.
SSIGClientConnection::SSIGClientConnection(std::shared_ptr<SSIGLegHost> host,
                                           std::shared_ptr<tcp::socket> socket,
                                           boost::asio::io_context& io, SSIGLegTimings timings)
    : IdleMonitored(static_cast<int32_t>(config_number("SsigMaxNoActivitySeconds"))),
      m_socket(std::move(socket)),
      m_sni(NO_SNI_VALUE),
      m_host(std::move(host)),
      m_timings(timings),
      m_strand(boost::asio::make_strand(io)),
      m_session_loop(nullptr),
      m_moves(0),
      m_queued(0),
      m_stopped(false),
      m_session_log_id(kInitialLogId),
      m_handshake_done(false),
      m_closed(false),
      m_drain_timer(new boost::asio::deadline_timer(io)),
      m_reading(false),
      m_waits(0),
      m_settle(Settle::NONE),
      m_last_xml_sent(-99),
      m_gateway_added(false),
      m_waiting_for_server(false),
      m_wait_timer(new boost::asio::deadline_timer(io)),
      m_tls_done(false),
      m_hello_admitted(false),
      m_heard(false),
      m_accepted_at(std::chrono::steady_clock::now()),
      m_tls_at(0),
      m_deadline_timer(new boost::asio::deadline_timer(io)),
      m_deadline(Deadline::NONE),
      m_deadline_generation(0),
      m_fail_frame(nullptr)
{
    // The shared context carries the options and the server-name callback,
    // which finds this leg through the SSL object.
    m_stream = std::make_shared<ssl_stream_t>(*m_socket, m_host->get_leg_contexts().client_facing(), m_strand);
    // The SNI callback is static and receives only the SSL object; this ex-data slot is how it
    // finds the leg.
    SSL_set_ex_data(m_stream->native_handle(), leg_index(), this);

    // This overload of remote_endpoint throws if the socket has no peer. move_to later reuses the
    // endpoint's protocol to assign the descriptor to a new socket.
    m_client_endpoint = m_socket->remote_endpoint();
    boost::system::error_code ignored;
    // A failure to set TCP_NODELAY is ignored, but the linger call on the next line throws on
    // failure.
    m_socket->set_option(tcp::no_delay(true), ignored);
    m_socket->set_option(boost::asio::socket_base::linger(false, 0));
    // Bytes that came before the accept (a client queued behind a flood)
    // count at once, or the leg would pass for silent until its first read
    // runs and give way to the next newcomers meanwhile. Only the leg's own
    // socket is asked, once.
    if (m_socket->available(ignored) > 0 && !ignored)
        m_heard = true;

    // Taken from the timings' clock, while m_accepted_at comes from steady_clock.
    m_creation_time = m_timings.clock();
    CLIENT_LOG(trace) << "Constructing SSIGClientConnection instance";
}

SSIGClientConnection::~SSIGClientConnection()
{
    CLIENT_LOG(info) << "Destroying SSIGClientConnection instance: session " << get_session_id();
}

// Locked because set_admitted writes the id from another thread under the same mutex.
std::string SSIGClientConnection::log_id() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session_log_id;
}

// Both deadlines count from m_started_at. For example, with a 10 s handshake deadline and a 30 s
// first-frame deadline, a handshake that ends after 4 s leaves 26 s for the first frame.
void SSIGClientConnection::start()
{
    CLIENT_LOG(trace) << "Starting SSIGClientConnection ...";
    auto self = shared_from_this();
    post_to_leg([self] {
        self->m_started_at = boost::asio::deadline_timer::traits_type::now();
        self->arm_deadline(Deadline::HANDSHAKE, self->m_started_at + self->m_timings.handshake_deadline);
        // The leg's own first read: until the client sends something (or
        // goes), the leg is silent, the first to give way to a newcomer.
        self->m_socket->async_wait(tcp::socket::wait_read, self->counted([self](const boost::system::error_code& ec) {
            self->handle_first_input(ec);
        }));
    });
}

// An error (for instance the close that stop queues) goes through handle_handshake, so a client
// that leaves before TLS is counted on the same path as a failed handshake.
void SSIGClientConnection::handle_first_input(const boost::system::error_code& ec)
{
    if (ec) {
        // Closed by stop(), or the socket failed: the handshake's own path.
        handle_handshake(ec);
        return;
    }
    m_heard = true;
    // stop() has queued the close; nothing is started on the socket any more.
    if (is_stopped())
        return;
    auto self = shared_from_this();
    m_stream->async_handshake(boost::asio::ssl::stream_base::server,
                              boost::asio::bind_executor(m_strand, [self](const boost::system::error_code& e) {
                                  self->handle_handshake(e);
                              }));
}

// m_tls_at holds steady_clock ticks since the clock's epoch, set in handle_handshake; before that
// it is 0, which gives the epoch itself.
std::chrono::steady_clock::time_point SSIGClientConnection::get_tls_time() const
{
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_tls_at.load()));
}

// Only the first call returns true. handle_deadline and handle_handshake use that result so that a
// leg is counted once.
bool SSIGClientConnection::stop()
{
    CLIENT_LOG(trace) << "Stopping SSIGClientConnection ...";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return false;
        m_stopped = true;
        // The setters refuse new forwarders once m_stopped is set, so both stay empty from here
        // on; handle_client_tlv then finds no forwarder.
        m_xml_forwarder = empty_xml_forwarder;
        m_ksdp_forwarder = empty_ksdp_forwarder;
    }
    auto self = shared_from_this();
    // Posted, so it runs on the leg after work posted before it, including frames queued by
    // enqueue; close_when_drained then lets them go out first.
    post_to_leg([self] {
        self->m_wait_timer->cancel();
        self->disarm_deadline();
        self->close_when_drained();
    });
    return true;
}

void SSIGClientConnection::post_after_stop(std::function<void()> fn)
{
    post_to_leg(std::move(fn));
}

// The loop recorded here is the one settle_now later tries to move the leg to.
void SSIGClientConnection::set_admitted(const std::string& session_id, const std::string& session_log_id,
                                        boost::asio::io_context* session_loop)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session_id = session_id;
        m_session_log_id = session_log_id;
        m_session_loop = session_loop;
    }
    m_hello_admitted = true;
}

// Locked because move_to replaces m_strand under the same mutex; the result is the context of the
// strand in use now.
boost::asio::io_context& SSIGClientConnection::get_loop() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<boost::asio::io_context&>(m_strand.get_inner_executor().context());
}

// --- the move to the session's loop ----------------------------------------

void SSIGClientConnection::settle_then_wait(const std::string& id)
{
    // POSTED records that a settle is pending; the posted step below decides whether it runs now
    // or after the outstanding waits.
    m_settle = Settle::POSTED;
    m_settle_id = id;
    // After the rest of this frame's handling, and after the completions of
    // the waits ended just now (the first-frame deadline's).
    auto self = shared_from_this();
    post_to_leg([self] {
        // While waits are still outstanding, the settle is marked AFTER_WAITS and not run, since
        // move_to refuses as long as m_waits is nonzero.
        if (self->m_waits == 0)
            self->settle_now();
        else
            self->m_settle = Settle::AFTER_WAITS;
    });
}

// Clears the pending mark before anything else, so a stop or a failed move leaves no settle
// behind.
void SSIGClientConnection::settle_now()
{
    m_settle = Settle::NONE;
    const std::string id = std::move(m_settle_id);
    if (is_stopped())
        return;
    boost::asio::io_context* loop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        loop = m_session_loop;
    }
    // If there is no session loop, or it is the loop the leg is on (move_to returns false for the
    // same context), the wait for the server starts where the leg is.
    if (!loop || !move_to(*loop)) {
        wait_for_server(id, false);
        return;
    }
    // Whatever was posted since the move runs there first, as it would have here.
    auto self = shared_from_this();
    // After the move, post_to_leg targets the new strand, so this wait runs after anything already
    // posted there.
    post_to_leg([self, id] {
        if (!self->is_stopped())
            self->wait_for_server(id, false);
    });
}

// Returns false and changes nothing whenever a check fails. It returns true only after socket,
// timers and strand have all been swapped under m_mutex.
bool SSIGClientConnection::move_to(boost::asio::io_context& loop)
{
    if (&loop == &m_strand.get_inner_executor().context())
        return false;
    // Nothing of the leg may be pending on the loop it leaves, and nothing
    // the client sent may sit in OpenSSL unread: a wait on the new loop
    // would not wake for it.
    if (m_waits != 0 || m_reading || !m_writes.empty() || !m_handshake_done || m_closed ||
        m_deadline != Deadline::NONE || m_waiting_for_server || m_fail_frame || m_stream->holds_input())
        return false;
    // The descriptor joins the new loop before it leaves the old one, so a
    // failure leaves the leg as it was.
    boost::system::error_code ec;
    auto socket = std::make_shared<tcp::socket>(loop);
    // The new socket takes the same native descriptor. On failure, release detaches it again
    // without closing, so the old socket still owns the connection.
    socket->assign(m_client_endpoint.protocol(), m_socket->native_handle(), ec);
    if (!ec)
        socket->non_blocking(true, ec);
    if (ec) {
        CLIENT_LOG(debug) << "The client connection stays on its loop: " << ec.message();
        boost::system::error_code ignored;
        socket->release(ignored);
        return false;
    }
    std::unique_ptr<boost::asio::deadline_timer> drain(new boost::asio::deadline_timer(loop));
    std::unique_ptr<boost::asio::deadline_timer> wait(new boost::asio::deadline_timer(loop));
    std::unique_ptr<boost::asio::deadline_timer> deadline(new boost::asio::deadline_timer(loop));
    executor_type strand = boost::asio::make_strand(loop);
    std::shared_ptr<tcp::socket> old;
    {
        // A post queued here, or a stop, keeps the leg where it is: the
        // post runs here, in its turn.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked under the same mutex that stop takes. Once past this point, a racing stop or
        // post finds the leg already on the new loop.
        if (m_stopped || m_queued != 0) {
            socket->release(ec);
            return false;
        }
        // The old socket gives up the descriptor before it is dropped. Destroying it when this
        // function returns therefore does not close the connection the new socket now holds.
        m_socket->release(ec);
        old = std::move(m_socket);
        m_socket = std::move(socket);
        m_drain_timer.swap(drain);
        m_wait_timer.swap(wait);
        m_deadline_timer.swap(deadline);
        // The stream now reads and writes through the new socket and strand. The old timers end up
        // in the locals and are destroyed on return.
        m_stream->rebind(*m_socket, strand);
        m_strand = strand;
        ++m_moves;
    }
    return true;
}

// Example: the handshake deadline is armed with generation 1, then handle_handshake re-arms
// FIRST_FRAME with generation 2. The first wait's completion arrives aborted or carrying 1, and
// handle_deadline ignores it.
void SSIGClientConnection::arm_deadline(Deadline which, const boost::posix_time::ptime& at)
{
    // A completion already queued for an earlier deadline finds the
    // generation moved on and does nothing.
    m_deadline = which;
    const uint64_t generation = ++m_deadline_generation;
    m_deadline_timer->expires_at(at);
    auto self = shared_from_this();
    m_deadline_timer->async_wait(
        counted([self, generation](const boost::system::error_code& ec) { self->handle_deadline(ec, generation); }));
}

void SSIGClientConnection::end_first_frame_deadline()
{
    if (m_deadline == Deadline::FIRST_FRAME)
        disarm_deadline();
}

// The generation is bumped as well as the timer cancelled, because a completion already queued
// with success would not see the cancel.
void SSIGClientConnection::disarm_deadline()
{
    if (m_deadline == Deadline::NONE)
        return;
    m_deadline = Deadline::NONE;
    ++m_deadline_generation;
    m_deadline_timer->cancel();
}

// Acts only on the current, still-armed deadline. AFTER_FAIL is the only other kind that reaches
// the switch, through default.
void SSIGClientConnection::handle_deadline(const boost::system::error_code& ec, uint64_t generation)
{
    if (ec == boost::asio::error::operation_aborted || generation != m_deadline_generation ||
        m_deadline == Deadline::NONE)
        return;
    const Deadline which = m_deadline;
    m_deadline = Deadline::NONE;
    // A leg stopped meanwhile (pruned, say) was counted by whoever stopped it.
    if (!stop())
        return;
    switch (which) {
    case Deadline::HANDSHAKE: m_host->count_client_deadline_close(ClientDeadline::WITHOUT_TLS); break;
    case Deadline::FIRST_FRAME: m_host->count_client_deadline_close(ClientDeadline::WITHOUT_FIRST_FRAME); break;
    default: m_host->count_client_deadline_close(ClientDeadline::AFTER_FAIL); break;
    }
    remove();
}

bool SSIGClientConnection::is_stopped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}

// A function-local static, so the ex-data index is allocated once for the process, on first use.
int SSIGClientConnection::leg_index()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Returns the fatal alert when no leg is attached to the SSL object. Otherwise it records the SNI
// under m_mutex, because get_sni is read elsewhere, and returns 0 (SSL_TLSEXT_ERR_OK).
int SSIGClientConnection::ssl_ksg_client_facing_sni_cback(SSL* ssl, int*, void*)
{
    auto* leg = static_cast<SSIGClientConnection*>(SSL_get_ex_data(ssl, leg_index()));
    if (!leg)
        return SSL_TLSEXT_ERR_ALERT_FATAL;

    if (X509* peer = const_cast<X509*>(SSL_get0_peer_certificate(ssl)))
        print_x509_cert(leg->m_log, trivial::debug, peer,
                        "This is the x509 certificate presented by the client");
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name)
        LEG_LOG(leg, debug) << "SNI from client is " << peer_text(name) << "\n";
    else
        LEG_LOG(leg, debug) << "No SNI from client.\n";

    // The shared context has no certificate: every client gets the gateway's.
    SSL_set_SSL_CTX(ssl, leg->m_host->get_server_ssl().get_gateway_context().native_handle());

    // Both branches keep the gateway context set above; they differ only in the value stored in
    // m_sni.
    if (!name) {
        {
            std::lock_guard<std::mutex> lock(leg->m_mutex);
            leg->m_sni = NO_SNI_VALUE;
        }
        LEG_LOG(leg, info)
            << "ssl_ksg_client_facing_sni_cback: Received no SNI value. Using default certificate.";
    } else {
        {
            std::lock_guard<std::mutex> lock(leg->m_mutex);
            leg->m_sni = name;
        }
        LEG_LOG(leg, info) << "ssl_ksg_client_facing_sni_cback: incoming Tovik client, sni is \""
                           << peer_text(name) << "\" using default certificate.";
    }
    return 0;
}

// Runs on success, on failure, and on the error path of handle_first_input. Frames queued before
// TLS are written as soon as it completes.
void SSIGClientConnection::handle_handshake(const boost::system::error_code& ec)
{
    // Writes wait for the handshake: frames handed over meanwhile go now.
    if (!ec) {
        m_handshake_done = true;
        m_tls_at = std::chrono::steady_clock::now().time_since_epoch().count();
        m_tls_done = true;
        // Only while the handshake deadline is still armed. After a stop the deadline is NONE, and
        // no first-frame deadline follows.
        if (m_deadline == Deadline::HANDSHAKE)
            arm_deadline(Deadline::FIRST_FRAME, m_started_at + m_timings.first_frame_deadline);
        if (!m_writes.empty())
            write_front();
    }
    // A stopped leg never starts reading. On success, stop's posted close_when_drained closes the
    // socket; on error it is closed here.
    if (is_stopped()) {
        // stop() posted its close after the frames handed over before it:
        // once they are queued, it closes (or lets them drain first).
        if (ec)
            close_socket();
        return;
    }
    if (ec) {
        // Anyone can fail a handshake at will: a count in the signalling
        // server's summary, and nothing for the journal.
        ERR_clear_error();
        if (stop())
            m_host->count_client_failed_before_tls();
        remove();
        return;
    }
    const std::string sni = get_sni();
    // The setting is read on every handshake. A value of 0, or text without digits, lets any SNI
    // through.
    if (config_number("SSLRefuseClientOnSniMismatch") != 0 &&
        !m_host->get_server_ssl().does_sni_match_cert(sni)) {
        CLIENT_LOG(info) << "Client refused due to SNI mismatch: (SNI: " << peer_text(sni) << " )";
        // Removed at the host without a counter, unlike the deadline and failed-handshake paths.
        remove();
        return;
    }
    CLIENT_LOG(info) << "SSL handshake completed with Kavri client (SNI: " << peer_text(sni) << ")";
    read_next();
}

void SSIGClientConnection::remove()
{
    m_host->remove_pending_client_connection(shared_from_this());
}

// --- reads -----------------------------------------------------------------

void SSIGClientConnection::read_next()
{
    // One read at a time on the stream, whoever asks.
    if (m_reading)
        return;
    m_reading = true;
    auto self = shared_from_this();
    auto done = boost::asio::bind_executor(
        m_strand, [self](const boost::system::error_code& ec, std::size_t n) { self->handle_read(ec, n); });
    // The header is read up to the reader's delimiter. Every other stage reads exactly the size of
    // the reader's buffer, because async_read fills it completely.
    if (m_reader.stage() == SSIGFrameReader::Stage::HTTP_HEADER)
        boost::asio::async_read_until(*m_stream, m_reader.header(), SSIGFrameReader::HEADER_DELIMITER,
                                      std::move(done));
    else
        boost::asio::async_read(*m_stream, m_reader.buffer(), std::move(done));
}

void SSIGClientConnection::handle_read(const boost::system::error_code& ec, std::size_t n)
{
    // Cleared first so that the stage handlers can start the next read. The stage is still the one
    // the finished read was issued for, because only advance moves it on.
    m_reading = false;
    if (is_stopped())
        return;
    switch (m_reader.stage()) {
    case SSIGFrameReader::Stage::TYPE: return handle_read_type(ec, n);
    case SSIGFrameReader::Stage::TLV_LENGTH: return handle_read_ssig_length(ec, n);
    case SSIGFrameReader::Stage::TLV_VALUE: return handle_read_ssig_value(ec, n);
    case SSIGFrameReader::Stage::HTTP_HEADER: return handle_read_http_header(ec, n);
    case SSIGFrameReader::Stage::HTTP_PAYLOAD: return handle_read_http_payload(ec, n);
    }
}

void SSIGClientConnection::handle_read_type(const boost::system::error_code& ec, std::size_t n)
{
    // The type is four bytes. advance moves the reader to TLV_LENGTH or HTTP_HEADER, or rejects
    // the value.
    if (ec || n != 4) {
        CLIENT_LOG(info) << "SSIG client connection error while reading SSIG packet type: " << ec.message();
        remove();
        return;
    }
    switch (m_reader.advance(n)) {
    case SSIGFrameReader::Verdict::NEXT_READ:
        if (m_reader.stage() == SSIGFrameReader::Stage::TLV_LENGTH)
            CLIENT_LOG(trace) << "SSIG packet type detected";
        else
            CLIENT_LOG(trace) << "HTTP packet type detected";
        read_next();
        return;
    default:
        CLIENT_LOG(info) << "Unknown SSIG packet type detected: " << m_reader.type_number();
        remove();
        return;
    }
}

void SSIGClientConnection::handle_read_ssig_length(const boost::system::error_code& ec, std::size_t n)
{
    if (ec || n != 4) {
        CLIENT_LOG(info) << "SSIG client connection error while reading SSIG APDU header: " << ec.message();
        remove();
        return;
    }
    // advance validates the length. The length is logged before the verdict is checked, so an
    // invalid value still shows up in the trace.
    const SSIGFrameReader::Verdict verdict = m_reader.advance(n);
    CLIENT_LOG(trace) << "SSIG packet value length: " << m_reader.tlv_length();
    if (verdict != SSIGFrameReader::Verdict::NEXT_READ) {
        CLIENT_LOG(info) << "SSIG client connection error while reading SSIG APDU header: invalid length";
        remove();
        return;
    }
    read_next();
}

void SSIGClientConnection::handle_read_ssig_value(const boost::system::error_code& ec, std::size_t n)
{
    if (ec) {
        CLIENT_LOG(info) << "SSIG client connection error while reading SSIG APDU body: " << ec.message();
        remove();
        return;
    }
    // No read is started here. The next one comes from do_handle_ssig after the forwarder
    // completes, or from the host's handling of the INVITE.
    m_reader.advance(n);
    const SSIGTLV& frame = *m_reader.tlv();
    const uint32_t command = frame.get_command_value();
    const SSIGMap map = frame.tokenize();
    // Released once the command and the map have been copied out, before the handling that
    // follows.
    m_reader.release_frame();
    handle_client_tlv(map, command);
    mark_activity();
}

void SSIGClientConnection::handle_client_tlv(const SSIGMap& map, uint32_t command)
{
    // Command 0 is the INVITE. It ends the first-frame deadline, as does a frame handed to the
    // forwarder; a dropped frame does not.
    if (command == 0) {
        end_first_frame_deadline();
        CLIENT_LOG(info) << "Received SSIG INVITE message from the client";
        m_host->handle_client_ssig_invite(shared_from_this(), map);
        return;
    }
    ssig_ksdp_forwarder_t forwarder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        forwarder = m_ksdp_forwarder;
    }
    if (!forwarder) {
        // Dropped, and nothing more is read: the first-frame deadline stays.
        CLIENT_LOG(debug) << "SSIG client connection no SSIG forwarding function defined";
        return;
    }
    end_first_frame_deadline();
    auto self = shared_from_this();
    // handle_ssig re-posts the result to the leg before any reader state is touched.
    forwarder(map, [self](const boost::system::error_code& e) { self->handle_ssig(e); });
}

void SSIGClientConnection::handle_read_http_header(const boost::system::error_code& ec, std::size_t n)
{
    // read_until reports not_found when the header buffer is full and the delimiter has not been
    // seen.
    if (ec == boost::asio::error::not_found) {
        CLIENT_LOG(info) << "SSIG client connection error while reading SSIG HTTP/POST header: too long "
                            "or missing terminator";
        remove();
        return;
    }
    if (ec) {
        CLIENT_LOG(info) << "SSIG client connection error while reading SSIG HTTP/POST header: "
                         << ec.message();
        remove();
        return;
    }
    // advance parses the content length; any verdict other than NEXT_READ drops the client.
    if (m_reader.advance(n) != SSIGFrameReader::Verdict::NEXT_READ) {
        CLIENT_LOG(debug) << "SSIG client connection error: HTTP/POST header contains invalid content length";
        remove();
        return;
    }
    CLIENT_LOG(trace) << "HTTP packet content length: " << m_reader.content_length();
    read_next();
    mark_activity();
}

void SSIGClientConnection::handle_read_http_payload(const boost::system::error_code& ec, std::size_t n)
{
    if (ec) {
        CLIENT_LOG(info) << "SSIG client connection error while reading SSIG HTTP/POST packet: "
                         << ec.message();
        remove();
        return;
    }
    m_reader.advance(n);
    // Like the TLV value, no read is started here; reading resumes only through another read_next
    // call.
    handle_client_xml(*m_reader.http());
    m_reader.release_frame();
    mark_activity();
}

void SSIGClientConnection::handle_ssig(const boost::system::error_code& ec)
{
    auto self = shared_from_this();
    post_to_leg([self, ec] { self->do_handle_ssig(ec); });
}

void SSIGClientConnection::do_handle_ssig(const boost::system::error_code& ec)
{
    // After an error the leg stays up, but no further read is started.
    if (is_stopped())
        return;
    if (ec) {
        CLIENT_LOG(info) << "SSIG client connection error while server writing SSIG SSL: " << ec.message();
        return;
    }
    CLIENT_LOG(trace)
        << "Forwarded the received SSIG client message to the server. Waiting for response from server ...";
    read_next();
}

// --- writes ----------------------------------------------------------------

void SSIGClientConnection::handle_server_xml_ssig(const char* xml, eVEXA_XML_TYPE type,
                                                  ssig_complete_handler_t completion)
{
    // The server's answer (a FAIL) ends a wait for its reconnection.
    auto self = shared_from_this();
    // Checked on the leg because m_waiting_for_server is only touched there. The frame below is
    // queued whether or not a wait was running.
    post_to_leg([self] {
        if (!self->m_waiting_for_server)
            return;
        self->m_waiting_for_server = false;
        LEG_LOG(self, info) << "A stanza from the server ends the wait for its reconnection";
        self->m_wait_timer->cancel();
    });
    write_xml(xml, type, std::move(completion));
}

void SSIGClientConnection::write_xml(const char* xml, eVEXA_XML_TYPE, ssig_complete_handler_t completion,
                                     bool own_fail)
{
    CLIENT_LOG(info) << "Sending " << ssig::get_ssig_xml_cmd(xml) << " message to the client ...";
    std::unique_ptr<SSIGHttp> frame(new SSIGHttp(SSIGPacket::Type_HTTP_REPLY));
    frame->build_ssig_packet(xml);
    // After a stop the completion is replaced by the empty one, but the frame is still queued.
    if (is_stopped())
        completion = empty_ssig_complete_handler;
    // The text between the REQUESTED and the NEGOTIATED tags is passed through sanitize_xml before
    // it is logged.
    CLIENT_LOG(trace) << "Sending SSIG XML message to the client: "
                      << peer_text(ssig::sanitize_xml(
                             ssig::sanitize_xml(xml ? xml : "", "<REQUESTED>", "</REQUESTED>"), "<NEGOTIATED>",
                             "</NEGOTIATED>"));
    enqueue(std::move(frame), std::move(completion), own_fail);
}

void SSIGClientConnection::handle_server_ksdp_ssig(const SSIGMap& map, ssig_complete_handler_t completion)
{
    std::unique_ptr<SSIGTLV> frame(new SSIGTLV());
    frame->build_ssig_packet(map);
    if (is_stopped())
        completion = empty_ssig_complete_handler;
    CLIENT_LOG(info) << "Sending " << ssig::get_ssig_tlv_cmd(reinterpret_cast<const char*>(frame->data()))
                     << " message to the client ...";
    enqueue(std::move(frame), std::move(completion));
}

void SSIGClientConnection::enqueue(std::unique_ptr<SSIGPacket> frame, ssig_complete_handler_t completion,
                                   bool own_fail)
{
    auto self = shared_from_this();
    post_to_leg([self, f = std::move(frame), c = std::move(completion), own_fail]() mutable {
        // Kept as a raw pointer only to recognise this frame in handle_write. The queue owns the
        // frame.
        if (own_fail)
            self->m_fail_frame = f.get();
        // A frame handed over after stop still goes to the socket (and fails
        // there once it is closed); its completion is not called.
        if (self->m_writes.push(std::move(f), std::move(c)) && self->m_handshake_done)
            self->write_front();
    });
}

void SSIGClientConnection::write_front()
{
    // The frame stays at the front of the queue until handle_write pops it, so the buffer passed
    // to async_write outlives the write.
    SSIGPacket& frame = m_writes.front();
    auto self = shared_from_this();
    boost::asio::async_write(
        *m_stream, boost::asio::buffer(frame.data(), frame.packet_size()),
        boost::asio::bind_executor(m_strand, [self](const boost::system::error_code& ec, std::size_t) {
            self->handle_write(ec);
        }));
}

void SSIGClientConnection::handle_write(const boost::system::error_code& ec)
{
    // Popped whether the write succeeded or not. A write error does not stop the chain; the error
    // only reaches the completion.
    SSIGWriteQueue::Entry done = m_writes.pop();
    if (done.frame.get() == m_fail_frame) {
        // Refused: no more is read from this client, so it goes a while after.
        m_fail_frame = nullptr;
        if (!is_stopped())
            arm_deadline(Deadline::AFTER_FAIL,
                         boost::asio::deadline_timer::traits_type::now() + m_timings.fail_close_delay);
    }
    if (!done.completion) {
        CLIENT_LOG(debug) << "handle_write SSIGClientConnection has no write handler";
    } else if (!is_stopped()) {
        done.completion(ec);
    }
    // After a stop, the socket closes once the last queued frame has gone out.
    if (!m_writes.empty())
        write_front();
    else if (is_stopped())
        close_socket();
}

void SSIGClientConnection::close_when_drained()
{
    // Otherwise it waits at most stop_drain. The timer closes the socket even if frames remain,
    // and handle_write closes it sooner if the queue empties first.
    if (m_writes.empty()) {
        close_socket();
        return;
    }
    auto self = shared_from_this();
    m_drain_timer->expires_from_now(m_timings.stop_drain);
    m_drain_timer->async_wait(counted([self](const boost::system::error_code&) { self->close_socket(); }));
}

void SSIGClientConnection::close_socket()
{
    // The flag makes repeated calls harmless: the drain timer's completion, handle_write and
    // handle_handshake may all reach here.
    if (m_closed)
        return;
    m_closed = true;
    m_drain_timer->cancel();
    // No TLS close alert: the socket just goes.
    boost::system::error_code ignored;
    m_stream->shutdown(tcp::socket::shutdown_both, ignored);
    m_stream->close(ignored);
}

// --- accessors ---------------------------------------------------------------

void SSIGClientConnection::set_ssig_ksdp_forwarder(ssig_ksdp_forwarder_t forwarder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ignored after stop, so the forwarders stop() cleared stay empty.
    if (!m_stopped)
        m_ksdp_forwarder = std::move(forwarder);
}

void SSIGClientConnection::set_ssig_xml_forwarder(ssig_xml_forwarder_t forwarder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stopped)
        m_xml_forwarder = std::move(forwarder);
}

void SSIGClientConnection::get_mitm_info(ssig::MitmInfoVector* out) const
{
    // A null target is ignored; otherwise the vector is copied out under m_mutex.
    if (!out)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    *out = m_mitm_info;
}

std::string SSIGClientConnection::get_session_id() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session_id;
}

std::string SSIGClientConnection::get_session_log_id() const
{
    return log_id();
}

std::string SSIGClientConnection::get_sni() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sni;
}

}  // namespace vexa
