// A relay on 127.0.0.1 port 0 with its event loop not running (the check is
// driven by calling its handler), datagrams built with EVP, and recorders
// for the tunnels' callbacks.
#pragma once

#include "Config.h"
#include "LogCapture.h"
#include "UDPServer.h"
#include "relay_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay_test {

// True once done() holds, false when bound passes first.
template <class F>
bool within(std::chrono::milliseconds bound, F done)
{
    // The deadline is fixed once, so time spent inside done() also counts against the bound.
    const auto end = std::chrono::steady_clock::now() + bound;
    // done() is checked before the deadline, so a condition that already holds returns true even
    // with a zero bound.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Polls every 50 microseconds instead of blocking on anything.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Once a pool's threads have stopped: its buffers in the rings and those
// its receive thread kept, which must be all of them.
inline int buffers_back(const vexa::PacketForwarderPool& pool)
{
    // The three counts are read one after another with no common lock, so the sum means something
    // only once the pool's threads have stopped.
    return pool.free_buffers() + pool.filled_buffers() + pool.receive_buffers();
}

// The big-endian word at `at` of a datagram: its sequence number by default.
inline uint32_t sequence_of(const bytes& d, size_t at = 4)
{
    uint32_t s;
    // memcpy avoids a misaligned read from the byte vector. With no clear header the sequence
    // follows the 4-byte SPI at offset 4, and with a 4-byte clear header it sits at 8.
    std::memcpy(&s, d.data() + at, 4);
    return ntohl(s);
}

// The state and termination callbacks of one tunnel direction.
class Events : public std::enable_shared_from_this<Events> {
public:
    // Each callback holds a shared_ptr to the recorder, so the recorder lives as long as any
    // tunnel keeps the callback, even after the test drops its own pointer. shared_from_this needs
    // the recorder to be owned by a shared_ptr, which make_events ensures.
    boost::function<void(eSESSION_STATE)> state_cb()
    {
        auto self = shared_from_this();
        return [self](eSESSION_STATE s) {
            // The lock is taken because callbacks and reads can come from different threads, as in
            // the concurrent tunnel test.
            std::lock_guard<std::mutex> lock(self->mutex);
            self->state_list.push_back(s);
        };
    }
    boost::function<void(const std::string&)> terminated_cb()
    {
        auto self = shared_from_this();
        return [self](const std::string& r) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->reason_list.push_back(r);
        };
    }
    // Returns a copy taken under the lock, so the caller can inspect it while callbacks keep
    // appending.
    std::vector<eSESSION_STATE> states() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return state_list;
    }
    std::vector<std::string> reasons() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reason_list;
    }
    // Empties both lists under one lock, so no reader sees one list cleared and the other not.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        state_list.clear();
        reason_list.clear();
    }

private:
    // mutable so that the const readers can lock it.
    mutable std::mutex mutex;
    std::vector<eSESSION_STATE> state_list;
    std::vector<std::string> reason_list;
};

inline std::shared_ptr<Events> make_events()
{
    return std::make_shared<Events>();
}

// Key, salt and SPI of one direction; spi as messages print it.
struct Keys {
    bytes key;
    uint32_t salt;
    // The SPI in host order, as log messages print it in hex.
    uint32_t spi;
    // htonl makes the value's bytes in memory the big-endian SPI as it appears on the wire, which
    // is the form the tunnel setup takes.
    uint32_t wire_spi() const { return htonl(spi); }
    // The key as chars, the form that the tunnel constructor and reset_encryption take.
    std::vector<char> key_chars() const { return as_key(key); }
};

// The key is deterministic per SPI and key size. For spi 1 and 16 bytes the key runs 31, 38, 45 up
// to 136, and for larger values each byte is truncated.
inline Keys keys_for(uint32_t spi, size_t key_size = 16)
{
    Keys k;
    k.key.resize(key_size);
    for (size_t i = 0; i < key_size; ++i)
        k.key[i] = static_cast<unsigned char>(spi * 31 + i * 7);
    // The salt is derived from the SPI, so different SPIs also get different salts.
    k.salt = spi ^ 0x5a5a5a5au;
    k.spi = spi;
    return k;
}

// A sealed datagram: [4-byte clear header] SPI, sequence, IV, payload, tag.
inline bytes datagram(const Keys& k, uint32_t sequence, size_t payload = 24,
                      const bytes& clear_header = bytes())
{
    unsigned char header[16];
    // The 16-byte header holds the SPI, the sequence and two IV words, all big-endian. The second
    // IV word depends on the sequence: 8 for sequence 1.
    const uint32_t words[4] = {htonl(k.spi), htonl(sequence), htonl(0x01020304u), htonl(sequence * 7 + 1)};
    std::memcpy(header, words, 16);
    bytes pt(payload);
    // Payload bytes start at the sequence number, so datagrams with different numbers also differ
    // in content.
    for (size_t i = 0; i < payload; ++i)
        pt[i] = static_cast<unsigned char>(i + sequence);
    // A 3-byte payload gives 35 bytes, so the header and the tag add 32 bytes in all.
    bytes d = evp_seal(k.key, k.salt, header, pt);
    // The clear header goes in front only after sealing, so it lies outside the authenticated
    // part.
    d.insert(d.begin(), clear_header.begin(), clear_header.end());
    return d;
}

