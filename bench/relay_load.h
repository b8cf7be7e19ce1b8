// Load generation for the relay benchmarks: datagrams sealed with OpenSSL
// EVP (independent of the engines under test), a paced or full-speed sender
// and a receiver that counts arrivals and one-way latency by the run index
// each datagram carries in its IV.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace relay_load {

using bytes = std::vector<unsigned char>;
using clock_type = std::chrono::steady_clock;

inline int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

struct Keys {
    bytes key;
    uint32_t salt = 0;
    uint32_t spi = 0;  // as printed; sent big-endian
};

// Seals datagrams under one direction's keys with one EVP context, the key
// set once: [4-byte clear header] SPI, sequence, IV, payload (zeros,
// encrypted), tag. The IV's high word is fixed and its low word carries
// `index`, where a receiver finds which datagram of a run it has (the
// sequence number is per tunnel and says nothing of the run).
class Sealer {
public:
    explicit Sealer(const Keys& keys) : k(keys), ctx(EVP_CIPHER_CTX_new())
    {
        EVP_EncryptInit_ex(ctx, k.key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, nullptr,
                           nullptr);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, k.key.data(), nullptr);
    }
    ~Sealer() { EVP_CIPHER_CTX_free(ctx); }
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // Into out, reusing its storage.
    void seal(uint32_t sequence, uint32_t index, size_t payload, bool clear_header, bytes& out)
    {
        const size_t at = clear_header ? 4 : 0;
        out.assign(at + 32 + payload, 0);
        if (clear_header) {
            const unsigned char h[4] = {0x81, 0x44, 0x00, 0x00};
            std::memcpy(out.data(), h, 4);
        }
        unsigned char* d = out.data() + at;
        const uint32_t words[4] = {htonl(k.spi), htonl(sequence), htonl(0x0a0b0c0du), htonl(index)};
        std::memcpy(d, words, 16);
        unsigned char nonce[12] = {static_cast<unsigned char>(k.salt >> 24), static_cast<unsigned char>(k.salt >> 16),
                                   static_cast<unsigned char>(k.salt >> 8), static_cast<unsigned char>(k.salt)};
        std::memcpy(nonce + 4, d + 8, 8);
        int len = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, nullptr, &len, d, 8);
        if (payload)
            EVP_EncryptUpdate(ctx, d + 16, &len, d + 16, static_cast<int>(payload));
        EVP_EncryptFinal_ex(ctx, d + 16 + payload, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, d + 16 + payload);
    }

private:
    Keys k;
    EVP_CIPHER_CTX* ctx;
};

inline bytes seal(const Keys& k, uint32_t sequence, size_t payload, bool clear_header, uint32_t index)
{
    bytes d;
    Sealer(k).seal(sequence, index, payload, clear_header, d);
    return d;
}

// The run index a datagram carries (see Sealer), or ~0u for a short one.
inline uint32_t index_of(const unsigned char* d, size_t n, bool clear_header)
{
    const size_t at = (clear_header ? 4 : 0) + 12;
    if (n < at + 4)
        return ~0u;
    uint32_t v;
    std::memcpy(&v, d + at, 4);
    return ntohl(v);
}

inline sockaddr_in make_addr(const std::string& ip, uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("no IPv4 address: " + ip);
    return a;
}

// A UDP socket bound to ip:port (0: any), with large buffers.
inline int open_socket(const std::string& ip, uint16_t port, int timeout_ms = 200)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 16 << 20;
    // Forced sizes need privileges; the plain request is capped otherwise.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a = make_addr(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot bind " + ip + ":" + std::to_string(port));
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

inline uint16_t local_port(int fd)
{
    sockaddr_in a;
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

struct Result {
    uint64_t sent = 0;
    uint64_t received = 0;
    double seconds = 0;          // first send to last arrival
    double p50_us = 0, p99_us = 0, p999_us = 0;
    double rate() const { return seconds > 0 ? received / seconds : 0; }
    double loss() const { return sent ? 1.0 - double(received) / double(sent) : 0; }
};

// Sends count datagrams, next(i) giving the i-th (rate 0: full speed, else
// per second), from send_fd to target and receives on recv_fd until it is
// idle for the receive time-out. Every datagram must be new to the relay (a
// fresh sequence number for its tunnel): a replay would be dropped and
// counted as loss. Latency is taken by the index each datagram carries
// when count is at most timed_limit.
inline Result run(const std::function<const bytes&(uint64_t)>& next, bool clear_header, int send_fd,
                  const sockaddr_in& target, int recv_fd, uint64_t count, double rate,
                  uint64_t timed_limit = 4000000)
{
    Result r;
    const bool timed = count <= timed_limit;
    std::vector<std::atomic<int64_t>> sent_at(timed ? count : 0);
    std::vector<int64_t> latencies;
    latencies.reserve(timed ? count : 0);
    std::atomic<bool> sending{true};
    int64_t first_send = 0, last_receive = 0;

    std::thread receiver([&] {
        unsigned char buf[4096];
        for (;;) {
            const ssize_t n = recv(recv_fd, buf, sizeof buf, 0);
            if (n < 0) {
                if (!sending.load())
                    break;
                continue;
            }
            const int64_t t = now_ns();
            last_receive = t;
            ++r.received;
            const uint32_t index = index_of(buf, static_cast<size_t>(n), clear_header);
            if (timed && index < sent_at.size())
                latencies.push_back(t - sent_at[index].load(std::memory_order_relaxed));
        }
    });

    first_send = now_ns();
    const double interval_ns = rate > 0 ? 1e9 / rate : 0;
    for (uint64_t i = 0; i < count; ++i) {
        const bytes& d = next(i);
        if (interval_ns > 0) {
            const int64_t due = first_send + static_cast<int64_t>(i * interval_ns);
            while (now_ns() < due) {
            }
        }
        if (timed)
            sent_at[i].store(now_ns(), std::memory_order_relaxed);
        while (sendto(send_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
        }
        ++r.sent;
    }
    sending.store(false);
    receiver.join();
    r.seconds = last_receive > first_send ? (last_receive - first_send) / 1e9 : 0;
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))] / 1e3; };
        r.p50_us = at(0.50);
        r.p99_us = at(0.99);
        r.p999_us = at(0.999);
    }
    return r;
}

// The same over a prepared set, each datagram sent once (count is its size).
inline Result run(const std::vector<bytes>& datagrams, bool clear_header, int send_fd, const sockaddr_in& target,
                  int recv_fd, double rate)
{
    return run([&datagrams](uint64_t i) -> const bytes& { return datagrams[i]; }, clear_header, send_fd, target,
               recv_fd, datagrams.size(), rate);
}

}  // namespace relay_load
