// Many whole sessions at once through the real gateway, so that every step of
// a session (add-connection, both legs' handshakes, HELLO, VERSION, INVITE,
// INVITE_OK, the first datagram each way, resumption, removal) runs on all
// of its event loops at the same time: removals race the HELLO and the
// INVITE, and the broker's shutdown comes while sessions are on their way.
//
// Threads: one worker thread per driver, each with its own broker
// connection, test server and media sockets, so that what one worker sees
// is its own sessions' alone; the test thread only starts, ends and reads.
#include "ControlBroker.h"
#include "GatewayProcess.h"
#include "HelloBuilder.h"
#include "KsdpMessage.h"
#include "MediaSender.h"
#include "ReceivedHello.h"
#include "ReceivedVersion.h"
#include "ServerReplies.h"
#include "TestSessionTag.h"
#include "TlsTestClient.h"
#include "TlsTestServer.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kavri_test;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using bytes = std::vector<unsigned char>;

// Generous for sanitizer builds on a machine with every core busy.
constexpr ms WAIT = 30s;
// A removal that comes between a HELLO's admission and its leg's wait for
// the server leg leaves the client to that wait (30 s), then to the drain
// of its stop (2 s).
constexpr ms CLIENT_CLOSE_WAIT = 50s;
constexpr unsigned WORKERS = 8;
constexpr unsigned ROUNDS = 8;
const char* const GATEWAY_NAME = "gw.kavri.test";
const char* const SERVER_SNI = "server.kavri.test";

const TestIdentity::ptr& server_identity()
{
    static const auto id = TestIdentity::self_signed(SERVER_SNI);
    return id;
}

const TestIdentity::ptr& impostor_identity()
{
    static const auto id = TestIdentity::self_signed("impostor.kavri.test");
    return id;
}

// What a round does with its session.
enum class Road {
    Removed,             // established, media both ways, removed
    Resumed,             // established, the client returns and negotiates anew, removed
    RemovedAfterHello,   // removed as the client's HELLO goes out
    RemovedAfterInvite,  // removed as the client's INVITE goes out
    RemovedAtAdd,        // removed as its server leg connects
    ServerDropped,       // the server closes its leg as the INVITE reaches it
    ClientDropped,       // established, the client goes, then removed
    Rejected,            // the server's certificate rejected once, then established and removed
    RemovedAfterRejected,  // removed as the server's REJECTED goes out
    GoneAfterHello,        // the client goes right after its HELLO, which still reaches the server; removed
};
constexpr Road ROADS[] = {Road::Removed, Road::Resumed, Road::RemovedAfterHello, Road::RemovedAfterInvite};

struct Session {
    TestSessionTag tag = TestSessionTag::tovik(server_identity()->der());
    std::string rtag;
    std::shared_ptr<TlsServerConnection> server;
    std::unique_ptr<TlsTestClient> client;
    std::optional<ReceivedHello> hello;
    MediaKeys client_keys = MediaKeys::random();
    MediaKeys server_keys = MediaKeys::random();
    unsigned short media_port = 0;  // the gateway's, from the client's INVITE_OK
    std::optional<MediaSender> client_media;
    std::optional<MediaSender> server_media;
};

// One driver of sessions; a step that fails returns false with why.
class Worker {
public:
    Worker(const GatewayProcess& gw, unsigned index)
        : m_signalling(gw.external_tcp_port()), m_server_media(gw.internal_udp_port()), m_index(index)
    {
        m_ready = m_broker.connect(gw.control_port()) && m_broker.init(WAIT) && m_client_udp.is_bound() &&
                  m_server_udp.is_bound();
    }

    bool ready() const { return m_ready; }
    std::string why;