class RelayFixture : public ::testing::Test {
protected:
    using endpoint = boost::asio::ip::udp::endpoint;

    void SetUp() override
    {
        // Settings are written before the relay is built. Derived fixtures therefore change
        // idle_seconds or roaming in their constructors, which run before SetUp.
        vexa::Config* c = vexa::Config::get_instance();
        c->set("UdpMaxNoActivitySeconds", idle_seconds);
        c->set("EnableRoamingIP", roaming ? "1" : "0");
        c->set("UdpSocketRxBufSize", "384");
        c->set("UdpSocketTxBufSize", "192");
        // Port "0" on both sides lets the system choose ports. The loop is never run, so nothing
        // happens until a test calls in.
        relay.reset(new vexa::UDPServer(loop, "127.0.0.1", "0", "127.0.0.1", "0"));
    }
    void TearDown() override
    {
        // The relay is stopped only if SetUp got as far as building it.
        if (relay)
            relay->stop();
    }

    // One tick of the 5-second check.
    void tick() { relay->handle_periodic(boost::system::error_code()); }

    vexa::UDPServer::tunnel_ptr c2s(const Keys& k, const std::string& sid, const endpoint& target,
                                    const std::shared_ptr<Events>& ev, unsigned clear = 0,
                                    unsigned resume = 0, const std::string& cid = "conn-1",
                                    const std::string& rtag = "")
    {
        // rtag defaults to "rtag-" plus the session id, and the log id is always "log-" plus it,
        // which the log checks expect. A clear value of 1 builds the form whose datagrams carry a
        // 4-byte clear header.
        return relay->setup_client_to_server_tunnel(target, k.wire_spi(), k.salt, k.key_chars(), clear,
                                                    resume, rtag.empty() ? "rtag-" + sid : rtag, cid,
                                                    sid, "log-" + sid, ev->state_cb(),
                                                    ev->terminated_cb());
    }
    vexa::UDPServer::tunnel_ptr s2c(const Keys& k, const std::string& sid, const endpoint& target,
                                    const std::shared_ptr<Events>& ev, unsigned clear = 0,
                                    unsigned resume = 0, const std::string& cid = "conn-1",
                                    const std::string& rtag = "")
    {
        // Takes the same arguments as c2s, for the server-to-client direction.
        return relay->setup_server_to_client_tunnel(target, k.wire_spi(), k.salt, k.key_chars(), clear,
                                                    resume, rtag.empty() ? "rtag-" + sid : rtag, cid,
                                                    sid, "log-" + sid, ev->state_cb(),
                                                    ev->terminated_cb());
    }

    // Feeds one datagram to a side's send-thread work, as if received.
    void feed(vexa::PacketForwarderPool& pool, const bytes& d, const endpoint& from)
    {
        // Precondition: the datagram fits in b->data, because the copy does not check its size.
        vexa::PacketForwarder* b = new vexa::PacketForwarder;
        std::memcpy(b->data, d.data(), d.size());
        b->length = static_cast<int32_t>(d.size());
        b->source = from;
        // Runs on the calling thread and returns before the forwarder is deleted, so counters and
        // callbacks can be checked as soon as feed returns.
        b->process_and_forward(pool);
        delete b;
    }
    void from_client(const bytes& d, const endpoint& from = client_ep()) { feed(relay->get_client_pool(), d, from); }
    void from_server(const bytes& d, const endpoint& from = server_ep()) { feed(relay->get_server_pool(), d, from); }

    static endpoint client_ep() { return endpoint(boost::asio::ip::make_address("127.0.0.7"), 40000); }
    // This is the address and port that the tests give c2s tunnels as their target.
    static endpoint server_ep() { return endpoint(boost::asio::ip::make_address("127.0.0.9"), 50000); }
    // Tests compare a target with this value to show that nothing was learnt.
    static endpoint nowhere() { return endpoint(boost::asio::ip::address_v4::any(), 4172); }

    // Defaults that derived fixtures override in their constructors, before SetUp reads them.
    std::string idle_seconds = "180";
    bool roaming = true;
    boost::asio::io_service loop;
    LogCapture log;
    boost::shared_ptr<vexa::UDPServer> relay;
};

}  // namespace relay_test
