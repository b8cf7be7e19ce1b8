// The fixture of the signalling server's tests: a real server on loopback
// with its relay, a TLS test server for its server legs, plain TCP clients,
// tags, HELLO records and the broker's callbacks, and the log.
//
// Threads: one test thread; the server's loops run on their own threads,
// the log capture and the broker callbacks take their own locks.
#pragma once

#include "AdmissionSummary.h"
#include "IoThreads.h"
#include "LoopThreads.h"
#include "LoopbackTlsServer.h"
#include "MuteListener.h"

#include "CipherList.h"
#include "Config.h"
#include "LogCapture.h"
#include "SSIGClientConnection.h"
#include "SSIGPendingClients.h"
#include "SSIGServer.h"
#include "SSIGServerConnection.h"
#include "SSIGServerSSL.h"
#include "Startup.h"
#include "SweepGrid.h"
#include "UDPServer.h"
#include "vexa_tags.h"
#include "vexa_xml_hello.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace signalling_server_test {

using namespace std::chrono_literals;
using kavri_test::LoopbackTlsServer;
using kavri_test::TestIdentity;
using kavri_test::wait_until;
using vexa::SSIGServer;

inline void set(const std::string& key, const std::string& value)
{
    vexa::Config::get_instance()->set(key, value);
}

inline std::string base64(const unsigned char* data, size_t n)
{
    std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
    const int len = EVP_EncodeBlock(out.data(), data, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len));
}

// A version-1 tag of session id `sid` (8 bytes as text) with fields filled by
// `fill`; its table key is the Base64 of sid and a zero byte.
inline std::string plain_tag(const std::string& sid, unsigned char fill = 0x11)
{
    unsigned char f[33];
    std::memset(f, fill, sizeof f);
    unsigned char t[9] = {};
    std::memcpy(t, sid.data(), 8);
    return "SCS1" + base64(f, 33) + base64(f, 33) + base64(t, 9);
}

// The tag with the tovik overlay of the server certificate's thumbprint.
inline std::string tovik_tag(const std::string& sid, const std::vector<unsigned char>& server_der,
                      unsigned short flags = 0)
{
    char tag[200] = {};
    std::strcpy(tag, plain_tag(sid).c_str());
    unsigned char th[32];
    vexa_calculate_thumbprint_hash(reinterpret_cast<const unsigned char*>(sid.data()), server_der.data(),
                                   static_cast<int>(server_der.size()), th);
    vexa_util_overlay_tovik_session_tag(tag, th, flags);
    return tag;
}

inline std::string key_of(const std::string& tag)
{
    return vexa::Tag(tag).get_session_id();
}

// A client's HELLO record for the session of tag, signed with key: a
// genuine client signs with the rtag it holds, a stranger with anything else.
inline sVEXA_XML_HELLO hello_record(const std::string& tag, const std::string& key)
{
    sVEXA_XML_HELLO rec;
    std::memset(&rec, 0, sizeof rec);
    unsigned char id[16] = {}, thumbprint[32] = {};
    unsigned short flags = 0;
    vexa_util_parse_tovik_session_tag(tag.c_str(), id, thumbprint, &flags);
    std::memcpy(rec.session_id, id, sizeof rec.session_id);
    std::memcpy(rec.thumbprint_hash, thumbprint, sizeof rec.thumbprint_hash);
    std::strcpy(rec.server_name, "client-view.kavri.test");
    vexa_xml_create_hello(&rec, key.c_str(), nullptr, nullptr);
    return rec;
}

// A plain TCP client of the signalling listener, from 127.0.0.1 or the
// given loopback source; every wait is bounded.
class RawClient {
public:
    explicit RawClient(unsigned short port, const char* source = nullptr) : fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Closes with a reset instead of a FIN.
    void reset()
    {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        fd = -1;
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool is_connected() const { return connected; }
    // A first byte of a TLS record, and nothing more: the leg is no longer
    // silent, and its handshake waits for the rest.
    bool send_a_byte() { return ::send(fd, "\x16", 1, MSG_NOSIGNAL) == 1; }
    bool send(const std::string& bytes)
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True once the peer has closed (EOF or reset) within ms.
    bool closed_within(int ms) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int fd;
    bool connected = false;
};

// Whether a TCP connect to 127.0.0.1:port is accepted by the kernel.
inline bool listening(unsigned short port)
{
    return RawClient(port).is_connected();
}

// The process's CPU time (user + system) in seconds.
inline double cpu_seconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What the broker's two callbacks of one session saw.
struct BrokerEvents {
    std::mutex mutex;
    std::vector<std::string> closed;
    int states = 0;