    // One session along road; false at its first failed step.
    bool run(Road road)
    {
        Session s;
        if (road == Road::RemovedAtAdd)
            return removed_at_add(s);
        const bool rejected = road == Road::Rejected || road == Road::RemovedAfterRejected;
        TlsTestServer& server =
            road == Road::Rejected ? m_reject_server : road == Road::RemovedAfterRejected ? m_impostor : m_server;
        if (road == Road::Rejected)
            m_reject_server.set_identities({impostor_identity(), server_identity()});
        if (!add(s, server) || !connect(s))
            return false;
        const std::string hello = HelloBuilder::for_tag(s.rtag, "client-view.kavri.test").frame(s.rtag);
        if (rejected) {
            if (!s.client->send(hello))
                return fail("HELLO not sent");
            const auto frame = s.server->read_frame(WAIT);
            if (!frame || frame->body != "<KAVRI><REJECT /></KAVRI>")
                return fail("no REJECT at the impostor");
            if (!s.server->send(server_replies::rejected()))
                return fail("REJECTED not sent");
            if (road == Road::RemovedAfterRejected) {
                if (!m_broker.remove_connection(s.rtag, WAIT))
                    return fail("remove-connection refused or unanswered");
                if (!s.server->wait_closed(WAIT))
                    return fail("the rejected leg stayed open");
                while (auto late = m_impostor.accept(ms(200)))
                    if (!late->wait_closed(WAIT))
                        return fail("a reconnected leg of a removed session stayed open");
                s.client->send(KsdpMessage::invite(s.tag.text(), s.client_keys).frame(SsigFrame::INVITE));
                return s.client->wait_closed(CLIENT_CLOSE_WAIT) ? true
                                                                : fail("the client leg stayed open after the removal");
            }
            if (!s.server->wait_closed(WAIT))
                return fail("the rejected leg stayed open");
            s.server = server.accept(WAIT);
            if (!s.server)
                return fail("the server was not connected again after REJECTED");
            if (!server_hello(s) || !version(s) ||
                !s.client->send(KsdpMessage::invite(s.tag.text(), s.client_keys).frame(SsigFrame::INVITE)) ||
                !server_invite(s) || !invite_ok(s) || !media_both_ways(s))
                return false;
            return remove_and_see_closed(s, false);
        }
        if (road == Road::GoneAfterHello) {
            // The client leg goes on its server leg's loop as the client goes.
            if (!s.client->send(hello))
                return fail("HELLO not sent");
            s.client->close();
            if (!server_hello(s))
                return false;
            if (!m_broker.remove_connection(s.rtag, WAIT))
                return fail("remove-connection refused or unanswered");
            return s.server->wait_closed(WAIT) ? true : fail("the server leg stayed open after the removal");
        }
        if (road == Road::RemovedAfterHello) {
            if (!s.client->send(hello))
                return fail("HELLO not sent");
            return remove_and_see_closed(s, true);
        }
        if (!s.client->send(hello) || !server_hello(s) || !version(s))
            return false;
        const std::string invite = KsdpMessage::invite(s.tag.text(), s.client_keys).frame(SsigFrame::INVITE);
        if (road == Road::RemovedAfterInvite) {
            if (!s.client->send(invite))
                return fail("INVITE not sent");
            return remove_and_see_closed(s, false);
        }
        if (road == Road::ServerDropped) {
            if (!s.client->send(invite) || !server_invite(s))
                return false;
            s.server->close();
            // The server's leg failing closes the client's (on another loop).
            if (!s.client->wait_closed(WAIT))
                return fail("the client leg stayed open after its server leg failed");
            return m_broker.remove_connection(s.rtag, WAIT) ? true : fail("remove-connection unanswered");
        }
        if (!s.client->send(invite) || !server_invite(s) || !invite_ok(s) || !media_both_ways(s))
            return false;
        if (road == Road::ClientDropped) {
            s.client->close();
            if (!m_broker.remove_connection(s.rtag, WAIT))
                return fail("remove-connection refused or unanswered");
            return s.server->wait_closed(WAIT) ? true : fail("the server leg stayed open after the removal");
        }
        if (road == Road::Resumed) {
            // The returning client takes the pair apart: both old legs
            // close, the server is connected anew, with new keys.
            auto old_client = std::move(s.client);
            const auto old_server = s.server;
            s.client_keys = MediaKeys::random();
            s.server_keys = MediaKeys::random();
            s.client_media.reset();
            s.server_media.reset();
            if (!connect(s) || !s.client->send(HelloBuilder::for_tag(s.rtag, "client-view.kavri.test").frame(s.rtag)))
                return fail("the returning client's HELLO not sent");
            s.server = m_server.accept(WAIT);
            if (!s.server)
                return fail("the server was not connected again");
            if (!old_client->wait_closed(WAIT) || !old_server->wait_closed(WAIT))
                return fail("an old leg stayed open");
            if (!server_hello(s) || !version(s) ||
                !s.client->send(KsdpMessage::invite(s.tag.text(), s.client_keys).frame(SsigFrame::INVITE)) ||
                !server_invite(s) || !invite_ok(s) || !media_both_ways(s))
                return false;
        }
        return remove_and_see_closed(s, false);
    }

    // Connection-closed notifications within wait (a removal is silent).
    std::size_t closed_notifications(ms wait) { return m_broker.connection_closed_within(wait).size(); }

private:
    bool fail(const std::string& step)
    {
        why = "worker " + std::to_string(m_index) + ", session " + std::to_string(m_count) + " (" + m_session_id +
              "): " + step;
        return false;
    }

