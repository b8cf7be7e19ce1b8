/*
 * Implements a test broker that opens a loopback TCP connection, optionally wrapped in TLS, and
 * speaks a framed protocol: each message is a header line of space-separated KEY=VALUE words
 * ending in CR LF, followed by exactly LENGTH bytes of body. Bytes pile up in m_buffer through
 * receive and fill, and read_framed cuts one whole message at a time off its front. command sends
 * a request with a fresh ID and reads until the message whose REPLYID matches it; everything read
 * meanwhile goes to m_kept, which read_message and next_notification drain before reading the
 * socket again. close releases the SSL object, the context and the socket and clears both buffers,
 * and connect calls it first, so one broker can be connected again.
 */
#include "ControlBroker.h"

#include "IgnoreSigpipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

ControlBroker::~ControlBroker() { close(); }

void ControlBroker::close()
{
    // Each pointer is nulled after it is freed, so close can run again, as connect and the
    // destructor both call it.
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_ctx) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Bytes and messages from the old connection are dropped here so they cannot be taken as
    // replies on the next one.
    m_buffer.clear();
    m_kept.clear();
}

// Only stored; the paths are loaded when the next connect with tls builds its context.
void ControlBroker::set_client_certificate(const std::string& cert_path, const std::string& key_path)
{
    m_cert_path = cert_path;
    m_key_path = key_path;
}

bool ControlBroker::connect(unsigned short port, bool tls, std::chrono::milliseconds timeout)
{
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0)
        return false;
    // Bounds the blocking connect and TLS handshake as well.
    timeval tv{};
    // The timeout is split for timeval: 2500 ms gives tv_sec 2 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The TLS side is ready before the connect, so the ClientHello follows
    // it at once, as a broker's does.
    if (tls) {
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
        // With no certificate path set, no client certificate is offered; a certificate or key
        // file that fails to load makes connect fail after close frees the context.
        if (!m_cert_path.empty() &&
            (SSL_CTX_use_certificate_chain_file(m_ctx, m_cert_path.c_str()) != 1 ||
             SSL_CTX_use_PrivateKey_file(m_ctx, m_key_path.c_str(), SSL_FILETYPE_PEM) != 1)) {
            close();
            return false;
        }
        kavri_test::ignore_sigpipe();
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
    }
    if (m_receive_buffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receive_buffer, sizeof m_receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    if (!tls)
        return true;
    // The socket is blocking, so SSL_connect runs the whole handshake here; an SO_RCVTIMEO or
    // SO_SNDTIMEO expiry makes it fail instead of hang.
    if (SSL_connect(m_ssl) != 1) {
        close();
        return false;
    }
    return true;
}

// Loops because SSL_write and send may take fewer bytes than offered; any result of zero or less,
// including an SO_SNDTIMEO expiry, returns false with part of the bytes possibly already gone.
bool ControlBroker::send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        int n;
        if (m_ssl)
            n = SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        else
            n = static_cast<int>(::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Example: request("init") builds a 71-byte document, so the header is "KAVRI-SG/1.0 TYPE=XML ID=1
// LENGTH=71"; parameter names and values are inserted as given.
std::string ControlBroker::request(const std::string& command, const params_t& params,
                                   const std::string& id)
{
    std::string doc = "<?xml version=\"1.0\"?>\r\n<kavri-sg version=\"1.0\">\r\n";
    if (params.empty()) {
        doc += "<" + command + "/>\r\n";
    } else {
        doc += "<" + command + ">\r\n";
        for (const auto& p : params)
            doc += "<" + p.first + ">" + p.second + "</" + p.first + ">\r\n";
        doc += "</" + command + ">\r\n";
    }
    doc += "</kavri-sg>\r\n";
    // LENGTH counts only the document after the header's CR LF, as read_framed expects.
    return "KAVRI-SG/1.0 TYPE=XML ID=" + id + " LENGTH=" + std::to_string(doc.size()) + "\r\n" + doc;
}

int ControlBroker::receive(char* buffer, std::size_t size, std::chrono::milliseconds timeout)
{
    if (m_fd < 0)
        return -1;
    // Bytes already decrypted inside the SSL object are invisible to poll, which could wait the
    // whole timeout with data ready, so poll is skipped when SSL_pending reports any.
    if (!(m_ssl && SSL_pending(m_ssl) > 0)) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready == 0)
            return -2;
        if (ready < 0)
            return -1;
    }
    if (m_ssl) {
        const int n = SSL_read(m_ssl, buffer, static_cast<int>(size));
        if (n > 0)
            return n;
        const int err = SSL_get_error(m_ssl, n);
        // A close_notify from the peer is end of stream; SSL_ERROR_WANT_READ, which a record only
        // partly arrived or an SO_RCVTIMEO expiry can cause, counts as a timeout.
        return err == SSL_ERROR_ZERO_RETURN ? 0 : (err == SSL_ERROR_WANT_READ ? -2 : -1);
    }
    const ssize_t n = ::recv(m_fd, buffer, size, 0);
    if (n > 0)
        return static_cast<int>(n);
    if (n == 0)
        return 0;
    // An SO_RCVTIMEO expiry surfaces as EAGAIN or EWOULDBLOCK and is reported as a timeout.
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
}

