// A control server on 127.0.0.1, port 0, over the test double, with the log
// captured and every setting the channel reads put back to its default.
#pragma once

#include "ControlBroker.h"
#include "FakeConnectionManager.h"
#include "LogCapture.h"

#include "CipherList.h"
#include "Config.h"
#include "Startup.h"
#include "XMLTCPControlServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// A peer that connects and never sends a complete message.
struct SilentPeer {
    const char* what;
    bool tls;           // completes a TLS handshake (with the broker's certificate)
    std::string sends;  // bytes sent after connecting
    // How its close at the deadline shows: the deadline's record of a
    // broker's connection, or a count of connections closed before they
    // were a broker's.
    enum class closed { logged, counted_silent, counted_handshake } shows;
    std::chrono::milliseconds deadline;
};

// The sums of every "N control connections closed before they were a
// broker's: S silent, H handshake failed, D displaced, R refused" record.
struct ClosedBeforeBroker {
    std::size_t all = 0, silent = 0, handshake_failed = 0, displaced = 0, refused = 0;
    bool operator==(const ClosedBeforeBroker& o) const
    {
        return all == o.all && silent == o.silent && handshake_failed == o.handshake_failed &&
               displaced == o.displaced && refused == o.refused;
    }
    static ClosedBeforeBroker of(std::size_t silent, std::size_t handshake_failed, std::size_t displaced,
                                 std::size_t refused)
    {
        return {silent + handshake_failed + displaced + refused, silent, handshake_failed, displaced, refused};
    }
};

inline std::ostream& operator<<(std::ostream& os, const ClosedBeforeBroker& c)
{
    return os << c.all << " closed: " << c.silent << " silent, " << c.handshake_failed << " handshake failed, "
              << c.displaced << " displaced, " << c.refused << " refused";
}

class ControlServerTest : public ::testing::Test {
protected:

    static void SetUpTestSuite()
    {
        static bool registered = false;
        if (!registered) {
            // As the program's entry does: defaults, then the cipher list in
            // OpenSSL's names.
            vexa::register_defaults(*vexa::Config::get_instance());
            vexa::logger_t lg;
            vexa::settle_cipher_list(*vexa::Config::get_instance(), lg);
            registered = true;
        }
    }

    void SetUp() override
    {
        for (const char* key : {"TCPControlLinuxExtCert", "TCPControlLinuxExtPriv", "TCPControlLinuxExtCA",
                                "TCPControlLinuxExtCertPhrase", "TCPControlCertPath"})
            set(key, "");
        set("TCPControlMaxConnections", "10");
        set("TCPControlSendStateChangedNotifications", "0");
        set("DefaultServerSni", "kavri-default-sni");
        set("DefaultSgSni", "kavri-default-sg-sni");
        // The counts come quickly, so tests wait little for them.
        deadlines.count_period = std::chrono::milliseconds(100);
    }

    void TearDown() override
    {
        stop_server();
        if (HasFailure())
            for (const auto& line : log.lines())
                std::fprintf(stderr, "log: %s\n", line.c_str());
    }

    static void set(const std::string& key, const std::string& value)
    {
        vexa::Config::get_instance()->set(key, value);
    }

    void start_server()
    {
        server = std::make_shared<vexa::XMLTCPControlServer>("sni", "127.0.0.1", "0", cm, deadlines);
        server->prepare();
        server->start();
    }

    void stop_server()
    {
        if (!server)
            return;
        server->stop();
        cm.drop_sessions();
        server.reset();
    }

    // Over TLS the broker presents broker_cert when one is set. A receive
    // buffer (bytes, 0 for the system's) is set before the connect, so the
    // window offered fits it.
    std::unique_ptr<ControlBroker> connect(bool tls = false, int receive_buffer = 0)
    {
        auto b = std::make_unique<ControlBroker>();
        b->set_client_certificate(broker_cert, broker_key);
        b->set_receive_buffer(receive_buffer);
        EXPECT_TRUE(b->connect(server->local_port(), tls));
        return b;
    }

    // Sends one command and returns the reply; fails the test on timeout.
    static BrokerMessage exchange(ControlBroker& b, const std::string& command,
                                  const ControlBroker::params_t& params = {}, const std::string& id = "1")
    {
        EXPECT_TRUE(b.send_command(command, params, id));
        auto reply = b.read_message();
        EXPECT_TRUE(reply) << "no reply to " << command;
        return reply ? *reply : BrokerMessage{};
    }