    vexa::StateCallback state_cb()
    {
        return [this](eSESSION_STATE) {
            std::lock_guard<std::mutex> lock(mutex);
            ++states;
        };
    }
    vexa::ClosedCallback closed_cb()
    {
        return [this](const std::string& reason) {
            std::lock_guard<std::mutex> lock(mutex);
            closed.push_back(reason);
        };
    }
    std::vector<std::string> reasons()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }
};


inline TestIdentity& server_identity()
{
    static TestIdentity id("server.kavri.test");
    return id;
}

class SignallingServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        vexa::Config& c = *vexa::Config::get_instance();
        vexa::register_defaults(c);
        vexa::logger_t lg;
        vexa::settle_cipher_list(c, lg);
        c.set("SSLCertType", "2");
        c.set("SSLCertMinKeyLength", "2048");
        c.set("SSLCertPath", "/nonexistent/kavri/certs/");
        c.set("SSLCertKsgSni", "gw.kavri.test");
        c.set("LogLevel", "0");
        server_identity();
    }

    void SetUp() override
    {
        set("MaxConnections", "5000");
        set("SsigMaxNoActivitySeconds", "180");
        // No sweep unless a test asks for one; the dormant clock is the test's.
        timing.sweep_period = std::chrono::hours(1);
        timing.clock = [this] {
            return boost::posix_time::second_clock::universal_time() +
                   boost::posix_time::seconds(clock_offset.load());
        };
        leg_timings.stop_drain = boost::posix_time::milliseconds(200);
    }

    void TearDown() override
    {
        if (server) {
            server->shutdown();
            server->stop();
        }
        main_io.stop();
        aux_io.stop();
        server.reset();
        if (relay)
            relay->stop();
        relay.reset();
        if (HasFailure())
            for (const auto& line : log.lines())
                std::fprintf(stderr, "log: %s\n", line.c_str());
    }

    void make_server()
    {
        relay.reset(new vexa::UDPServer(aux_io.io, "127.0.0.1", "0", "127.0.0.1", "0"));
        server = std::make_shared<SSIGServer>(main_io.loops, aux_io.io, "127.0.0.1", "0", relay, timing,
                                              leg_timings);
        server->start();
    }

    // For a test whose sessions count on the spacing of its short sweep
    // period: they are added once the sweeps keep it.
    void make_server_on_grid()
    {
        timing.clock = grid.watch(timing.clock, timing.sweep_period);
        make_server();
        ASSERT_TRUE(grid.wait(std::chrono::seconds(30))) << "the sweeps never caught up";
    }

    std::string add(const std::string& ctag, BrokerEvents* events = nullptr,
                    const std::string& port = "", const std::string& sg_sni = "sg.kavri.test",
                    const std::string& server_sni = "srv.kavri.test")
    {
        return server->add_connection("127.0.0.1", port.empty() ? tls.port_text() : port, sg_sni,
                                      server_sni, ctag, "conn-" + key_of(ctag), "log-" + key_of(ctag),
                                      events ? events->state_cb() : vexa::StateCallback(),
                                      events ? events->closed_cb() : vexa::ClosedCallback());
    }

    SSIGServer::Counts counts() { return server->counts(); }

    // Connects a raw client and waits until the server holds it as pending.
    std::unique_ptr<RawClient> connect_pending(size_t expected_pending)
    {
        auto c = std::make_unique<RawClient>(server->local_port());
        EXPECT_TRUE(c->is_connected());
        EXPECT_TRUE(wait_until([&] { return counts().pending == expected_pending; }))
            << "pending " << counts().pending;
        return c;
    }

    void advance_clock(int seconds) { clock_offset += seconds; }

    // The admission records so far, summed.
    kavri_test::AdmissionSummary admissions() const { return kavri_test::AdmissionSummary::of(log.text()); }

    LogCapture log;
    LoopThreads main_io{4};
    IoThreads aux_io{1};
    LoopbackTlsServer tls{server_identity()};
    std::atomic<int> clock_offset{0};
    kavri_test::SweepGrid grid;
    SSIGServer::Timing timing;
    vexa::SSIGLegTimings leg_timings;
    boost::shared_ptr<vexa::UDPServer> relay;
    std::shared_ptr<SSIGServer> server;
};

}  // namespace signalling_server_test
