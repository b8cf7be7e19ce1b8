/*
 * Implements a TLS test client that opens non-blocking loopback sockets, optionally from a chosen
 * 127.x source address, and keeps each connected socket with its SSL object in a TlsStream held by
 * m_stream until close or the next connect. connect runs an ordinary handshake through TlsStream;
 * connect_paced drives the handshake through memory BIOs so each flight reaches the socket only
 * when the test allows; connect_tcp skips TLS. One SSL_CTX, made in the constructor with
 * verification off and TLS 1.2 as the highest version, serves every connection. Frames are read
 * through SsigFrame::read on the current stream.
 */
#include "TlsTestClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace kavri_test {

std::string loopback_source(std::size_t n)
{
    const std::size_t second = 1 + (n >> 16) % 254;
    return "127." + std::to_string(second) + "." + std::to_string((n >> 8) & 0xff) + "." +
           std::to_string(n & 0xff);
}

TlsTestClient::TlsTestClient()
{
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx)
        throw std::runtime_error("TlsTestClient: SSL_CTX_new failed");
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
    // The gateway's default key may be 1024 bits; its contexts stop at TLS 1.2.
    SSL_CTX_set_security_level(m_ctx, 1);
    SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
}

// The stream and its SSL object are released before the context they were made from.
TlsTestClient::~TlsTestClient()
{
    close();
    SSL_CTX_free(m_ctx);
}

void TlsTestClient::close()
{
    m_stream.reset();
    m_server_der.clear();
}

// Non-blocking so connect can be bounded by poll; returns the connected descriptor, or -1 after
// closing it; any current stream is dropped first.
int TlsTestClient::open_socket(unsigned short port, ms timeout)
{
    close();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!m_source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The port is picked at connect, per destination, not at bind.
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        // Source text that is not an IPv4 address, or a failing bind, gives -1.
        if (::inet_pton(AF_INET, m_source.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int error = errno;
        // The connect finishes in the background: once the socket is writable, SO_ERROR holds its
        // outcome; a poll that times out or fails, or a failing getsockopt, is treated as
        // ETIMEDOUT.
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            socklen_t len = sizeof error;
            error = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
                            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0
                        ? error
                        : ETIMEDOUT;
        }
        if (error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool TlsTestClient::connect_tcp(unsigned short port, ms timeout)
{
    const int fd = open_socket(port, timeout);
    if (fd < 0)
        return false;
    // A stream without SSL, so cipher() and protocol() return "".
    m_stream = std::make_unique<TlsStream>(fd, nullptr);
    return true;
}

bool TlsTestClient::connect(unsigned short port, const std::optional<std::string>& sni, ms timeout)
{
    // The deadline is taken before the socket opens, so connect and handshake share one timeout.
    const auto deadline = TlsStream::clock::now() + timeout;
    const int fd = open_socket(port, timeout);
    if (fd < 0)
        return false;
    SSL* ssl = SSL_new(m_ctx);
    m_stream = std::make_unique<TlsStream>(fd, ssl);
    if (!ssl || SSL_set_fd(ssl, fd) != 1)
        return false;
    if (sni)
        SSL_set_tlsext_host_name(ssl, sni->c_str());
    // The identity's certificate and key are presented when one is set.
    if (m_identity) {
        SSL_use_certificate(ssl, m_identity->certificate());
        SSL_use_PrivateKey(ssl, m_identity->key());
    }
    if (!m_stream->handshake(false, deadline)) {
        close();
        return false;
    }
    // The server's certificate is kept as DER; it stays empty when none was sent.
    if (X509* peer = SSL_get0_peer_certificate(ssl))
        m_server_der = to_der(peer);
    return true;
}

namespace {

// Every byte out on a non-blocking socket before the deadline.
bool send_all(int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        // A zero send, EAGAIN or EINTR is not fatal: it waits for writability until the deadline.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
    }
    return true;
}

}  // namespace

bool TlsTestClient::connect_paced(unsigned short port, const std::string& sni, ms flight_delay,
                                  const std::function<void()>& before_second, ms timeout)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    const int fd = open_socket(port, timeout);
    if (fd < 0)
        return false;
    SSL* ssl = SSL_new(m_ctx);
    if (!ssl) {
        ::close(fd);
        return false;
    }
    // The flights pass through memory, so that the test decides when each leaves.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    m_stream = std::make_unique<TlsStream>(fd, ssl);
    // The first flight, the ClientHello, leaves at once; each later one leaves flight_delay after
    // it was produced, with before_second run just before the second, so time spent in it counts
    // toward that delay. Example: with 200 ms, the second flight leaves about 200 ms after
    // SSL_do_handshake wrote it.
    int flights = 0;
    for (;;) {
        const int r = SSL_do_handshake(ssl);
        if (BIO_pending(out) > 0) {
            std::string flight(static_cast<std::size_t>(BIO_pending(out)), '\0');
            BIO_read(out, &flight[0], static_cast<int>(flight.size()));
            if (flights > 0) {
                const auto ready = clock::now();
                if (flights == 1 && before_second)
                    before_second();
                std::this_thread::sleep_until(ready + flight_delay);
            }
            if (!send_all(fd, flight, deadline)) {
                close();
                return false;
            }
            ++flights;
        }
        if (r == 1)
            break;
        // Only a wait for more server bytes lets the handshake go on; any other error fails
        // connect.
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
            close();
            return false;
        }
        char buffer[16384];
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<ms>(deadline - clock::now());
        // A poll timeout or failure, or the server closing (recv returns 0), fails connect.
        const ssize_t n = left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1
                              ? ::recv(fd, buffer, sizeof buffer, 0)
                              : -1;
        if (n <= 0) {
            close();
            return false;
        }
        BIO_write(in, buffer, static_cast<int>(n));
    }
    // From here OpenSSL reads and writes the socket itself; nothing is left
    // in memory after a TLS 1.2 client's handshake.
    SSL_set_fd(ssl, fd);
    if (X509* peer = SSL_get0_peer_certificate(ssl))
        m_server_der = to_der(peer);
    return true;
}

// Sends the pieces named by sizes with pause after each, then the rest in one send. Example: 10
// bytes with sizes {3, 4} go out as 3, 4 and 3; a size past the end sends what is left.
bool TlsTestClient::send_split(const std::string& bytes, const std::vector<std::size_t>& sizes, ms pause)
{
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
        if (at >= bytes.size())
            break;
        if (!send(bytes.substr(at, n)))
            return false;
        at += n;
        std::this_thread::sleep_for(pause);
    }
    // at reaching the end means the pieces already covered every byte.
    return at >= bytes.size() || send(bytes.substr(at));
}

// Nothing when no connection is open.
std::optional<SsigFrame> TlsTestClient::read_frame(ms timeout)
{
    if (!m_stream)
        return std::nullopt;
    return SsigFrame::read(*m_stream, timeout);
}

bool TlsTestClient::set_cipher_list(const std::string& list)
{
    // SSL_CTX_set_cipher_list fails when the list selects no cipher.
    return SSL_CTX_set_cipher_list(m_ctx, list.c_str()) == 1;
}

std::string TlsTestClient::cipher() const
{
    // Empty for a plain TCP connection or none.
    return m_stream && m_stream->ssl() ? SSL_get_cipher_name(m_stream->ssl()) : "";
}

std::string TlsTestClient::protocol() const
{
    return m_stream && m_stream->ssl() ? SSL_get_version(m_stream->ssl()) : "";
}

}  // namespace kavri_test