    ClosedBeforeBroker closed_before_broker() const
    {
        ClosedBeforeBroker sum;
        for (const auto& r : log.find(" control connections closed before they were a broker's: ")) {
            unsigned long all = 0, silent = 0, failed = 0, displaced = 0, refused = 0;
            if (std::sscanf(r.message.c_str(),
                            "%lu control connections closed before they were a broker's: %lu silent, %lu "
                            "handshake failed, %lu displaced, %lu refused",
                            &all, &silent, &failed, &displaced, &refused) != 5) {
                ADD_FAILURE() << "malformed: " << r.message;
                continue;
            }
            EXPECT_EQ(all, silent + failed + displaced + refused) << r.message;
            EXPECT_EQ(r.severity, static_cast<int>(vexa::severity_level::info)) << r.message;
            sum.all += all;
            sum.silent += silent;
            sum.handshake_failed += failed;
            sum.displaced += displaced;
            sum.refused += refused;
        }
        return sum;
    }
    // Waits until the counts written so far are expected; true then.
    bool wait_closed_before_broker(const ClosedBeforeBroker& expected,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!(closed_before_broker() == expected)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Silent peers, one after another against a limit of one broker (set
    // here, as are deadlines of 400 and 1200 ms): each is closed after its
    // deadline, a broker's with the deadline's record, any other counted and
    // not logged; then the broker gets in and may idle past the deadlines.
    void expect_silent_peers_closed_then_broker_gets_in(const std::vector<SilentPeer>& peers, bool broker_tls)
    {
        deadlines.handshake = std::chrono::milliseconds(400);
        deadlines.first_message = std::chrono::milliseconds(1200);
        set("TCPControlMaxConnections", "0");
        start_server();
        ClosedBeforeBroker counted;
        std::size_t logged = 0;
        for (const auto& p : peers) {
            SCOPED_TRACE(p.what);
            ControlBroker peer;
            peer.set_client_certificate(broker_cert, broker_key);
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(peer.connect(server->local_port(), p.tls));
            if (!p.sends.empty()) {
                ASSERT_TRUE(peer.send(p.sends));
            }
            EXPECT_TRUE(peer.wait_closed(std::chrono::seconds(20)));
            EXPECT_GE(std::chrono::steady_clock::now() - t0, p.deadline);
            switch (p.shows) {
            case SilentPeer::closed::logged:
                ++logged;
                EXPECT_TRUE(log.wait_for("Closing XMLTCP control connection to 127.0.0.1:", logged));
                break;
            case SilentPeer::closed::counted_silent:
                counted = ClosedBeforeBroker::of(counted.silent + 1, counted.handshake_failed, 0, 0);
                break;
            case SilentPeer::closed::counted_handshake:
                counted = ClosedBeforeBroker::of(counted.silent, counted.handshake_failed + 1, 0, 0);
                break;
            }
            EXPECT_TRUE(wait_closed_before_broker(counted)) << closed_before_broker();
            // Only a broker's connection is written about one by one.
            EXPECT_EQ(log.count("no TLS handshake from") + log.count("no complete message from"), logged);
            EXPECT_EQ(log.count("Accepted a new control connection from"), logged);
            EXPECT_EQ(log.count("Closing XMLTCP control connection to"), logged);
        }
        EXPECT_TRUE(cm.call_log().empty());

        ControlBroker broker;
        broker.set_client_certificate(broker_cert, broker_key);
        ASSERT_TRUE(broker.connect(server->local_port(), broker_tls));
        EXPECT_EQ(exchange(broker, "get-info").id, "0");
        // Established: it may stay idle well past both deadlines.
        std::this_thread::sleep_for(deadlines.first_message * 2);
        EXPECT_EQ(exchange(broker, "get-counters").id, "1");
        EXPECT_EQ(server->connection_count(), 1u);
        EXPECT_EQ(log.count("no TLS handshake from") + log.count("no complete message from"), logged);
        EXPECT_EQ(closed_before_broker(), counted);
    }

    static std::string framed(int id, const std::string& reply_id, const std::string& body)
    {
        return "KAVRI-SG/1.0 TYPE=XML ID=" + std::to_string(id) + " REPLYID=" + reply_id +
               " LENGTH=" + std::to_string(body.size()) + "\r\n" + body;
    }

    std::string broker_cert, broker_key;
    vexa::ControlDeadlines deadlines;  // for start_server
    LogCapture log;
    FakeConnectionManager cm;
    std::shared_ptr<vexa::XMLTCPControlServer> server;
};
