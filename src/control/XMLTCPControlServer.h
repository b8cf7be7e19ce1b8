// The listener through which a broker drives the gateway: accepts control
// connections on its own event loop (optionally over TLS), keeps the live
// connections, holds the online state and performs the "shutdown" command.
//
// A connection counts against TCPControlMaxConnections once it is a broker's:
// over TLS when its handshake with a verified broker certificate completed,
// over plain TCP when its first complete message arrived; the limit is read
// at that moment. Until then it is pending, within a bound of its own
// (PendingControlConnections), and its closing is counted in one record
// every count_period instead of records of its own: a stranger's connects
// neither take a broker's place nor write the log line by line.
//
// Threads: accepts, handshakes, reads, commands, writes and the count record
// of every connection run on the one control event-loop thread, which is
// the only thread the control channel has (no thread per connection);
// prepare, start and stop on the owner's thread. m_table_mutex guards
// m_connections and m_pending; it comes before the signalling server's
// mutex (shutdown) and a connection's send queue mutex (stop), a leaf. The online state and the stopped
// flag are atomic. The work guard is set by start() before the thread
// exists and released on the loop thread by stop().
#pragma once

#include "ConnectionManager.h"
#include "ControlDeadlines.h"
#include "Log.h"
#include "PendingControlConnections.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/x509.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

namespace vexa {

class XMLTCPControlConnection;

class XMLTCPControlServer : public std::enable_shared_from_this<XMLTCPControlServer> {
public:
    static constexpr int ONLINE = 0;
    static constexpr int OFFLINE = 1;
    // Connections not yet a broker's held at once, whatever the limit on
    // brokers. A pool of brokers at the default limit (11) reconnecting at
    // once fits several times over. The bound is also the margin a broker
    // has: under a flood of silent connects a newcomer displaces the oldest
    // silent one, so a broker's connection lasts the bound's worth of
    // accepts (1.5 ms at 40,000 a second) before its first bytes must be
    // read, and it takes a stranger 64 handshakes begun within the 3-second
    // grace, about 21 a second, to have newcomers refused. A stranger holds
    // no more descriptors and TLS objects than this.
    static constexpr std::size_t MAX_PENDING_CONNECTIONS = 64;
    // Descriptors the control channel holds at most with the given
    // TCPControlMaxConnections setting: its listener, the brokers the limit
    // admits (m + 1 for a limit m; none counted for a negative one, which
    // never refuses) and the connections not yet a broker's. Whoever shares
    // the process's descriptors keeps them free.
    static uint64_t descriptors_at_most(const std::string& max_connections_setting);

    // Binds and listens at once (port "0" picks a free port); throws
    // system_error named after the failing step: resolve, open, set_option,
    // bind, listen. The SNI text is not used. Connections that do not show
    // themselves a broker's are closed after the deadlines.
    XMLTCPControlServer(const std::string& sni, const std::string& ip, const std::string& port,
                        ConnectionManager& cm, ControlDeadlines deadlines = ControlDeadlines());
    ~XMLTCPControlServer();
    XMLTCPControlServer(const XMLTCPControlServer&) = delete;
    XMLTCPControlServer& operator=(const XMLTCPControlServer&) = delete;

    // Loads the TLS certificate files when all three are configured.
    void prepare();
    // Arms the first accept and starts the event-loop thread.
    void start();
    // Closes the listener and every connection (waiting for none), lets the
    // event loop run dry and joins its thread. Idempotent; refused on the
    // event-loop thread.
    void stop();
    // The "shutdown" command: closes the listener and every connection, then
    // shuts the connection manager down. No accept is armed again; the
    // event-loop thread stays up, idle, until stop().
    void shutdown();

    void set_online(bool online);
    bool is_online() const { return m_online_state.load() == ONLINE; }

    // Closes the connection; one not yet a broker's is counted, not logged.
    // A connection already closed is left alone.
    void close_connection(const std::shared_ptr<XMLTCPControlConnection>& connection);
    // The connection has become a broker's: admitted within
    // TCPControlMaxConnections (read now), or closed with the limit's
    // warning. False when it was closed.
    bool admit_broker(const std::shared_ptr<XMLTCPControlConnection>& connection);

    // False when TLS was not requested; otherwise stores the context's
    // address into *context (when given) and returns true.
    bool use_secure_channel(boost::asio::ssl::context** context = nullptr);

    const ControlDeadlines& deadlines() const { return m_deadlines; }

    // The port the listener is bound to.
    unsigned short local_port() const { return m_local_port; }
    boost::asio::io_service& get_io_service() { return m_io; }
    // Brokers' connections, and connections not yet a broker's.
    std::size_t connection_count();
    std::size_t pending_count();
    // Bytes queued or being written on all open connections.
    std::size_t queued_bytes();
    // Wake-ups posted to the loop by messages queued on other threads, over
    // all open connections.
    uint64_t wakeups();

private:
    void arm_accept();
    void handle_accept(const boost::system::error_code& error);
    void accept_connection();
    void handle_retry_timer(const boost::system::error_code& error);
    void arm_count_timer();
    void handle_count_timer(const boost::system::error_code& error);
    // Under m_table_mutex: stops every connection, pending ones included.
    void stop_all_connections();
    void close_everything();

    boost::asio::io_service m_io;
    // Keeps the loop running from start() to stop(), also with nothing to
    // accept after "shutdown".
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        m_keep_running;
    std::thread m_thread;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::shared_ptr<boost::asio::ip::tcp::socket> m_next_socket;
    boost::asio::steady_timer m_retry_timer;
    boost::asio::steady_timer m_count_timer;
    unsigned short m_local_port = 0;

    const std::string m_cert_path;
    const std::string m_cert_phrase;
    const std::string m_cert_file;
    const std::string m_key_file;
    const std::string m_ca_file;
    bool m_tls_requested = false;
    boost::asio::ssl::context m_ssl_context;
    X509* m_certificate = nullptr;

    std::atomic<int> m_online_state{OFFLINE};
    std::atomic<bool> m_stopped{false};

    std::mutex m_table_mutex;
    std::unordered_set<std::shared_ptr<XMLTCPControlConnection>> m_connections;

    ConnectionManager& m_cm;
    const ControlDeadlines m_deadlines;
    PendingControlConnections<XMLTCPControlConnection> m_pending;
    logger_t m_log;
};

// TLS pass-phrase callback: TCPControlLinuxExtCertPhrase, read at each call,
// cut to max_length characters.
std::string get_xmltcp_linux_ext_passphrase(std::size_t max_length,
                                            boost::asio::ssl::context::password_purpose purpose);

}  // namespace vexa
