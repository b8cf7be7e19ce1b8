/*
 * Runs the listener brokers use to drive the gateway. The constructor resolves, binds and listens
 * straight away. prepare loads the TLS files when all three names are configured. start arms the
 * first accept and the periodic count timer, then runs the io loop on one thread. Each accepted
 * socket waits in m_pending until admit_broker moves it into m_connections within
 * TCPControlMaxConnections, or until close_connection drops it. m_table_mutex guards both tables,
 * and handlers hold shared_from_this so the server outlives queued work. stop posts
 * close_everything to the loop and joins it, while shutdown leaves the loop running.
 */
#include "XMLTCPControlServer.h"

#include "Config.h"
#include "SSLContext.h"
#include "StartFailure.h"
#include "TlsFiles.h"
#include "XMLTCPControlConnection.h"
#include "safe_lib.h"

#include <boost/bind/bind.hpp>

#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vexa {

using boost::asio::ip::tcp;
namespace trivial = boost::log::trivial;

namespace {

// Frames the set_online banner, whose fields add up to the same width: 4 + 25 + 4 + 30 + 4 = 67.
const std::string STAR_LINE(67, '*');
// How the records that name the listener or a TLS file call it.
constexpr const char* OWNER = "control channel";

}  // namespace

std::string get_xmltcp_linux_ext_passphrase(std::size_t max_length,
                                            boost::asio::ssl::context::password_purpose)
{
    // Read from the configuration on every call, so a changed pass-phrase is seen by the next key
    // load; a phrase shorter than max_length is returned whole.
    return Config::get_instance()->get("TCPControlLinuxExtCertPhrase").substr(0, max_length);
}

uint64_t XMLTCPControlServer::descriptors_at_most(const std::string& max_connections_setting)
{
    // Parsed as the admission parses it.
    const int32_t limit = static_cast<int32_t>(std::strtol(max_connections_setting.c_str(), nullptr, 10));
    // Worked values: "10" gives 11 brokers; "-1" gives none, because a negative limit never
    // refuses; a non-numeric text parses as 0 and gives 1.
    const uint64_t brokers = limit < 0 ? 0 : static_cast<uint64_t>(limit) + 1;
    // For "10", 1 listener + 11 brokers + 64 pending = 76 descriptors.
    return 1 + brokers + MAX_PENDING_CONNECTIONS;
}

XMLTCPControlServer::XMLTCPControlServer(const std::string& /*sni*/, const std::string& ip,
                                         const std::string& port, ConnectionManager& cm,
                                         ControlDeadlines deadlines)
    : m_acceptor(m_io),
      m_retry_timer(m_io),
      m_count_timer(m_io),
      m_cert_path(Config::get_instance()->get_as_path("TCPControlCertPath")),
      m_cert_phrase(Config::get_instance()->get("TCPControlLinuxExtCertPhrase")),
      m_cert_file(Config::get_instance()->get("TCPControlLinuxExtCert")),
      m_key_file(Config::get_instance()->get("TCPControlLinuxExtPriv")),
      m_ca_file(Config::get_instance()->get("TCPControlLinuxExtCA")),
      m_ssl_context(boost::asio::ssl::context::sslv23),
      m_cm(cm),
      m_deadlines(deadlines),
      m_pending(MAX_PENDING_CONNECTIONS, deadlines.grace)
{
    // The throwing overloads name the failing step in the error's text; the
    // record names the address and port, which that text lacks.
    tcp::endpoint endpoint;
    try {
        tcp::resolver resolver(m_io);
        // Only the first resolved endpoint is used.
        endpoint = resolver.resolve(ip, port, tcp::resolver::flags())->endpoint();
        m_acceptor.open(endpoint.protocol());
        // Lets a restart bind a port whose earlier sockets still linger in TIME_WAIT.
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen(128);
    } catch (const std::exception& e) {
        const std::string named = std::string(OWNER) + " " + ip + ":" + port + ": " + e.what();
        BOOST_LOG_SEV(m_log, trivial::error) << named;
        throw StartFailure(e.what(), named);
    }
    const tcp::endpoint bound = m_acceptor.local_endpoint();
    // With port "0" this is where the port the system chose becomes known.
    m_local_port = bound.port();
    BOOST_LOG_SEV(m_log, trivial::info) << "XML TCP control server is up: " << endpoint_text(bound);

    // TLS is requested only when all three file names are non-empty; one empty name leaves the
    // channel plain.
    if (m_cert_file.empty() || m_key_file.empty() || m_ca_file.empty()) {
        BOOST_LOG_SEV(m_log, trivial::debug)
            << "XMLTCPControlServer: unencrypted connection was requested";
    } else {
        m_tls_requested = true;
        BOOST_LOG_SEV(m_log, trivial::debug) << "XMLTCPControlServer: ssl connection was requested";
    }
    m_next_socket = std::make_shared<tcp::socket>(m_io);
}