    bool add(Session& s) { return add(s, m_server); }

    bool add(Session& s, TlsTestServer& server)
    {
        ++m_count;
        m_session_id = s.tag.session_id_text();
        AddConnection a = AddConnection::of(server.port(), s.tag.text(),
                                            "storm-" + std::to_string(m_index) + "-" + std::to_string(m_count));
        a.server_sni = SERVER_SNI;
        s.rtag = m_broker.add_connection(a, WAIT);
        if (s.rtag.empty())
            return fail("add-connection refused or unanswered");
        s.server = server.accept(WAIT);
        return s.server ? true : fail("the server leg did not connect");
    }

    // Removed while its server leg connects and shakes hands (to a server
    // of its own, so that a late leg reaches no later session): a leg that
    // still arrives is closed.
    bool removed_at_add(Session& s)
    {
        ++m_count;
        m_session_id = s.tag.session_id_text();
        AddConnection a = AddConnection::of(m_late_server.port(), s.tag.text(),
                                            "storm-" + std::to_string(m_index) + "-" + std::to_string(m_count));
        a.server_sni = SERVER_SNI;
        s.rtag = m_broker.add_connection(a, WAIT);
        if (s.rtag.empty())
            return fail("add-connection refused or unanswered");
        if (!m_broker.remove_connection(s.rtag, WAIT))
            return fail("remove-connection refused or unanswered");
        while (auto late = m_late_server.accept(ms(200)))
            if (!late->wait_closed(WAIT))
                return fail("a leg of a removed session stayed open");
        return true;
    }

    bool connect(Session& s)
    {
        s.client = std::make_unique<TlsTestClient>();
        return s.client->connect(m_signalling, std::string(GATEWAY_NAME), WAIT) ? true
                                                                                 : fail("client TLS connect failed");
    }

    bool server_hello(Session& s)
    {
        const auto frame = s.server->read_frame(WAIT);
        s.hello = frame ? ReceivedHello::parse(frame->bytes) : std::nullopt;
        if (!s.hello)
            return fail("no HELLO at the server");
        return s.hello->validate(s.tag.text()) == 0 ? true : fail("the HELLO does not verify: " + frame->bytes);
    }

    bool version(Session& s)
    {
        if (!s.server->send(server_replies::version_for(*s.hello, s.tag.text())))
            return fail("VERSION not sent");
        const auto frame = s.client->read_frame(WAIT);
        const auto v = frame ? ReceivedVersion::parse(frame->bytes) : std::nullopt;
        if (!v)
            return fail("no VERSION at the client");
        return v->validate(s.rtag) == 0 ? true : fail("the VERSION does not verify: " + frame->bytes);
    }

    bool server_invite(Session& s)
    {
        const auto frame = s.server->read_frame(WAIT);
        if (!frame || frame->kind != SsigFrame::Kind::Tlv || frame->tlv_command() != SsigFrame::INVITE)
            return fail("no INVITE at the server");
        return KsdpMessage::from(*frame).value("1spi") == s.client_keys.spi_value() ? true
                                                                                    : fail("the INVITE's SPI changed");
    }

    bool invite_ok(Session& s)
    {
        KsdpMessage ok = KsdpMessage::invite_ok(s.server_keys, "192.0.2.10", m_server_udp.port());
        ok.resume(60);
        if (!s.server->send(ok.frame(SsigFrame::INVITE_OK)))
            return fail("INVITE_OK not sent");
        const auto frame = s.client->read_frame(WAIT);
        if (!frame || frame->kind != SsigFrame::Kind::Tlv || frame->tlv_command() != SsigFrame::INVITE_OK)
            return fail("no INVITE_OK at the client");
        s.media_port = KsdpMessage::read_be16(KsdpMessage::from(*frame).value("cprt")).value_or(0);
        return s.media_port != 0 ? true : fail("the INVITE_OK names no media port");
    }

    // A datagram arrives at peer byte for byte (others are skipped).
    static bool arrives(const UdpPeer& peer, const bytes& expected)
    {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (std::chrono::steady_clock::now() < deadline)
            if (peer.receive(100ms) == expected)
                return true;
        return false;
    }

    // Client first: the server direction learns the client's address from it.
    bool media_both_ways(Session& s)
    {
        s.client_media.emplace(s.client_keys);
        s.server_media.emplace(s.server_keys);
        const bytes c2s = s.client_media->next();
        if (!m_client_udp.send_to(s.media_port, c2s) || !arrives(m_server_udp, c2s))
            return fail("the client's datagram did not reach the server");
        const bytes s2c = s.server_media->next();
        if (!m_server_udp.send_to(m_server_media, s2c) || !arrives(m_client_udp, s2c))
            return fail("the server's datagram did not reach the client");
        return true;
    }