// Reads until m_buffer holds needed bytes, each receive waiting only for the time left before
// deadline; on end of stream, error or timeout it returns false but keeps what was already
// appended, so a later call can finish the same message.
bool ControlBroker::fill(std::size_t needed, std::chrono::steady_clock::time_point deadline)
{
    char chunk[65536];
    while (m_buffer.size() < needed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        const int n = receive(chunk, sizeof chunk, left);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<BrokerMessage> ControlBroker::read_message(std::chrono::milliseconds timeout)
{
    // Messages kept while command waited were read before anything still in m_buffer, so they are
    // returned first to keep arrival order.
    if (!m_kept.empty()) {
        BrokerMessage m = std::move(m_kept.front());
        m_kept.pop_front();
        return m;
    }
    return read_framed(timeout);
}

std::optional<BrokerMessage> ControlBroker::read_framed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t eol;
    // Asking for one byte more than is buffered makes each pass append whatever arrives, until a
    // CR LF shows up.
    while ((eol = m_buffer.find("\r\n")) == std::string::npos)
        if (!fill(m_buffer.size() + 1, deadline))
            return std::nullopt;

    BrokerMessage m;
    m.header = m_buffer.substr(0, eol);
    // The gateway's header: space-separated KEY=VALUE words.
    std::size_t pos = 0;
    bool have_length = false;
    // The bound allows pos to reach the header's end so the last word, with no space after it, is
    // read; empty words have no '=' and are skipped. Example: "KAVRI-SG/1.0 TYPE=XML ID=7
    // REPLYID=1001 LENGTH=71" sets id "7", reply_id "1001" and length 71.
    while (pos <= m.header.size()) {
        std::size_t end = m.header.find(' ', pos);
        if (end == std::string::npos)
            end = m.header.size();
        const std::string word = m.header.substr(pos, end - pos);
        const std::size_t eq = word.find('=');
        if (eq != std::string::npos) {
            const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            if (key == "ID")
                m.id = value;
            else if (key == "REPLYID")
                m.reply_id = value;
            else if (key == "LENGTH") {
                m.length = std::stoul(value);
                have_length = true;
            }
        }
        pos = end + 1;
    }
    if (!have_length)
        return std::nullopt;
    // Header, its CR LF and the body: a 40-byte header line with LENGTH=71 needs 113 bytes.
    const std::size_t total = eol + 2 + m.length;
    if (!fill(total, deadline))
        return std::nullopt;
    m.raw = m_buffer.substr(0, total);
    m.body = m_buffer.substr(eol + 2, m.length);
    // The message leaves m_buffer only once complete; a timeout in fill leaves the partial message
    // for the next call.
    m_buffer.erase(0, total);
    return m;
}

std::vector<BrokerMessage> ControlBroker::read_all(std::chrono::milliseconds quiet)
{
    std::vector<BrokerMessage> out;
    // Each message restarts the quiet wait; the first wait that yields nothing ends the list.
    while (auto m = read_message(quiet))
        out.push_back(std::move(*m));
    return out;
}

bool ControlBroker::wait_readable(std::chrono::milliseconds timeout)
{
    // Buffered or kept data counts as readable even when it is not yet a whole message.
    if (!m_kept.empty() || !m_buffer.empty() || (m_ssl && SSL_pending(m_ssl) > 0))
        return true;
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Reads and discards until the peer closes; end of stream and an error (as a reset gives) both
// count as closed, a timeout as not.
bool ControlBroker::wait_closed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        const int n = receive(chunk, sizeof chunk, left);
        if (n == 0 || n == -1)
            return true;
        if (n == -2)
            return false;
    }
}

