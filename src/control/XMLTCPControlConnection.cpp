/*
 * Runs one control connection from the accept to its stop. It optionally performs a TLS handshake,
 * then repeatedly reads a newline-terminated header line and a document ending at the closing root
 * tag, parses the document into a command, carries it out and queues a reply. Replies and session
 * notifications share a bounded send queue. Whichever message finds no write under way starts the
 * writer, which sends gathered batches on the event loop and resumes paused reading once the queue
 * drains. A deadline timer, measured from the accept, closes a connection that does not finish its
 * handshake or deliver a first message in time.
 */
#include "XMLTCPControlConnection.h"

#include "CommonUtil.h"
#include "Config.h"
#include "ControlCommand.h"
#include "ControlMessage.h"
#include "PeerText.h"
#include "Tag.h"
#include "XMLTCPControlServer.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/bind/bind.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace vexa {

using boost::asio::ip::tcp;
namespace trivial = boost::log::trivial;
using boost::placeholders::_1;
using boost::placeholders::_2;

namespace {

// Matches the canonical textual UUID form: hex groups of 8, 4, 4, 4 and 12 digits in either case,
// joined by hyphens. It is used with regex_match, so the whole trimmed string must fit.
const char* const SESSION_LOG_ID_PATTERN =
    "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";
// 8+4+4+4+12 = 32 hex digits plus 4 hyphens gives 36, the length of a well-formed id; longer input
// is cut to this for the log.
constexpr std::size_t SESSION_LOG_ID_LENGTH = 36;

// One compiled pattern for every connection; matched on the control thread.
const boost::regex& session_log_id_pattern()
{
    // A function-local static is compiled once, on the first call, with thread-safe
    // initialisation; every connection keeps a reference to this one object.
    static const boost::regex pattern(SESSION_LOG_ID_PATTERN);
    return pattern;
}

// Feeds eight random_device draws through seed_seq, so the engine's large state is seeded from
// more than a single 32-bit value. The engine is returned by value.
std::mt19937 seeded_engine()
{
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937(seed);
}

}  // namespace

// Member initialisers run in declaration order, so m_socket is set before m_peer reads its remote
// endpoint. Any configured value other than "0" turns state-changed notifications on.
XMLTCPControlConnection::XMLTCPControlConnection(std::shared_ptr<socket_t> socket,
                                                 std::shared_ptr<XMLTCPControlServer> server,
                                                 boost::asio::io_service& io, ConnectionManager& cm)
    : m_server(std::move(server)),
      m_socket(std::move(socket)),
      m_io(io),
      m_cm(cm),
      m_peer(m_socket->remote_endpoint()),
      m_input(INPUT_BUFFER_LIMIT),
      m_send_queue(MAX_QUEUED_MESSAGES, SEND_QUEUE_BYTE_BUDGET),
      m_accepted(std::chrono::steady_clock::now()),
      m_deadline_timer(io),
      m_send_state_notifications(
          Config::get_instance()->get("TCPControlSendStateChangedNotifications") != "0"),
      m_log_id_pattern(session_log_id_pattern())
{
    // This is only the server's intent; start() checks that a TLS context can actually be
    // obtained.
    m_tls = m_server->use_secure_channel();
    BOOST_LOG_SEV(m_log, trivial::trace)
        << "Constructing XMLTCPControlConnection for " << endpoint_text(m_peer);
}

XMLTCPControlConnection::~XMLTCPControlConnection()
{
    BOOST_LOG_SEV(m_log, trivial::trace)
        << "Destroying XMLTCPControlConnection for " << endpoint_text(m_peer);
}

void XMLTCPControlConnection::start()
{
    // If TLS is wanted but no context is handed out, the connection falls back to plain TCP rather
    // than being dropped, and the fault is logged as fatal.
    if (m_tls && (!m_server->use_secure_channel(&m_ssl_context) || !m_ssl_context)) {
        BOOST_LOG_SEV(m_log, trivial::fatal)
            << "XMLTCPControlConnection configured to use TLS but a programming error prevents it.";
        m_tls = false;
    }
    // The deadline is armed before any read, so a peer that never sends is still closed. Its phase
    // depends on whether a handshake is expected first.
    arm_deadline(m_tls ? phase::handshake : phase::first_message);
    // Bytes that came before the accept (a broker queued behind a flood)
    // count at once: its own socket is the one asked at the accept.
    boost::system::error_code ec;
    // The error_code overload does not throw. Bytes already waiting at the accept clear the silent
    // flag at once, before the wait below completes.
    if (m_socket->available(ec) > 0 && !ec)
        m_silent = false;
    // Waiting for readability consumes nothing, so the TLS handshake or the header read later sees
    // the first bytes intact.
    m_socket->async_wait(socket_t::wait_read, boost::bind(&XMLTCPControlConnection::handle_first_bytes,
                                                          shared_from_this(), _1));
}