    // The broker removes the session: both legs close. A client whose
    // session went before its pair was made still reads on; its INVITE
    // finds no session, and the leg is closed (by the next sweep at the
    // latest).
    bool remove_and_see_closed(Session& s, bool invite_after)
    {
        if (!m_broker.remove_connection(s.rtag, WAIT))
            return fail("remove-connection refused or unanswered");
        if (!s.server->wait_closed(WAIT))
            return fail("the server leg stayed open after the removal");
        if (invite_after)
            s.client->send(KsdpMessage::invite(s.tag.text(), s.client_keys).frame(SsigFrame::INVITE));
        return s.client->wait_closed(CLIENT_CLOSE_WAIT) ? true : fail("the client leg stayed open after the removal");
    }

    const unsigned short m_signalling;
    const unsigned short m_server_media;
    const unsigned m_index;
    unsigned m_count = 0;
    std::string m_session_id;  // the current session's, as the gateway's records name it
    bool m_ready = false;
    ControlBroker m_broker;
    TlsTestServer m_server{server_identity()};
    TlsTestServer m_late_server{server_identity()};
    // For each session, the wrong certificate first, then the right one.
    TlsTestServer m_reject_server{server_identity()};
    TlsTestServer m_impostor{impostor_identity()};
    UdpPeer m_client_udp;
    UdpPeer m_server_udp;
};

class SessionStorm : public ::testing::Test {
protected:
    void SetUp() override
    {
        GatewayProcess::Options o;
        o.config = GatewayProcess::loopback_config();
        for (const char* line : {"SSLCertKsgSni=gw.kavri.test", "TCPControlMaxConnections=64"})
            o.config.push_back(line);
        gw = std::make_unique<GatewayProcess>(o);
        ASSERT_TRUE(gw->wait_listening(gw->external_tcp_port())) << "signalling port never listened";
        ASSERT_TRUE(gw->wait_listening(gw->control_port())) << "control port never listened";
        for (unsigned i = 0; i < WORKERS; ++i) {
            workers.push_back(std::make_unique<Worker>(*gw, i));
            ASSERT_TRUE(workers.back()->ready()) << "worker " << i << " has no broker";
        }
    }

    void TearDown() override
    {
        // A finding of a sanitizer in the gateway fails the test that provoked it.
        const std::string out = gw ? gw->output_text() : std::string();
        for (const char* finding : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_EQ(out.find(finding), std::string::npos) << "the gateway reported:\n" << out;
        if (HasFailure() && gw) {
            const std::string log = gw->log();
            const std::size_t from = log.size() > 40000 ? log.size() - 40000 : 0;
            std::fprintf(stderr, "--- gateway log (tail) ---\n%s\n", log.substr(from).c_str());
            // Each failed session's own records, and its legs' (by their
            // log id), from the whole log.
            for (const auto& id : failed_sessions) {
                std::fprintf(stderr, "--- records of session %s ---\n", id.c_str());
                std::istringstream lines(log);
                std::set<std::string> log_ids;
                for (std::string line; std::getline(lines, line);)
                    if (line.find(id) != std::string::npos && line.find('>') != std::string::npos)
                        log_ids.insert(line.substr(0, line.find('>')).substr(line.find(' ') + 1));
                std::istringstream again(log);
                for (std::string line; std::getline(again, line);) {
                    const bool own = line.find(id) != std::string::npos ||
                                     (line.find('>') != std::string::npos &&
                                      log_ids.count(line.substr(0, line.find('>')).substr(line.find(' ') + 1)) &&
                                      line.find("00000000-0000") == std::string::npos);
                    if (own)
                        std::fprintf(stderr, "%s\n", line.c_str());
                }
            }
        }
    }

    // Each worker's sessions, on threads of their own; the first failure of each.
    std::vector<std::string> run_all(unsigned rounds, const std::vector<Road>& roads = {std::begin(ROADS),
                                                                                        std::end(ROADS)})
    {
        std::vector<std::string> failures(workers.size());
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers.size(); ++w)
            threads.emplace_back([&, w] {
                for (unsigned r = 0; r < rounds; ++r)
                    if (!workers[w]->run(roads[(w + r) % roads.size()])) {
                        failures[w] = workers[w]->why;
                        return;
                    }
            });
        for (auto& t : threads)
            t.join();
        for (const auto& f : failures)
            if (!f.empty())
                failed_sessions.push_back(f.substr(f.find('(') + 1, f.find(')') - f.find('(') - 1));
        return failures;
    }