// Only a bare opening tag matches, so "<result>ok</result>" gives "ok" while a tag carrying
// attributes is not found.
std::optional<std::string> BrokerMessage::element(const std::string& name) const
{
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const std::size_t start = body.find(open);
    if (start == std::string::npos)
        return std::nullopt;
    const std::size_t end = body.find(close, start + open.size());
    if (end == std::string::npos)
        return std::nullopt;
    return body.substr(start + open.size(), end - start - open.size());
}

// Takes the first element after the end of the opening kavri-sg tag, cut at a space, slash, '>' or
// line break: "<init/>" gives "init" and "<connection-closed>" gives "connection-closed"; a body
// with no root gives "".
std::string BrokerMessage::command() const
{
    const std::size_t root = body.find("<kavri-sg");
    if (root == std::string::npos)
        return "";
    // If the root tag has no '>', the inner find gives npos and this find does too, so the result
    // is "".
    const std::size_t open = body.find('<', body.find('>', root));
    if (open == std::string::npos)
        return "";
    const std::size_t end = body.find_first_of(" />\r\n", open + 1);
    return body.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
}

std::optional<BrokerMessage> ControlBroker::command(const std::string& command, const params_t& params,
                                                    std::chrono::milliseconds timeout)
{
    // IDs come from a counter that starts after 1000, so the first command is sent with ID 1001.
    const std::string id = next_id();
    if (!send_command(command, params, id))
        return std::nullopt;
    // One deadline covers every message read, however many unrelated ones arrive before the reply.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto m = read_framed(left);
        if (!m)
            return std::nullopt;
        if (m->reply_id == id)
            return m;
        // Notifications and replies to other IDs are kept in arrival order for read_message and
        // next_notification.
        m_kept.push_back(std::move(*m));
    }
}

bool ControlBroker::init(std::chrono::milliseconds timeout)
{
    const auto reply = command("init", {}, timeout);
    // A reply without a result element gives an empty optional, which does not equal "ok".
    return reply && reply->element("result") == std::optional<std::string>("ok");
}

std::string ControlBroker::add_connection(const AddConnection& a, std::chrono::milliseconds timeout)
{
    // Parameters go out in this order: ip-address, tcp-port, the SNI values that are set, then
    // ctag and connection-id.
    params_t params{{"ip-address", a.ip_address}, {"tcp-port", std::to_string(a.tcp_port)}};
    if (a.server_sni)
        params.emplace_back("server-sni", *a.server_sni);
    if (a.sg_sni)
        params.emplace_back("sg-sni", *a.sg_sni);
    params.emplace_back("ctag", a.ctag);
    params.emplace_back("connection-id", a.connection_id);
    const auto reply = command("add-connection", params, timeout);
    if (!reply || reply->element("result") != std::optional<std::string>("ok"))
        return "";
    // An "ok" reply that lacks an rtag element also gives "".
    return reply->element("rtag").value_or("");
}

bool ControlBroker::remove_connection(const std::string& rtag, std::chrono::milliseconds timeout)
{
    const auto reply = command("remove-connection", {{"rtag", rtag}}, timeout);
    return reply && reply->element("result") == std::optional<std::string>("ok");
}

std::optional<BrokerMessage> ControlBroker::next_notification(std::chrono::milliseconds timeout)
{
    // Kept messages are searched first for one without REPLYID; replies stay kept for
    // read_message.
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
        if (!it->reply_id) {
            BrokerMessage m = std::move(*it);
            m_kept.erase(it);
            return m;
        }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto m = read_framed(left);
        if (!m)
            return std::nullopt;
        if (!m->reply_id)
            return m;
        // A reply read while waiting is kept, in order, instead of being lost.
        m_kept.push_back(std::move(*m));
    }
}

std::optional<BrokerMessage> ControlBroker::next_connection_closed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto m = next_notification(left);
        // Notifications of any other kind are consumed and dropped here.
        if (!m || m->command() == "connection-closed")
            return m;  // nothing: timed out, or the connection closed
    }
}

std::vector<BrokerMessage> ControlBroker::connection_closed_within(std::chrono::milliseconds wait)
{
    std::vector<BrokerMessage> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The time left shrinks with each message; once the deadline passes it is zero or negative and
    // next_connection_closed returns nothing at once, ending the loop.
    while (auto m = next_connection_closed(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())))
        out.push_back(std::move(*m));
    return out;
}
