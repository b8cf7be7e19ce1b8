// One broker's control connection: optional TLS handshake, the reader that
// frames header lines and documents within a 4096-byte input buffer, the
// command handlers and their replies, the session notifications, and the
// bounded send queue that the control event loop writes out.
//
// The send queue is bounded by a count of messages and by a budget of bytes.
// A notification that does not fit ends the connection; a reply may pass the
// budget, but while the queue holds more than the budget no further command
// is read, until the writes have drained it below half.
//
// Until its first complete message a connection runs against the server's
// deadlines (TLS handshake, first message; both from the accept) and is
// closed when one passes; after it, it may idle for ever.
//
// A connection is not yet a broker's until its TLS handshake (which verifies
// the broker's certificate) completed, or over plain TCP until its first
// complete message arrived; the server then admits it (admitted()) or closes
// it. Until then its failures are counted by the server, not logged one by
// one. Its first read waits for its first bytes only, to tell a silent
// connection from one that has begun to speak.
//
// Sending: a message takes its id and its place in the send queue in one
// step under the queue's mutex, so ids rise in wire order. The loop writes
// the queue out, one write at a time (each of the messages queued then, up
// to MAX_MESSAGES_PER_WRITE), in queue order, the next when the last has
// completed, until it finds the queue empty; the rest of a partial write
// goes on only while the connection is not stopping, so nothing is written
// on a closed socket. The message that finds no write under way starts the
// writing: queued on the loop thread (a reply), once the handler that queued
// it is done; queued on another thread (a notification), by posting one
// wake-up to the loop. The messages queued after it, until the loop finds
// the queue empty again, post nothing.
//
// Threads: reads, commands, writes, deadlines and stop run on the control
// event-loop thread; notifications are raised on relay, auxiliary and
// main-loop threads (and on the loop thread), and only format and queue.
// Locks: the send queue's mutex is a leaf (nothing else is locked or called
// while it is held). Flags read across threads are atomic; the header
// fields, the messages being written, the reading pause, the deadline phase
// and the silent and broker's flags are touched on the loop thread only.
#pragma once

#include "ConcurrentQueue.h"
#include "ConnectionManager.h"
#include "ControlHeader.h"
#include "Log.h"
#include "OutgoingControlMessage.h"
#include "SessionState.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/regex.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vexa {

class XMLTCPControlServer;
struct ControlCommand;

class XMLTCPControlConnection : public std::enable_shared_from_this<XMLTCPControlConnection> {
public:
    static constexpr std::size_t INPUT_BUFFER_LIMIT = 4096;
    static constexpr std::size_t MAX_QUEUED_MESSAGES = 10000;
    static constexpr std::size_t SEND_QUEUE_BYTE_BUDGET = 16 * 1024 * 1024;
    // Queued messages gathered into one write (the most a gathering write
    // of the socket takes at once).
    static constexpr std::size_t MAX_MESSAGES_PER_WRITE = 64;

    using socket_t = boost::asio::ip::tcp::socket;
    using ssl_stream_t = boost::asio::ssl::stream<socket_t&>;
    using message_t = OutgoingControlMessage;

    // Reads the peer's endpoint; throws system_error when the peer has gone.
    XMLTCPControlConnection(std::shared_ptr<socket_t> socket,
                            std::shared_ptr<XMLTCPControlServer> server,
                            boost::asio::io_service& io, ConnectionManager& cm);
    ~XMLTCPControlConnection();
    XMLTCPControlConnection(const XMLTCPControlConnection&) = delete;
    XMLTCPControlConnection& operator=(const XMLTCPControlConnection&) = delete;

    // Waits for the first bytes (then the handshake or the first header
    // follows) and arms the deadline. Called with the server's table mutex
    // held.
    void start();
    // Now a broker's, within the limit. Called with the server's table
    // mutex held.
    void admitted();
    // Drops queued messages and closes the socket; a write under way ends
    // with its completion. Waits for nothing. Idempotent; never takes the
    // server's table mutex. Loop thread (or any thread once the loop has
    // ended).
    void stop();