    // The gateway still runs and counts no session, at once or within wait
    // (a removal's last close may still be on its way).
    void expect_no_session_left(std::chrono::milliseconds wait = 0ms)
    {
        ControlBroker probe;
        ASSERT_TRUE(probe.connect(gw->control_port()) && probe.init(WAIT));
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::optional<std::string> sessions;
        std::string body;
        do {
            const auto counters = probe.command("get-counters", {}, WAIT);
            ASSERT_TRUE(counters);
            sessions = counters->element("sessions");
            body = counters->body;
        } while (sessions != std::optional<std::string>("0") && std::chrono::steady_clock::now() < deadline &&
                 (std::this_thread::sleep_for(100ms), true));
        EXPECT_EQ(sessions, std::optional<std::string>("0")) << body;
        EXPECT_TRUE(gw->running());
    }

    std::unique_ptr<GatewayProcess> gw;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::string> failed_sessions;
};

TEST_F(SessionStorm, SessionsOnEveryRoadAtOnceEndWithNothingLeftAndNothingReported)
{
    for (const auto& failure : run_all(ROUNDS))
        EXPECT_EQ(failure, "");
    // Removals and resumptions are silent; nothing of the sessions is left.
    for (auto& w : workers)
        EXPECT_EQ(w->closed_notifications(1s), 0u);
    expect_no_session_left();
}

// The REJECTED loop on every loop at once, and removals racing its
// reconnect: the reconnected leg gets the HELLO, a removed one closes.
TEST_F(SessionStorm, RejectedLoopsAndRemovalsRacingTheirReconnectLeaveNothing)
{
    for (const auto& failure : run_all(ROUNDS, {Road::Rejected, Road::RemovedAfterRejected, Road::Removed}))
        EXPECT_EQ(failure, "");
    expect_no_session_left();
}

// Removals racing the server leg's connect, a server leg failing while its
// client leg (on another loop) reads, a client gone from an established
// pair or right after its HELLO: every leg closes and no session is left.
TEST_F(SessionStorm, LegsFailingAndRemovalsAtAddLeaveNothing)
{
    for (const auto& failure :
         run_all(ROUNDS, {Road::RemovedAtAdd, Road::ServerDropped, Road::ClientDropped, Road::GoneAfterHello,
                          Road::Removed}))
        EXPECT_EQ(failure, "");
    expect_no_session_left(WAIT);
}

TEST_F(SessionStorm, ShutdownWithSessionsOnTheirWayClosesEveryLegAndLeavesTheProcessIdle)
{
    // Sessions run on every road while the broker shuts the gateway down;
    // the workers' steps then fail as their connections go, as expected.
    std::atomic<bool> ending{false};
    std::atomic<unsigned> completed{0};
    // A failure seen before the shutdown was asked for is the gateway's.
    std::vector<std::string> failures(workers.size());
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers.size(); ++w)
        threads.emplace_back([&, w] {
            for (unsigned r = 0; !ending; ++r)
                if (workers[w]->run(ROADS[(w + r) % 4]))
                    ++completed;
                else if (!ending && failures[w].empty())
                    failures[w] = workers[w]->why;
        });
    // A few sessions done, so that the others are spread over every step.
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (completed < WORKERS && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(completed.load(), WORKERS) << "too few sessions completed before the shutdown";
    ControlBroker operator_broker;
    ASSERT_TRUE(operator_broker.connect(gw->control_port()) && operator_broker.init(WAIT));
    ending = true;
    ASSERT_TRUE(operator_broker.shutdown());
    // Every worker's legs and broker connection close, so each ends its run.
    for (auto& t : threads)
        t.join();
    for (const auto& failure : failures) {
        EXPECT_EQ(failure, "");
        if (!failure.empty())
            failed_sessions.push_back(failure.substr(failure.find('(') + 1, failure.find(')') - failure.find('(') - 1));
    }
    EXPECT_TRUE(operator_broker.wait_closed(WAIT)) << "control connection";

    // Nothing is left running on any loop: CPU time grows by less than 2 %
    // of the wall time.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(gw->running());
    const auto cpu0 = gw->cpu_time();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4s);
    const auto cpu = gw->cpu_time() - cpu0;
    const auto wall = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - wall0);
    EXPECT_LT(cpu.count() * 50, wall.count()) << cpu.count() << " ms of CPU in " << wall.count() << " ms";
    EXPECT_TRUE(gw->running());
}

}  // namespace