void XMLTCPControlConnection::handle_first_bytes(const boost::system::error_code& error)
{
    // stop() may have run while the wait was pending; the closed socket completes the wait with an
    // error, which is ignored here.
    if (m_stopping)
        return;
    boost::system::error_code ec = error;
    // Readable with nothing to read: the peer closed or reset without a word.
    const std::size_t available = ec ? 0 : m_socket->available(ec);
    if (ec || available == 0) {
        m_server->close_connection(shared_from_this());
        return;
    }
    m_silent = false;
    if (m_tls) {
        // The stream wraps the socket by reference. From here on a non-null m_ssl routes every
        // read and write through TLS.
        m_ssl = std::make_shared<ssl_stream_t>(*m_socket, *m_ssl_context);
        m_ssl->async_handshake(boost::asio::ssl::stream_base::server,
                               boost::bind(&XMLTCPControlConnection::handle_handshake, shared_from_this(), _1));
    } else {
        read_header();
    }
}

void XMLTCPControlConnection::admitted()
{
    // From now on, read errors and deadline expiries on this connection are logged individually
    // rather than only counted by the server.
    m_brokers = true;
    BOOST_LOG_SEV(m_log, trivial::info) << "Send <connection-state-changed> notification Enabled: "
                                        << (m_send_state_notifications ? 1 : 0);
}

void XMLTCPControlConnection::async_read_until(const char* delimiter, read_handler_t handler)
{
    // Binding shared_from_this keeps the connection alive until the handler runs. m_input is
    // capped at INPUT_BUFFER_LIMIT, so 4096 bytes without the delimiter end the read with
    // not_found. Bytes read past the delimiter stay buffered for the next read.
    auto bound = boost::bind(handler, shared_from_this(), _1, _2);
    if (m_ssl)
        boost::asio::async_read_until(*m_ssl, m_input, std::string(delimiter), bound);
    else
        boost::asio::async_read_until(*m_socket, m_input, std::string(delimiter), bound);
}

void XMLTCPControlConnection::read_header()
{
    async_read_until("\n", &XMLTCPControlConnection::handle_header_read);
}

// Both deadlines count from m_accepted, not from now. With example values of 5000 ms for the
// handshake and 10000 ms for the first message, a handshake that takes 3000 ms leaves 7000 ms for
// the message. Calling expires_at cancels any earlier wait, which then completes with an error.
void XMLTCPControlConnection::arm_deadline(phase awaited)
{
    m_phase = awaited;
    const auto& deadlines = m_server->deadlines();
    m_deadline_timer.expires_at(m_accepted + (awaited == phase::handshake ? deadlines.handshake
                                                                          : deadlines.first_message));
    m_deadline_timer.async_wait(boost::bind(&XMLTCPControlConnection::handle_deadline,
                                            shared_from_this(), _1, awaited));
}

// The awaited phase travels with the wait. Comparing it to m_phase discards a wait that was armed
// for a phase already passed.
void XMLTCPControlConnection::handle_deadline(const boost::system::error_code& error,
                                              phase awaited)
{
    // A wait that was cancelled, or overtaken by the next phase, is over.
    if (error || awaited != m_phase || m_stopping)
        return;
    // Only a broker's connection is written about: one over TLS, verified,
    // whose first message has not come. Any other is counted by the server.
    if (m_brokers)
        BOOST_LOG_SEV(m_log, trivial::warning)
            << "XMLTCPControlConnection: no complete message from " << endpoint_text(m_peer)
            << " within " << m_server->deadlines().first_message.count()
            << " ms of the accept; closing the control connection";
    // The connection is closed whether or not it was admitted; only the warning depends on
    // admission.
    m_server->close_connection(shared_from_this());
}