XMLTCPControlServer::~XMLTCPControlServer()
{
    // Reached without stop(): the loop is stopped here. If the last owner drops on the loop thread
    // itself, joining would mean waiting on itself, so the thread is detached instead.
    if (m_thread.joinable()) {
        m_io.stop();
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    // m_certificate is owned here and freed once.
    if (m_certificate)
        X509_free(m_certificate);
}

void XMLTCPControlServer::prepare()
{
    // A plain channel needs nothing loaded.
    if (!m_tls_requested)
        return;
    if (m_cert_file.empty() || m_key_file.empty() || m_ca_file.empty()) {
        BOOST_LOG_SEV(m_log, trivial::error)
            << "*** TLS on XMLTCP connection requested, some certificate parameters not configured.";
        throw std::logic_error("Unable to start secured XMLTCP connection");
    }

    set_server_ssl_context_options("prepare", m_log, m_ssl_context);
    m_ssl_context.set_password_callback(&get_xmltcp_linux_ext_passphrase);

    // Plain concatenation, so m_cert_path must already end in a separator.
    const TlsFiles files{m_cert_path + m_cert_file, m_cert_path + m_key_file, m_cert_path + m_ca_file};
    const std::string& cert = files.certificate;
    // The first missing file is named in a record of its own (the error
    // thrown names the certificate, or only the directory); a file that
    // cannot be looked at counts as missing.
    const std::string missing = files.missing_line(OWNER);
    if (!missing.empty()) {
        BOOST_LOG_SEV(m_log, trivial::error) << missing;
        std::error_code ec;
        // With the error_code overload a check that fails returns false, so a certificate that
        // cannot be looked at also takes the first message.
        if (!std::filesystem::exists(cert, ec))
            throw StartFailure("Control channel certificate (" + cert + ") not found.", missing);
        throw StartFailure(
            "One or more certificate files required for securing the control channel were not "
            "found at " +
                m_cert_path + ".",
            missing);
    }

    files.load_into(m_ssl_context, OWNER, m_log);
    // Only a broker whose certificate the configured CA issued may drive the
    // gateway.
    m_ssl_context.set_verify_mode(boost::asio::ssl::verify_peer |
                                  boost::asio::ssl::verify_fail_if_no_peer_cert);

    // Parses the certificate a second time into m_certificate. Any earlier one is freed first, so
    // a repeated prepare does not leak. A failed parse leaves it null, and an unopenable file
    // leaves it unchanged.
    if (FILE* f = std::fopen(cert.c_str(), "r")) {
        if (m_certificate)
            X509_free(m_certificate);
        m_certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    BOOST_LOG_SEV(m_log, trivial::info) << "TLS enabled on XMLTCP control channel.";
}

void XMLTCPControlServer::start()
{
    // The guard and both handlers are in place before the thread exists. The guard keeps run()
    // from returning once "shutdown" has closed the acceptor.
    m_keep_running.emplace(m_io.get_executor());
    arm_accept();
    arm_count_timer();
    auto self = shared_from_this();
    // The thread owns a reference, so the server lives at least until run() returns; start
    // therefore needs the server to be held by a shared_ptr.
    m_thread = std::thread([self] { self->m_io.run(); });
    BOOST_LOG_SEV(m_log, trivial::info) << "XML TCP control server started";
}

void XMLTCPControlServer::stop()
{
    // Joining the loop thread from inside itself could never return.
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "XMLTCPControlServer::stop on the control thread");
    // Only the first caller closes anything; later calls only join and log.
    if (!m_stopped.exchange(true)) {
        // With a running loop, the acceptor and timers are closed on the loop thread that uses
        // them; before start() they are closed directly.
        if (m_thread.joinable())
            boost::asio::post(m_io, [self = shared_from_this()] { self->close_everything(); });
        else
            close_everything();
    }
    if (m_thread.joinable())
        m_thread.join();
    BOOST_LOG_SEV(m_log, trivial::info) << "XML TCP control server stopped";
}

void XMLTCPControlServer::close_everything()
{
    boost::system::error_code ignored;
    // Closing and cancelling complete the outstanding waits with an error, and their handlers
    // return without re-arming. Once the guard is released too, run() runs dry and the join in
    // stop() returns.
    m_acceptor.close(ignored);
    m_retry_timer.cancel(ignored);
    m_count_timer.cancel(ignored);
    m_keep_running.reset();
    std::lock_guard<std::mutex> lock(m_table_mutex);
    stop_all_connections();
}

void XMLTCPControlServer::stop_all_connections()
{
    // Clearing the table makes later close_connection calls for these connections find nothing and
    // return.
    for (const auto& c : m_connections)
        c->stop();
    m_connections.clear();
    for (const auto& c : m_pending.take_all())
        c->stop();
}

void XMLTCPControlServer::arm_count_timer()
{
    m_count_timer.expires_after(m_deadlines.count_period);
    m_count_timer.async_wait(boost::bind(&XMLTCPControlServer::handle_count_timer, shared_from_this(),
                                         boost::placeholders::_1));
}

void XMLTCPControlServer::handle_count_timer(const boost::system::error_code& error)
{
    // A cancelled timer or a stopped server ends the cycle; otherwise it repeats every
    // count_period.
    if (error || m_stopped)
        return;
    std::string record;
    {
        std::lock_guard<std::mutex> lock(m_table_mutex);
        // Taken under the lock but logged outside it; an empty record means nothing to report.
        record = m_pending.take_record();
    }
    if (!record.empty())
        BOOST_LOG_SEV(m_log, trivial::info) << record;
    arm_count_timer();
}

void XMLTCPControlServer::arm_accept()
{
    // A fresh socket per accept, because the previous one now belongs to its connection.
    m_next_socket = std::make_shared<tcp::socket>(m_io);
    m_acceptor.async_accept(*m_next_socket,
                            boost::bind(&XMLTCPControlServer::handle_accept, shared_from_this(),
                                        boost::placeholders::_1));
}

void XMLTCPControlServer::handle_accept(const boost::system::error_code& error)
{
    // Closed by "shutdown": accepting is over for good.
    if (m_stopped || !m_acceptor.is_open())
        return;
    if (error) {
        BOOST_LOG_SEV(m_log, trivial::error) << "*** XMLTCPControlServer::Error on accept value="
                                             << error.value() << "; message=" << error.message();
        // Waits without blocking the only control thread.
        m_retry_timer.expires_after(std::chrono::seconds(1));
        m_retry_timer.async_wait(boost::bind(&XMLTCPControlServer::handle_retry_timer,
                                             shared_from_this(), boost::placeholders::_1));
        return;
    }
    // An exception costs only this socket; the next accept is still armed below.
    try {
        accept_connection();
    } catch (const std::exception& e) {
        BOOST_LOG_SEV(m_log, trivial::warning)
            << "XMLTCPControlServer::handle_accept: dropping the accepted connection: " << e.what();
    }
    arm_accept();
}

void XMLTCPControlServer::handle_retry_timer(const boost::system::error_code&)
{
    // m_stopped is checked because the timer may fire just before stop() cancels it.
    if (!m_stopped)
        arm_accept();
}

void XMLTCPControlServer::accept_connection()
{
    const std::shared_ptr<tcp::socket> socket = m_next_socket;
    std::shared_ptr<XMLTCPControlConnection> displaced;
    {
        std::lock_guard<std::mutex> lock(m_table_mutex);
        // Either the new socket is refused and closed, or room is made, possibly by displacing an
        // older pending connection that must then be stopped.
        const auto room = m_pending.make_room(std::chrono::steady_clock::now(), &displaced);
        if (room == decltype(m_pending)::room::refused) {
            boost::system::error_code ignored;
            socket->close(ignored);
            return;
        }
        if (displaced)
            displaced->stop();
    }
    std::shared_ptr<XMLTCPControlConnection> connection;
    try {
        connection = std::make_shared<XMLTCPControlConnection>(socket, shared_from_this(), m_io, m_cm);
    } catch (const boost::system::system_error&) {
        // Gone (reset) before its address could be read: it never said a word.
        std::lock_guard<std::mutex> lock(m_table_mutex);
        // Such a socket is only counted, in the periodic record, never logged on its own.
        m_pending.count_silent();
        return;
    }
    std::lock_guard<std::mutex> lock(m_table_mutex);
    // Registered before start() so the connection's later handlers find it pending when they
    // report back.
    m_pending.add(connection);
    connection->start();
}

bool XMLTCPControlServer::admit_broker(const std::shared_ptr<XMLTCPControlConnection>& connection)
{
    std::lock_guard<std::mutex> lock(m_table_mutex);
    // False once close_connection has already removed it from m_pending.
    if (!m_pending.leave(connection.get()))
        return false;  // closed meanwhile
    const std::size_t opened = m_connections.size();
    // Read now; the count excludes this connection, so a limit of m admits
    // m + 1 brokers and a negative one never refuses.
    const int32_t limit = static_cast<int32_t>(
        std::strtol(Config::get_instance()->get("TCPControlMaxConnections").c_str(), nullptr, 10));
    // The limit is cast through int64_t, so -1 becomes 2^64 - 1 and is never exceeded. With limit
    // 10, opened 10 admits an eleventh broker and opened 11 is refused.
    if (static_cast<uint64_t>(opened) > static_cast<uint64_t>(static_cast<int64_t>(limit))) {
        BOOST_LOG_SEV(m_log, trivial::warning)
            << "XMLTCPControlServer::handle_accept: WARNING - cannot open another control "
               "connection because it exceeds the limit (opened-channels="
            << opened << "). Dropping the connect request from " << endpoint_text(connection->peer());
        connection->stop();
        return false;
    }
    // The connection is told first and then inserted, all under the lock.
    connection->admitted();
    m_connections.insert(connection);
    BOOST_LOG_SEV(m_log, trivial::info)
        << "XMLTCPControlServer::handle_accept: Accepted a new control connection from "
        << endpoint_text(connection->peer()) << ". " << m_connections.size()
        << " control connection(s) now active.";
    return true;
}

void XMLTCPControlServer::set_online(bool online)
{
    m_online_state = online ? ONLINE : OFFLINE;
    char banner[80] = {};
    // Buffer of 80 holds the 67-character line and its terminator.
    kavri_sprintf_s(banner, sizeof banner, "*** %25s is %-30s ***", "Server",
                    online ? "online" : "offline");
    BOOST_LOG_SEV(m_log, trivial::info) << STAR_LINE;
    BOOST_LOG_SEV(m_log, trivial::info) << banner;
    BOOST_LOG_SEV(m_log, trivial::info) << STAR_LINE;
}

void XMLTCPControlServer::close_connection(const std::shared_ptr<XMLTCPControlConnection>& connection)
{
    std::lock_guard<std::mutex> lock(m_table_mutex);
    // A pending connection is stopped without a record of its own; the pending table counts its
    // closing.
    if (m_pending.close(connection.get())) {
        connection->stop();
        return;
    }
    // Zero erased means another path already closed it, so stop() is not called twice.
    if (m_connections.erase(connection) == 0)
        return;  // closed already
    BOOST_LOG_SEV(m_log, trivial::info)
        << "Closing XMLTCP control connection to " << endpoint_text(connection->peer());
    connection->stop();
    BOOST_LOG_SEV(m_log, trivial::trace) << "XMLTCPControlServer::close_connection: "
                                         << m_connections.size()
                                         << " control connection(s) now active.";
}

void XMLTCPControlServer::shutdown()
{
    BOOST_LOG_SEV(m_log, trivial::trace) << "Shutting down XMLTCP control server";
    // The throwing overload. The outstanding accept then completes, handle_accept finds the
    // acceptor closed and arms no other accept. m_stopped stays false, so the count timer keeps
    // running.
    m_acceptor.close();
    std::lock_guard<std::mutex> lock(m_table_mutex);
    stop_all_connections();
    // Called under m_table_mutex, which per the lock order comes before the connection manager's
    // own mutex.
    m_cm.shutdown();
}

bool XMLTCPControlServer::use_secure_channel(boost::asio::ssl::context** context)
{
    // Both must hold: TLS was requested and a certificate name is set.
    if (!m_tls_requested || m_cert_file.empty())
        return false;
    if (context)
        *context = &m_ssl_context;
    return true;
}

std::size_t XMLTCPControlServer::connection_count()
{
    std::lock_guard<std::mutex> lock(m_table_mutex);
    return m_connections.size();
}

std::size_t XMLTCPControlServer::pending_count()
{
    std::lock_guard<std::mutex> lock(m_table_mutex);
    return m_pending.size();
}

std::size_t XMLTCPControlServer::queued_bytes()
{
    std::lock_guard<std::mutex> lock(m_table_mutex);
    std::size_t bytes = 0;
    // Summed under the lock, so connections cannot be added or removed midway; pending connections
    // are not included.
    for (const auto& c : m_connections)
        bytes += c->queued_bytes();
    return bytes;
}

uint64_t XMLTCPControlServer::wakeups()
{
    std::lock_guard<std::mutex> lock(m_table_mutex);
    uint64_t posted = 0;
    // As with queued_bytes, only admitted brokers' connections are counted.
    for (const auto& c : m_connections)
        posted += c->wakeups();
    return posted;
}

}  // namespace vexa