    const boost::asio::ip::tcp::endpoint& peer() const { return m_peer; }
    std::chrono::steady_clock::time_point accepted() const { return m_accepted; }
    // No byte has arrived since the accept. Loop thread.
    bool silent() const { return m_silent; }
    // Bytes of the messages queued or being written.
    std::size_t queued_bytes() const { return m_send_queue.bytes(); }
    // Wake-ups posted to the loop by messages queued on other threads.
    uint64_t wakeups() const { return m_wakeups.load(std::memory_order_relaxed); }

    // Session callbacks, raised on any thread; they only format and queue.
    void handle_connection_state_change(const std::string& connection_id,
                                        const std::string& session_id, eSESSION_STATE state);
    void handle_connection_terminated(const std::string& connection_id, const std::string& reason);

private:
    using read_handler_t = void (XMLTCPControlConnection::*)(const boost::system::error_code&,
                                                              std::size_t);
    // What the connection has yet to deliver before its deadline.
    enum class phase { handshake, first_message, established };

    void arm_deadline(phase awaited);
    void handle_deadline(const boost::system::error_code& error, phase awaited);

    void handle_first_bytes(const boost::system::error_code& error);
    void async_read_until(const char* delimiter, read_handler_t handler);
    void read_header();
    // Reads the next command unless the broker is not taking its replies.
    void read_next_command();
    void handle_handshake(const boost::system::error_code& error);
    void handle_header_read(const boost::system::error_code& error, std::size_t bytes);
    void handle_xml_read(const boost::system::error_code& error, std::size_t bytes);
    void log_parameters(const ControlCommand& command);
    // False when nothing more is to be read ("shutdown").
    bool dispatch(const ControlCommand& command);

    void process_init();
    void process_reset();
    void process_get_info();
    void process_get_counters();
    void process_get_json_session_statistics();
    void process_add_connection(const std::map<std::string, std::string>& params);
    void process_remove_connection(const std::map<std::string, std::string>& params);
    std::string session_log_id_for(const std::string& connection_id);

    void send_reply(const std::string& command, const std::map<std::string, std::string>& entries);
    void send_connection_state_changed_msg(const std::string& connection_id,
                                           const std::string& session_id, const std::string& state);
    void send_connection_closed_msg(const std::string& connection_id, const std::string& reason);
    // Frames body with the next id and queues it; a null reply_id marks a
    // notification.
    void send_connection_msg(const std::string& body, const std::string* reply_id);

    // The queue went from idle to busy: writes at once on the loop thread,
    // else posts one wake-up to the loop.
    void start_writing();
    // Loop thread: writes what is queued, or finds the queue empty and ends.
    void write_queued();
    // Writes (part of) m_write_buffers; false when it could not be started.
    bool write_some();
    void handle_write(const boost::system::error_code& error, std::size_t bytes);
    // The messages being written left the queue's care (written, failed or
    // dropped).
    void release_written();

    const std::shared_ptr<XMLTCPControlServer> m_server;
    const std::shared_ptr<socket_t> m_socket;
    boost::asio::io_service& m_io;
    ConnectionManager& m_cm;
    boost::asio::ip::tcp::endpoint m_peer;

    boost::asio::streambuf m_input;
    logger_t m_log;
    bool m_tls = false;
    boost::asio::ssl::context* m_ssl_context = nullptr;
    std::shared_ptr<ssl_stream_t> m_ssl;

    concurrent_queue<message_t> m_send_queue;
    // The write under way: its messages and what of them is not yet
    // written. Loop thread.
    std::vector<message_t> m_writing;
    std::vector<boost::asio::const_buffer> m_write_buffers;
    std::atomic<uint64_t> m_wakeups{0};

    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_socket_open{true};
    // Set once the send queue overflowed and the closing was posted.
    std::atomic<bool> m_dead{false};

    const std::chrono::steady_clock::time_point m_accepted;
    boost::asio::steady_timer m_deadline_timer;
    phase m_phase = phase::first_message;

    bool m_silent = true;
    // Admitted by the server as a broker's connection.
    bool m_brokers = false;

    ControlHeader m_header;
    // No read is armed until the send queue drains below half its budget.
    bool m_reading_paused = false;
    bool m_no_known_token_yet = true;
    const bool m_send_state_notifications;

    const boost::regex& m_log_id_pattern;
    // Seeded at its first use: a connection that never adds a session (a
    // stranger's above all) costs no seeding.
    std::optional<std::mt19937> m_random;
};

}  // namespace vexa