void XMLTCPControlConnection::handle_handshake(const boost::system::error_code& error)
{
    // Handshake completions after stop() carry an error and must not reach SSL_get_verify_result
    // or close the connection a second time.
    if (m_stopping)
        return;  // closed by this side, a deadline for one
    if (!error) {
        // Verified: the broker's certificate was asked for and checked.
        if (!m_server->admit_broker(shared_from_this()))
            return;
        read_header();
        // Re-arming for the first message makes the pending handshake wait stale. Because the
        // timer counts from the accept, time spent in the handshake is charged to the first
        // message as well.
        arm_deadline(phase::first_message);
        return;
    }
    // Not yet a broker's: the server counts it. Why is worth a debug record
    // (a broker refused for its certificate names the reason); the TLS
    // library's error queue is cleared, never printed.
    std::string refusal;
    // A failed certificate check leaves a non-OK verify result, which is named by its X509 string.
    // A handshake that ended because no certificate was sent is named by the error's message. Any
    // other failure leaves refusal empty, and no record is written.
    const long verify = SSL_get_verify_result(m_ssl->native_handle());
    if (verify != X509_V_OK)
        refusal = X509_verify_cert_error_string(verify);
    else if (error.category() == boost::asio::error::get_ssl_category() &&
             ERR_GET_REASON(static_cast<unsigned long>(error.value())) ==
                 SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
        refusal = error.message();
    if (!refusal.empty())
        BOOST_LOG_SEV(m_log, trivial::debug)
            << "*** XMLTCPControlConnection: refused the control connection from "
            << endpoint_text(m_peer) << ": certificate verification failed: " << refusal;
    // Clears this thread's OpenSSL error queue, so leftover entries are not picked up by a later
    // TLS operation on the same thread.
    ERR_clear_error();
    m_server->close_connection(shared_from_this());
}

void XMLTCPControlConnection::handle_header_read(const boost::system::error_code& error,
                                                 std::size_t bytes)
{
    // Reads completing after stop() report the closed socket; they are dropped quietly.
    if (error && m_stopping)
        return;  // closed by this side
    BOOST_LOG_SEV(m_log, trivial::info)
        << "Header received by the XMLTCP control server (remote endpoint: "
        << endpoint_text(m_peer) << ")";
    // The 4096-byte buffer filled up without a newline. Everything buffered is discarded and
    // reading starts over, so the connection stays open.
    if (error == boost::asio::error::not_found) {
        BOOST_LOG_SEV(m_log, trivial::error)
            << "*** XMLTCPControlConnection::Input buffer overflowed before end of line detected";
        m_input.consume(m_input.size());
        read_header();
        return;
    }
    if (error) {
        // Before it is a broker's the server only counts it.
        if (m_brokers)
            BOOST_LOG_SEV(m_log, trivial::error)
                << "*** XMLTCPControlConnection::Error on header-read: value=" << error.value()
                << "; message=" << error.message();
        m_server->close_connection(shared_from_this());
        return;
    }

    const auto begin = boost::asio::buffers_begin(m_input.data());
    // On success, bytes includes the '\n'; subtracting one drops it. For example, "abc\n" gives
    // bytes = 4 and line "abc". A preceding '\r' would remain in the line.
    const std::string line(begin, begin + static_cast<std::ptrdiff_t>(bytes - 1));
    // Only the line is consumed; anything after it stays buffered for the document read.
    m_input.consume(bytes);
    BOOST_LOG_SEV(m_log, trivial::trace) << "Header received by the XMLTCP: " << peer_text(line);

    // The header is parsed with the TLS flag and m_no_known_token_yet. A header judged bad ends
    // the connection.
    m_header = ControlHeader::parse(line, m_no_known_token_yet, m_tls);
    BOOST_LOG_SEV(m_log, trivial::debug) << peer_text(m_header.walk);
    if (m_header.bad) {
        BOOST_LOG_SEV(m_log, trivial::error)
            << "Bad XML from " << endpoint_text(m_peer) << ". Closing connection.";
        m_server->close_connection(shared_from_this());
        return;
    }
    // Lines before the protocol is seen are read and passed over one by one, each still checked by
    // parse.
    if (!m_header.protocol_seen) {
        read_header();
        return;
    }
    // The document body is read until the closing root tag, against the same 4096-byte cap.
    async_read_until("</kavri-sg>", &XMLTCPControlConnection::handle_xml_read);
}

void XMLTCPControlConnection::handle_xml_read(const boost::system::error_code& error,
                                              std::size_t bytes)
{
    // Errors caused by this side's own close are dropped without logging or a second close.
    if (error && m_stopping)
        return;  // closed by this side
    BOOST_LOG_SEV(m_log, trivial::debug)
        << "XML received (read: " << bytes << "; header length: " << m_header.length << ")";
    // The document overflowed the buffer before its closing tag. It is discarded, and the next
    // read looks for a header line again.
    if (error == boost::asio::error::not_found) {
        BOOST_LOG_SEV(m_log, trivial::error)
            << "*** XMLTCPControlConnection::Input buffer overflowed before closing XML tag detected";
        m_input.consume(m_input.size());
        read_header();
        return;
    }
    if (error) {
        // Before it is a broker's the server only counts it.
        if (m_brokers)
            BOOST_LOG_SEV(m_log, trivial::error)
                << "*** XMLTCPControlConnection::Error while reading from TCP socket: "
                << error.message();
        m_server->close_connection(shared_from_this());
        return;
    }

    // The first complete document ends the deadline phase. The cancelled wait completes with an
    // error and returns, so the connection may then idle indefinitely.
    if (m_phase != phase::established) {
        m_phase = phase::established;
        m_deadline_timer.cancel();
    }
    // A plain connection's first complete message makes it a broker's; over
    // the limit it is closed and the message is neither carried out nor
    // answered.
    if (!m_brokers && !m_server->admit_broker(shared_from_this()))
        return;

    // Stays true when parsing throws, so a malformed document is logged and the next command is
    // still read. Only dispatch returning false (shutdown) stops reading.
    bool read_on = true;
    try {
        // Exactly the document: what follows it is the start of the next header.
        const auto begin = boost::asio::buffers_begin(m_input.data());
        // bytes ends with the closing tag. async_read_until may have read further, and that
        // remainder is the next header.
        const std::string document(begin, begin + static_cast<std::ptrdiff_t>(bytes));
        m_input.consume(bytes);

        // Parsing can throw; the catch below logs the error, and no reply is sent.
        const ControlCommand command = ControlCommand::parse(document.data(), document.size());
        BOOST_LOG_SEV(m_log, trivial::info) << "Received command: " << peer_text(command.name);
        log_parameters(command);
        // Checked after parsing and before dispatch, so no command acts once stop() has begun.
        if (m_stopping) {
            BOOST_LOG_SEV(m_log, trivial::info)
                << "XMLTCPControlConnection::handle_xml_read: Ignoring received XML message <"
                << peer_text(command.name) << "> message because we are stopping";
            return;
        }
        read_on = dispatch(command);
    } catch (const std::exception& e) {
        BOOST_LOG_SEV(m_log, trivial::error)
            << "*** XMLTCPControlConnection::Error while parsing XML command: " << peer_text(e.what());
    }
    // Skipped after shutdown or stop, so no further read is armed and the pending handlers can
    // release the connection.
    if (read_on && !m_stopping)
        read_next_command();
}

void XMLTCPControlConnection::read_next_command()
{
    // Replies may push the queue past its budget. For example, with 17 MiB held against the 16 MiB
    // budget, reading pauses; release_written resumes it below 8 MiB. A queue exactly at budget
    // still reads.
    const std::size_t held = m_send_queue.bytes();
    if (held <= m_send_queue.byte_budget()) {
        read_header();
        return;
    }
    // Resumed by handle_write once the broker has taken half of it.
    m_reading_paused = true;
    BOOST_LOG_SEV(m_log, trivial::warning)
        << "XMLTCPControlConnection: " << held << " bytes of replies queued for "
        << endpoint_text(m_peer) << "; no further command is read until the broker takes them";
}

void XMLTCPControlConnection::log_parameters(const ControlCommand& command)
{
    // Each parameter gets one log line. A duplicate is logged only as a warning; its value is not
    // shown.
    for (const auto& p : command.parameters) {
        if (p.duplicate) {
            BOOST_LOG_SEV(m_log, trivial::warning)
                << "Parameter: " << peer_text(p.name) << " appeared twice. Second occurrence ignored.";
        } else if (p.name == "ctag" || p.name == "rtag") {
            // A session tag is a credential: only its session id is logged.
            BOOST_LOG_SEV(m_log, trivial::info)
                << "Parameter: " << p.name << " session-id portion of the value: "
                << peer_text(Tag(p.value).get_session_id());
        } else {
            BOOST_LOG_SEV(m_log, trivial::info)
                << "Parameter: " << peer_text(p.name) << " Value: " << peer_text(p.value);
        }
    }
}

// Command names are matched exactly. An unknown name gets no reply, is logged, and reading
// continues.
bool XMLTCPControlConnection::dispatch(const ControlCommand& command)
{
    const std::string& name = command.name;
    if (name == "init")
        process_init();
    else if (name == "reset")
        process_reset();
    else if (name == "shutdown") {
        // Shutdown queues no reply. Returning false leaves no read armed after it.
        m_server->shutdown();
        return false;
    } else if (name == "get-info")
        process_get_info();
    else if (name == "get-counters")
        process_get_counters();
    else if (name == "get-json-session-statistics")
        process_get_json_session_statistics();
    else if (name == "add-connection")
        process_add_connection(command.params);
    else if (name == "remove-connection")
        process_remove_connection(command.params);
    else
        BOOST_LOG_SEV(m_log, trivial::error)
            << "*** XMLTCPControlConnection::Received unknown XML command <" << peer_text(name)
            << "> - ignoring";
    return true;
}

void XMLTCPControlConnection::process_init()
{
    // init and reset are idempotent: each replies "ok" whether or not the state changed.
    if (m_server->is_online())
        BOOST_LOG_SEV(m_log, trivial::trace) << "Ignoring multiple inits";
    else
        m_server->set_online(true);
    send_reply("init", {{"result", "ok"}});
}

void XMLTCPControlConnection::process_reset()
{
    if (!m_server->is_online())
        BOOST_LOG_SEV(m_log, trivial::trace) << "Ignoring multiple resets";
    else
        m_server->set_online(false);
    send_reply("reset", {{"result", "ok"}});
}

void XMLTCPControlConnection::process_get_info()
{
    // The state reported is read at reply time, so it reflects any init or reset already handled.
    send_reply("get-info", {{"build-id", get_build_id()},
                            {"result", "ok"},
                            {"state", m_server->is_online() ? "online" : "offline"}});
}

void XMLTCPControlConnection::process_get_counters()
{
    // "result" is inserted first. A statistic with that same name would overwrite it, since
    // operator[] replaces existing keys.
    std::map<std::string, std::string> entries{{"result", "ok"}};
    for (const auto& counter : m_cm.get_statistics())
        entries[counter.first] = counter.second;
    send_reply("get-counters", entries);
}

void XMLTCPControlConnection::process_get_json_session_statistics()
{
    // This reply bypasses send_reply, so it repeats the stop check itself.
    if (m_stopping) {
        BOOST_LOG_SEV(m_log, trivial::info)
            << "Skipping sending a <get-json-session-statistics> reply because we are stopping";
        return;
    }
    // std::clock measures processor time used by the process, not elapsed wall time. The logged
    // tick count is therefore CPU cost.
    const std::clock_t before = std::clock();
    std::string json;
    m_cm.populate_json_session_statistics(json);
    BOOST_LOG_SEV(m_log, trivial::info) << "JSON session statistics generated in "
                                        << (std::clock() - before) << " clock ticks";
    // Passing the current header's id marks the message as a reply, so it may exceed the byte
    // budget.
    send_connection_msg(control_message::json_statistics_body(json), &m_header.id);
}

void XMLTCPControlConnection::process_remove_connection(
    const std::map<std::string, std::string>& params)
{
    const auto it = params.find("rtag");
    // The exception reaches handle_xml_read, which logs it. No reply is sent and no teardown
    // happens.
    if (it == params.end())
        throw std::runtime_error("remove-connection missing required rtag field");
    const std::string rtag = it->second;
    // The broker's answer does not wait for the teardown.
    send_reply("remove-connection", {{"result", "ok"}});
    BOOST_LOG_SEV(m_log, trivial::info)
        << "*** XMLTCPControlConnection::Processing remove-connection cmd";
    m_cm.teardown_connection(rtag);
}

void XMLTCPControlConnection::process_add_connection(const std::map<std::string, std::string>& params)
{
    // While offline, the reply reports "Invalid" with an empty rtag, and no fields are checked.
    if (!m_server->is_online()) {
        BOOST_LOG_SEV(m_log, trivial::error)
            << "Received add-connection message when server is not online.";
        send_reply("add-connection", {{"result", "Invalid"}, {"rtag", ""}});
        return;
    }
    // The first missing required field throws, checked in the order ip-address, tcp-port, ctag,
    // connection-id. The exception is logged by handle_xml_read, and no reply is sent.
    const auto required = [&params](const char* name) {
        const auto it = params.find(name);
        if (it == params.end())
            throw std::runtime_error(std::string("add-connection missing required ") + name +
                                     " field");
        return it->second;
    };
    // Absent optional fields fall back to the configured defaults, and the value used for sg-sni
    // is echoed in the reply.
    const auto optional = [&params](const char* name, const char* default_key) {
        const auto it = params.find(name);
        return it != params.end() ? it->second : Config::get_instance()->get(default_key);
    };
    const std::string ip_address = required("ip-address");
    const std::string server_sni = optional("server-sni", "DefaultServerSni");
    const std::string sg_sni = optional("sg-sni", "DefaultSgSni");
    const std::string tcp_port = required("tcp-port");
    const std::string ctag = required("ctag");
    const std::string connection_id = required("connection-id");

    // The broker's connection-id doubles as the session log id when it is a well-formed UUID;
    // otherwise a fresh one is generated.
    const std::string session_log_id = session_log_id_for(connection_id);
    BOOST_LOG_SEV(m_log, trivial::debug)
        << VEXA_LOG_SESSION_LOG_ID(session_log_id) << "===> connection added";

    // The session keeps both callbacks, and with them this connection.
    auto self = shared_from_this();
    // Both callbacks capture copies of these strings, so they stay valid however long the session
    // keeps the callbacks.
    const std::string session_id = Tag(ctag).get_session_id();
    StateCallback state_callback = [self, connection_id, session_id](eSESSION_STATE state) {
        self->handle_connection_state_change(connection_id, session_id, state);
    };
    ClosedCallback closed_callback = [self, connection_id](const std::string& reason) {
        self->handle_connection_terminated(connection_id, reason);
    };
    // An empty rtag means the manager did not add the connection, and the reply then reports
    // "Invalid".
    const std::string rtag =
        m_cm.add_connection(ip_address, tcp_port, sg_sni, server_sni, ctag, connection_id,
                            session_log_id, std::move(state_callback), std::move(closed_callback));
    send_reply("add-connection",
               {{"result", rtag.empty() ? "Invalid" : "ok"}, {"rtag", rtag}, {"sg-sni", sg_sni}});
}

std::string XMLTCPControlConnection::session_log_id_for(const std::string& connection_id)
{
    // Surrounding whitespace is dropped first. For example, " 123e4567-e89b-12d3-a456-426614174000
    // " is returned trimmed, unchanged otherwise.
    const std::string trimmed = boost::algorithm::trim_copy(connection_id);
    if (!trimmed.empty() && boost::regex_match(trimmed, m_log_id_pattern))
        return trimmed;

    // The engine is seeded on first use and reused afterwards. The generator holds a reference to
    // it, so each call advances m_random.
    if (!m_random)
        m_random = seeded_engine();
    boost::uuids::basic_random_generator<std::mt19937> generate(*m_random);
    const std::string fresh = boost::uuids::to_string(generate());
    if (trimmed.empty()) {
        BOOST_LOG_SEV(m_log, trivial::trace)
            << VEXA_LOG_SESSION_LOG_ID(fresh)
            << "No Session Log ID was provided; a new one has been generated: " << fresh;
    } else if (trimmed.size() <= SESSION_LOG_ID_LENGTH) {
        BOOST_LOG_SEV(m_log, trivial::info)
            << VEXA_LOG_SESSION_LOG_ID(fresh) << "Received Session Log ID (" << peer_text(trimmed)
            << ") was not in the correct format; a new one has been generated: " << fresh;
    } else {
        BOOST_LOG_SEV(m_log, trivial::info)
            << VEXA_LOG_SESSION_LOG_ID(fresh) << "Received Session Log ID ("
            << peer_text(trimmed.substr(0, SESSION_LOG_ID_LENGTH))
            << "...) was too long; a new one has been generated: " << fresh;
    }
    return fresh;
}

void XMLTCPControlConnection::send_reply(const std::string& command,
                                         const std::map<std::string, std::string>& entries)
{
    // After stop() the reply is not formatted or queued at all.
    if (m_stopping) {
        BOOST_LOG_SEV(m_log, trivial::info)
            << "Skipping sending a <" << command << "> reply because we are stopping";
        return;
    }
    send_connection_msg(control_message::reply_body(command, entries), &m_header.id);
}

void XMLTCPControlConnection::handle_connection_state_change(const std::string& connection_id,
                                                             const std::string& session_id,
                                                             eSESSION_STATE state)
{
    // Raised with a relay or signalling mutex held: nothing may escape.
    try {
        // Notifications turned off in the configuration return here silently.
        if (!m_send_state_notifications)
            return;
        // Only ACTIVE, INTERRUPTED and PENDING_RESUME are sent to the broker. Any other state is
        // logged as an error and dropped.
        switch (state) {
        case ACTIVE:
        case INTERRUPTED:
        case PENDING_RESUME:
            send_connection_state_changed_msg(connection_id, session_id, session_state_name(state));
            break;
        default:
            BOOST_LOG_SEV(m_log, trivial::error)
                << "Failed to send a <connection-state-changed> XML notification because "
                   "session-state="
                << static_cast<int>(state) << " is unknown: session-id=" << peer_text(session_id);
            break;
        }
    } catch (...) {
    }
}

void XMLTCPControlConnection::handle_connection_terminated(const std::string& connection_id,
                                                           const std::string& reason)
{
    try {
        // stop() clears m_socket_open. Sessions ending afterwards, including those torn down by
        // the shutdown, send nothing.
        if (!m_socket_open) {
            BOOST_LOG_SEV(m_log, trivial::trace)
                << "not sending connection-close notification: reason=" << reason
                << " because the socket is not open";
            return;
        }
        BOOST_LOG_SEV(m_log, trivial::info)
            << "===> sending <connection-closed> notification: reason=" << reason;
        send_connection_closed_msg(connection_id, reason);
    } catch (...) {
    }
}

void XMLTCPControlConnection::send_connection_state_changed_msg(const std::string& connection_id,
                                                                const std::string& session_id,
                                                                const std::string& state)
{
    if (m_stopping) {
        BOOST_LOG_SEV(m_log, trivial::info) << "Skipping sending a <connection-state-changed> XML "
                                               "notification because we are stopping";
        return;
    }
    BOOST_LOG_SEV(m_log, trivial::info) << "Sending <connection-state-changed> XML notification: state="
                                        << state << " session-id=" << peer_text(session_id);
    // A null reply_id marks a notification, which must fit the byte budget or the connection is
    // closed.
    send_connection_msg(control_message::state_changed_body(connection_id, session_id, state),
                        nullptr);
}

void XMLTCPControlConnection::send_connection_closed_msg(const std::string& connection_id,
                                                         const std::string& reason)
{
    if (m_stopping) {
        BOOST_LOG_SEV(m_log, trivial::info)
            << "Skipping sending a <connection-closed> XML notification because we are stopping";
        return;
    }
    send_connection_msg(control_message::closed_body(connection_id, reason), nullptr);
}

void XMLTCPControlConnection::send_connection_msg(const std::string& body, const std::string* reply_id)
{
    // Once an overflow has been handled, every later message is dropped at once. This covers
    // replies and notifications from any thread.
    if (m_dead)
        return;
    using queue_t = concurrent_queue<message_t>;
    // A reply answers a command already read, and reading stops while the
    // budget is exceeded; a notification has no such brake, so it must fit.
    const queue_t::budget mode = reply_id ? queue_t::budget::exceed : queue_t::budget::enforce;
    // Laid out here, outside the lock; the id is written in as the message
    // takes its place, so ids rise in wire order.
    message_t message(reply_id, body);
    // Set by push when this message took the queue from idle to busy; only then must this caller
    // start the writer.
    bool start = false;
    const queue_t::push_result result = m_send_queue.push(
        message, mode, [](message_t& m, uint32_t id) { return m.stamp(id); }, start);
    if (result == queue_t::push_result::pushed) {
        if (start)
            start_writing();
        return;
    }
    // An inactive queue means stop() has run. The exchange lets just the first failing push log
    // and post the close, however many threads overflow at once.
    if (result == queue_t::push_result::inactive || m_dead.exchange(true))
        return;

    // The broker stopped reading. The raising thread may hold a relay or
    // signalling mutex, so the closing runs later on the control thread.
    if (result == queue_t::push_result::full)
        BOOST_LOG_SEV(m_log, trivial::error)
            << "XMLTCPControlConnection: send queue full (" << MAX_QUEUED_MESSAGES
            << " messages); closing the control connection to " << endpoint_text(m_peer);
    else
        BOOST_LOG_SEV(m_log, trivial::error)
            << "XMLTCPControlConnection: send queue over its budget (" << SEND_QUEUE_BYTE_BUDGET
            << " bytes); closing the control connection to " << endpoint_text(m_peer);
    // Only a weak reference is posted: if the connection is gone by the time the loop runs, the
    // close is skipped.
    std::weak_ptr<XMLTCPControlConnection> weak = shared_from_this();
    boost::asio::post(m_io, [weak] {
        if (auto self = weak.lock())
            self->m_server->close_connection(self);
    });
}

void XMLTCPControlConnection::start_writing()
{
    // Only a weak reference travels: a wake-up left behind in a loop that
    // has ended must not keep the connection, and with it the server, alive.
    auto write = [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->write_queued();
    };
    try {
        // On the loop thread, defer runs the write after the current handler. From another thread,
        // post wakes the loop, and each wake-up is counted for wakeups().
        if (m_io.get_executor().running_in_this_thread()) {
            // Queued on the loop itself: written once the handler that queued
            // it is done (a reply after its command's work, remove-connection's
            // teardown included), at no cost of a wake-up.
            boost::asio::defer(m_io, std::move(write));
        } else {
            boost::asio::post(m_io, std::move(write));
            m_wakeups.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        BOOST_LOG_SEV(m_log, trivial::warning) << "XMLTCPControlConnection::send_thread: Detected "
                                                  "an exception while posting async_write_reply()";
        // What is queued stays; the next message queued tries again.
        m_send_queue.give_back_start();
    }
}

void XMLTCPControlConnection::write_queued()
{
    // take moves up to 64 messages into m_writing and returns how many, so an empty queue ends the
    // loop. Messages queued later find the writer busy and post nothing.
    while (m_send_queue.take(m_writing, MAX_MESSAGES_PER_WRITE) > 0) {
        m_write_buffers.clear();
        for (const auto& m : m_writing)
            m_write_buffers.emplace_back(m.data(), m.size());
        // A started write returns here; handle_write continues the loop when it completes.
        if (write_some())
            return;
        // It could not be started: its messages are dropped, the next tried.
        release_written();
    }
}

// async_write_some may send only part of the gathered buffers; handle_write learns how much from
// bytes.
bool XMLTCPControlConnection::write_some()
{
    try {
        auto handler = boost::bind(&XMLTCPControlConnection::handle_write, shared_from_this(), _1, _2);
        if (m_ssl)
            m_ssl->async_write_some(m_write_buffers, handler);
        else
            m_socket->async_write_some(m_write_buffers, handler);
        return true;
    } catch (...) {
        BOOST_LOG_SEV(m_log, trivial::warning)
            << "XMLTCPControlConnection::send_thread: Detected an exception in async_write_reply()";
        return false;
    }
}

void XMLTCPControlConnection::handle_write(const boost::system::error_code& error, std::size_t bytes)
{
    // The rest of a partial write goes on unless the connection stopped
    // meanwhile: nothing is written once the socket is closed.
    if (!error && !m_stopping) {
        // Drops the fully written buffers. For example, with 100, 50 and 200 bytes queued and 180
        // written, the first two go (150 bytes). The third is advanced by the remaining 30,
        // leaving 170 bytes.
        auto written = m_write_buffers.begin();
        while (written != m_write_buffers.end() && bytes >= written->size())
            bytes -= (written++)->size();
        m_write_buffers.erase(m_write_buffers.begin(), written);
        if (!m_write_buffers.empty()) {
            // Advancing a const_buffer moves its start forward by that many bytes, shortening it
            // in place.
            m_write_buffers.front() += bytes;
            BOOST_LOG_SEV(m_log, trivial::trace)
                << "-------> XMLTCPControlConnection::handle_write - Partial write - "
                << boost::asio::buffer_size(m_write_buffers) << " bytes remaining";
            if (write_some())
                return;
        }
    }
    // The messages are released with this handler; a write error leaves the
    // connection open until a read fails.
    if (error)
        BOOST_LOG_SEV(m_log, trivial::error)
            << "Error: XMLTCPControlConnection::handle_write - exception value=" << error.value()
            << "; message=" << error.message();
    // Every message of the batch is released here, whether fully written, cut short by an error or
    // abandoned on stop. Then the next batch is taken.
    release_written();
    write_queued();
}

void XMLTCPControlConnection::release_written()
{
    // The batch's bytes are summed before clearing, so the queue can deduct exactly what it
    // accounted for at push.
    std::size_t bytes = 0;
    for (const auto& m : m_writing)
        bytes += m.size();
    m_writing.clear();
    const std::size_t held = m_send_queue.release(bytes);
    // release returns the bytes still held. Reading resumes only once that falls strictly below
    // half the budget, 8 MiB. The gap to the 16 MiB pause point keeps reading from toggling on
    // each write.
    if (m_reading_paused && held < m_send_queue.byte_budget() / 2 && !m_stopping) {
        m_reading_paused = false;
        read_header();
    }
}

void XMLTCPControlConnection::stop()
{
    // The exchange makes stop() idempotent: only the first caller proceeds, whatever thread it is
    // on.
    if (m_stopping.exchange(true))
        return;
    // Cancelling the timer completes its wait with an error, so handle_deadline returns without
    // closing.
    m_deadline_timer.cancel();
    m_send_queue.deactivate();  // queued messages are dropped unsent; a write under way completes
    // Cleared before the close, so a concurrent terminated callback sees the socket closed and
    // queues no notification.
    m_socket_open = false;
    boost::system::error_code error;
    // Closing completes every pending read, wait and handshake with an error. Their handlers see
    // m_stopping and return.
    m_socket->close(error);  // no close-notify under TLS
    if (error)
        BOOST_LOG_SEV(m_log, trivial::error)
            << "XMLTCPControlConnection::stop: Error - an exception occurred when closing the socket: "
            << error.message();
}

}  // namespace vexa
