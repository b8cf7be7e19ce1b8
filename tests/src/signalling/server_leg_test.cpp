// Server leg against a scripted loopback TLS server and a fake host: the
// connect and handshake with the gateway's certificate and the SNI, the
// reads and their bounds, the queued first write, the failure actions, and
// stop and restart by epoch.
#include "LegTestSupport.h"
#include "MuteListener.h"
#include "golden_values.h"

#include <gtest/gtest.h>

using namespace legtest;
using vexa::SSIGServerConnection;

namespace {

// A port nothing listens on.
unsigned short closed_port()
{
    // The acceptor binds port 0, so the system picks a free loopback port. The acceptor is
    // destroyed on return, so a connect to that port is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

// Accepts TCP connections and closes each after a moment (a failed TLS handshake).
class ClosingListener {
public:
    // The acceptor is bound in the member initialiser, so port() is valid as soon as the
    // constructor returns, before the thread has accepted anything.
    ClosingListener() : m_acceptor(m_io, {boost::asio::ip::address_v4::loopback(), 0})
    {
        // The thread serves at most four connections, one after another; a connect after that gets
        // no accept from it. Polling a non-blocking accept every 5ms lets the destructor's m_stop
        // end the wait, where a blocking accept could not be interrupted.
        m_thread = std::thread([this] {
            boost::system::error_code ec;
            for (int i = 0; i < 4 && !m_stop; ++i) {
                m_acceptor.non_blocking(true);
                boost::asio::ip::tcp::socket s(m_io);
                // accept returns its error code, which tests true when it holds an error. The loop
                // retries only on would_block, so any other error leaves it with ec set, and the
                // close below is skipped.
                while (!m_stop && m_acceptor.accept(s, ec) && ec == boost::asio::error::would_block)
                    std::this_thread::sleep_for(5ms);
                // TCP is accepted but no TLS is ever answered. Holding the socket 300ms and then
                // closing it makes the client's handshake fail after a delay, not at once.
                if (!ec) {
                    // Late enough for a message to be queued behind the handshake.
                    std::this_thread::sleep_for(300ms);
                    s.close();
                }
            }
        });
    }
    // m_stop is seen by both loops, so join returns after at most one 5ms poll or the rest of a
    // 300ms hold. Later iterations of the for loop are cut short the same way.
    ~ClosingListener()
    {
        m_stop = true;
        m_thread.join();
    }
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    // The flag is atomic because the destructor writes it on the test thread while the listener
    // thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Each case holds the raw bytes the scripted server sends and the log line the leg must write when
// it refuses them.
struct RefusedFrame {
    const char* name;
    std::string bytes;
    const char* log_line;
};

class ServerLegTest : public ::testing::Test {
protected:
    // SetUp is also called again at the start of each case in the looping tests. Setting mark to
    // the current log length means log_text and logged only see records from this case on. The old
    // host is cleared before it is replaced.
    void SetUp() override
    {
        identity();
        mark = log.text().size();
        if (host)
            host->clear();
        host = std::make_shared<FakeHost>();
        // ctag comes from the server certificate's DER, and rtag is derived from ctag. thumb is
        // that certificate's thumbprint. make_leg passes all three to every leg it builds.
        ctag = make_ctag(identity().server_cert.der());
        rtag = make_rtag(ctag);
        thumb = thumbprint_of(identity().server_cert.der());
    }
    void TearDown() override
    {
        // The order matters: stop the leg, stop the event-loop threads, then drop the leg, so that
        // no handler runs against a leg being destroyed.
        if (leg)
            leg->stop();
        threads.stop();
        leg.reset();  // a leg's strand must go before the event loop
        host->clear();
        // The recorded completions may hold the last reference to a leg,
        // whose destructor reports through the closed callback (which locks m).
        std::vector<FakeHost::Forward> old_xml;
        std::vector<std::pair<vexa::ssig::SSIGMap, vexa::ssig_complete_handler_t>> old_maps;
        {
            // Only the swap is done under m. The swapped-out vectors are destroyed when TearDown
            // returns, after this lock is released, so a leg destructor that runs then can take m
            // in its closed callback without deadlocking on the non-recursive mutex.
            std::lock_guard<std::mutex> l(m);
            old_xml.swap(xml);
            old_maps.swap(maps);
        }
    }

    // The leg is built but not started. An empty leg_rtag selects the fixture's rtag. The state
    // callback ignores every state, and the closed callback records the reason under m. The port
    // is passed as text, which is why a bad port is a constructor exception.
    std::shared_ptr<SSIGServerConnection> make_leg(const std::string& port, const std::string& sni = "server.sni.test",
                                                   const std::string& leg_rtag = "")
    {
        // The constructor takes a plain 32-byte array, so the first 32 bytes of thumb are copied.
        // thumb must hold at least 32 bytes.
        unsigned char th[32];
        std::memcpy(th, thumb.data(), 32);
        auto l = std::make_shared<SSIGServerConnection>(
            host, threads.io, "127.0.0.1", port, sni, "conn-1", "log-1",
            [](eSESSION_STATE) {}, [this](const std::string& reason) {
                std::lock_guard<std::mutex> g(m);
                closed.push_back(reason);
            },
            ctag, leg_rtag.empty() ? rtag : leg_rtag, th, timings);
        return l;
    }
    // Installs recording forwarders towards the (absent) client leg.
    void record_forwards()
    {
        // The forwarders record the completion without calling it. The test calls it by hand, and
        // that decides when the leg may read its next frame.
        leg->set_ssig_xml_forwarder([this](const char* text, eVEXA_XML_TYPE type, vexa::ssig_complete_handler_t c) {
            std::lock_guard<std::mutex> l(m);
            xml.push_back({text, type, std::move(c), std::this_thread::get_id()});
        });
        leg->set_ssig_ksdp_forwarder([this](const vexa::ssig::SSIGMap& map, vexa::ssig_complete_handler_t c) {
            std::lock_guard<std::mutex> l(m);
            maps.emplace_back(map, std::move(c));
        });
    }
    std::size_t xml_count()
    {
        std::lock_guard<std::mutex> l(m);
        return xml.size();
    }
    std::size_t map_count()
    {
        std::lock_guard<std::mutex> l(m);
        return maps.size();
    }
    // This polls through wait_until until FakeHost counts at least one removed server leg.
    bool removed() { return wait_until([&] { return host->removed_servers() > 0; }); }

    // Records since the last SetUp (one capture for the whole test: its sink
    // must outlive the legs' threads).
    std::string log_text() { return log.text().substr(mark); }
    bool logged(const std::string& s) { return log_text().find(s) != std::string::npos; }
    std::size_t log_count(const std::string& s)
    {
        std::size_t n = 0;
        const std::string t = log_text();
        // The search restarts one character after each match, so overlapping matches all count.
        // For example, "aa" in "aaa" is found at 0 and at 1, giving 2.
        for (std::size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1))
            ++n;
        return n;
    }
    // One capture serves the whole test; mark moves it forward per case.
    LegLog log;
    std::size_t mark = 0;
    std::shared_ptr<FakeHost> host;
    std::string ctag, rtag;
    std::vector<unsigned char> thumb;
    vexa::SSIGLegTimings timings;

    // m guards xml, maps and closed. Leg threads write them through the forwarders and callbacks,
    // and the test thread reads them.
    std::mutex m;
    std::vector<FakeHost::Forward> xml;
    std::vector<std::pair<vexa::ssig::SSIGMap, vexa::ssig_complete_handler_t>> maps;
    std::vector<std::string> closed;
    std::shared_ptr<SSIGServerConnection> leg;
    // Last: its handlers hold legs whose callbacks use the members above.
    IoThreads threads;
};

// --- connect and TLS -------------------------------------------------------------

TEST_F(ServerLegTest, ConnectsAtOncePresentingTheGatewayCertificateAndTheServerName)
{
    const struct {
        const char* name;
        std::string sni;
        bool plain_tag;
        std::string expected_sni;
    } cases[] = {
        {"tovik rtag", "server.sni.test", false, "server.sni.test"},
        {"tovik rtag, empty name", "", false, ""},
        {"not a tovik rtag", "server.sni.test", true, ""},
    };
    // Each case reruns SetUp to get a fresh host and log mark, and stops and drops its own leg at
    // the end, so one case's connection cannot count in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The peer keeps the TLS connection open for up to 10 s, so the leg stays connected while
        // the assertions run.
        TlsServer server(identity().server_cert, [](TlsServer::Peer& p) { p.wait_closed(10000); });
        leg = make_leg(std::to_string(server.port()), c.sni, c.plain_tag ? "plain-rtag" : "");
        leg->start();
        ASSERT_TRUE(wait_until([&] { return leg->is_connected(); })) << log_text();
        ASSERT_TRUE(wait_until([&] { return server.accepted_count() == 1; }));
        const TlsServer::Accepted a = server.accepted(0);
        EXPECT_TRUE(a.handshake_ok);
        // With an rtag built by make_rtag, the given server name is sent as SNI unchanged, even
        // when it is empty. With the arbitrary "plain-rtag", no SNI is sent at all.
        EXPECT_EQ(a.sni, c.expected_sni);
        EXPECT_EQ(a.client_der, identity().gateway_der());
        EXPECT_TRUE(host->called("invoke_connected(ASNFZ4mrze8A);"));
        vexa::x509_ref cert = leg->get_server_certificate();
        ASSERT_TRUE(cert);
        EXPECT_EQ(der_of(cert.get()), identity().server_cert.der());
        EXPECT_NE(leg->get_server_subject().find("CN=server.kavri.test"), std::string::npos);
        EXPECT_EQ(leg->get_table_key(), kSidB64);
        EXPECT_EQ(leg->get_server_endpoint().port(), server.port());
        // A first connect made by start() counts as no resumption.
        EXPECT_EQ(leg->get_resume_count(), 0);
        // The log line tells whether the rtag was recognised as one derived from the ctag. Both
        // cases present the default gateway certificate.
        EXPECT_TRUE(logged(c.plain_tag ? "Server-facing connection does not have tovik tag: using default certificate"
                                              : "Server-facing connection has tovik tag: using default certificate"));
        leg->stop();
        leg.reset();
    }
}

// Ports are checked when the leg is built, not when it starts: 65535 is accepted, while 65536 and
// 123456 throw invalid_argument from the constructor.
TEST_F(ServerLegTest, APortBeyond65535IsAConstructionError)
{
    EXPECT_THROW(make_leg("65536"), std::invalid_argument);
    EXPECT_THROW(make_leg("123456"), std::invalid_argument);
    EXPECT_NO_THROW(make_leg("65535"));
}

TEST_F(ServerLegTest, FailuresToReachTheServer)
{
    // Resolution fails: removed without asking about resumption.
    leg = make_leg("no-such-service-kavri");
    leg->start();
    EXPECT_TRUE(removed());
    EXPECT_TRUE(logged("Could not connect to Kavri server.  Resolved failed:"));
    EXPECT_FALSE(host->called("is_resumable;"));
    leg->stop();

    // Connect refused: the leg-failure action, resumable or not.
    for (bool resumable : {false, true}) {
        SCOPED_TRACE(resumable);
        SetUp();
        host->resumable = resumable;
        leg = make_leg(std::to_string(closed_port()));
        leg->start();
        EXPECT_TRUE(wait_until([&] { return host->called(resumable ? "cleanup;" : "remove_connection;"); }))
            << host->calls();
        EXPECT_TRUE(host->called("is_resumable;"));
        EXPECT_TRUE(logged("Could not connect to Kavri server.  No more endpoints.  Connect failed:"));
        leg->stop();
    }
}

TEST_F(ServerLegTest, HandshakeFailureWithAndWithoutAQueuedMessage)
{
    // Without a queued message, the handshake failure is logged at point 3 and nothing is
    // completed. With a HELLO queued, it is logged at point 2 and the HELLO's completion runs
    // once, with an error.
    for (bool queued : {false, true}) {
        SCOPED_TRACE(queued);
        SetUp();
        ClosingListener listener;
        leg = make_leg(std::to_string(listener.port()));
        std::atomic<int> calls{0};
        std::atomic<bool> failed{false};
        leg->start();
        // The HELLO is handed over after start, while the listener holds TCP open for 300ms
        // without TLS. So it waits in the queue behind the unfinished handshake.
        if (queued)
            leg->handle_client_xml_ssig(golden::kHelloFull, VEXA_XML_TYPE_HELLO, [&](const boost::system::error_code& ec) {
                ++calls;
                failed = bool(ec);
            });
        EXPECT_TRUE(removed());
        EXPECT_TRUE(logged("SSL handshake with Kavri server failed:"));
        EXPECT_TRUE(logged(queued ? "handle_handshake failed @ 2. Deleting all session info."
                                         : "handle_handshake failed @ 3. Deleting all session info."))
            << log_text();
        EXPECT_EQ(calls.load(), queued ? 1 : 0);
        EXPECT_EQ(failed.load(), queued);
        leg->stop();
    }
}

// --- reads -------------------------------------------------------------------------

TEST_F(ServerLegTest, FramesAreForwardedOneAtATime)
{
    // After the HELLO, the server's FAIL is a stanza the leg relays.
    TlsServer server(identity().server_cert, [&](TlsServer::Peer& p) {
        // The first frame is TLV with length field 24; the leg reports it as a map whose command
        // value is 5. The FAIL after it is the server's answer to the queued HELLO.
        p.send(tlv_frame(24, tlv_value(5, "abcd")));
        p.send(golden::kFailReplyFull);
        p.wait_closed(10000);
    });
    leg = make_leg(std::to_string(server.port()));
    record_forwards();
    // The HELLO is handed over before start with no completion, so it is queued and goes out right
    // after the handshake.
    leg->handle_client_xml_ssig(golden::kHelloFull, VEXA_XML_TYPE_HELLO, {});
    leg->start();
    ASSERT_TRUE(wait_until([&] { return map_count() == 1; })) << log_text();
    // The 150ms gives the leg time to read the FAIL if it did not wait. The count must still be
    // zero.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(xml_count(), 0u);  // the next frame waits for the forward's completion
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(maps[0].first.command_value, 5u);
        // Calling the recorded completion is what lets the leg read the next frame, the FAIL.
        maps[0].second(boost::system::error_code());
    }
    ASSERT_TRUE(wait_until([&] { return xml_count() == 1; }));
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(parse_fail(xml[0].text).code, 1033u);
    EXPECT_EQ(xml[0].type, VEXA_XML_TYPE_FAIL);
    EXPECT_EQ(host->removed_servers(), 0u);
}

TEST_F(ServerLegTest, TlvOf4096IsReadAndForwarded)
{
    // The data element holds 4096 - 20 = 4076 bytes, the size checked below. The frame's length
    // field is set to 4096, the largest the leg accepts; the next test shows 4097 refused.
    const std::string value = tlv_value(5, std::string(4096 - 20, 'v'));
    TlsServer server(identity().server_cert, [&](TlsServer::Peer& p) {
        p.send(tlv_frame(4096, value));
        p.wait_closed(10000);
    });
    leg = make_leg(std::to_string(server.port()));
    record_forwards();
    leg->start();
    ASSERT_TRUE(wait_until([&] { return map_count() == 1; }));
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(maps[0].first.find(vexa::ssig::SSIGMap::type_of("data"))->size(), 4076u);
}

TEST_F(ServerLegTest, RefusedFramesRemoveTheSession)
{
    const std::string reject = "<KAVRI><REJECT /></KAVRI>";
    // These cases mark the read bounds. A TLV length of 0 or above 4096 is refused, as is a
    // Content-Length of 0 or above 4000, a body longer than its Content-Length (5 here), and any
    // first four bytes that name no known packet type.
    const RefusedFrame cases[] = {
        {"TLV length 0", tlv_frame(0, ""), "SSIG server connection error while reading SSIG APDU header: invalid size"},
        {"TLV length 4097", tlv_frame(4097, std::string(64, 'x')),
         "SSIG server connection error while reading SSIG APDU header: invalid size"},
        {"Content-Length 0", post_frame(reject, 0),
         "SSIG server connection error: HTTP/POST header contains invalid content length"},
        {"Content-Length 4001", post_frame(std::string(100, ' '), 4001),
         "SSIG server connection error: HTTP/POST header contains invalid content length"},
        {"body held beyond Content-Length", post_frame(reject, 5),
         "SSIG server connection error: HTTP/POST header contains invalid content length"},
        {"bogus type", "ABCD" + std::string(20, 'z'), "Unknown SSIG packet type detected: "},
    };
    for (const RefusedFrame& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::atomic<bool> closed_by_gateway{false};
        TlsServer server(identity().server_cert, [&](TlsServer::Peer& p) {
            p.send(c.bytes);
            // wait_closed is true only if the gateway closes its end within 5 s. The test requires
            // that as part of refusing a frame.
            closed_by_gateway = p.wait_closed(5000);
        });
        leg = make_leg(std::to_string(server.port()));
        record_forwards();
        leg->start();
        EXPECT_TRUE(removed());
        EXPECT_TRUE(wait_until([&] { return closed_by_gateway.load(); }));
        EXPECT_TRUE(logged(c.log_line)) << log_text();
        // A refused frame removes the session directly; the host is not asked whether it is
        // resumable, and nothing reaches either forwarder.
        EXPECT_FALSE(host->called("is_resumable;"));
        EXPECT_EQ(map_count() + xml_count(), 0u);
        leg->stop();
        leg.reset();
    }
}

TEST_F(ServerLegTest, TheServerClosingTakesTheLegFailureAction)
{
    // The handler returns at once, so the server closes right after the handshake. The leg's read
    // of the packet type fails, and the leg-failure action runs, asking is_resumable first.
    TlsServer server(identity().server_cert, [](TlsServer::Peer&) {});
    leg = make_leg(std::to_string(server.port()));
    leg->start();
    EXPECT_TRUE(wait_until([&] { return host->called("remove_connection;"); })) << host->calls();
    EXPECT_TRUE(host->called("is_resumable;"));
    EXPECT_TRUE(logged("SSIG server connection error while reading SSIG packet type: "));
}

// --- writes ------------------------------------------------------------------------

TEST_F(ServerLegTest, AMessageBeforeTheHandshakeIsQueuedAndSentRightAfterIt)
{
    const std::string hello = golden::kHelloFull;
    std::string received;
    std::atomic<bool> got{false};
    TlsServer server(
        identity().server_cert,
        [&](TlsServer::Peer& p) {
            std::string r;
            p.read_exact(r, hello.size());
            received = r;
            got = true;
            p.wait_closed(10000);
        },
        300);
    leg = make_leg(std::to_string(server.port()));
    std::atomic<int> completions{0};
    leg->start();
    // The completion must run exactly once, with no error. The log checks show the message was
    // queued and then sent as pending once the handshake finished.
    leg->handle_client_xml_ssig(hello.c_str(), VEXA_XML_TYPE_HELLO, [&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec);
        ++completions;
    });
    EXPECT_TRUE(wait_until([&] { return completions.load() == 1; })) << log_text();
    EXPECT_TRUE(logged("Queuing a message for Sending SSIG message to the server: "));
    EXPECT_TRUE(logged("Sending pending SSIG message to the server ..."));
    EXPECT_TRUE(logged("handle_handshake: ---SS---> Changing the session state to NEGOTIATING - ASNFZ4mrze8A"));
    // Sending the HELLO moves the session state to NEGOTIATING; the log line with the session id
    // records that change.
    EXPECT_EQ(leg->get_session_state(), NEGOTIATING);
    leg->stop();
    ASSERT_TRUE(wait_until([&] { return got.load(); }));
    EXPECT_EQ(received, hello);
}

TEST_F(ServerLegTest, WritesKeepTheirOrder)
{
    std::string received;
    std::atomic<bool> got{false};
    vexa::ssig::SSIGMap a, b;
    a.command_value = 2;
    a.add(vexa::ssig::SSIGMap::type_of("1spi"), {1, 2, 3, 4});
    b.command_value = 3;
    b.add(vexa::ssig::SSIGMap::type_of("data"), std::vector<uint8_t>(2000, 'b'));
    // Map a's frame is 8+12+8+4 = 32 bytes, so the REJECT text starts at offset 32. Map b's frame
    // is 8+12+8+2000 = 2028 bytes. The server reads exactly the sum of the three.
    const std::size_t total = (8 + 12 + 8 + 4) + std::string(golden::kRejectFull).size() + (8 + 12 + 8 + 2000);
    TlsServer server(identity().server_cert, [&](TlsServer::Peer& p) {
        std::string r;
        p.read_exact(r, total);
        received = r;
        got = true;
        p.wait_closed(10000);
    });
    leg = make_leg(std::to_string(server.port()));
    leg->start();
    ASSERT_TRUE(wait_until([&] { return leg->is_connected(); }));
    std::vector<int> order;
    std::mutex om;
    // note(i) builds a completion that appends i under om. The completions must run in the order
    // the writes were handed over, and the bytes must arrive in that order too.
    auto note = [&](int i) {
        return [&, i](const boost::system::error_code&) {
            std::lock_guard<std::mutex> l(om);
            order.push_back(i);
        };
    };
    leg->handle_client_ksdp_ssig(a, note(1));
    leg->handle_client_xml_ssig(golden::kRejectFull, VEXA_XML_TYPE_REJECT, note(2));
    leg->handle_client_ksdp_ssig(b, note(3));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> l(om);
        return order.size() == 3;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(wait_until([&] { return got.load(); }));
    ASSERT_EQ(received.size(), total);
    EXPECT_EQ(received.substr(32, std::string(golden::kRejectFull).size()), golden::kRejectFull);
    EXPECT_EQ(received[32 + std::string(golden::kRejectFull).size()], '\0');
}

// --- stop and restart -------------------------------------------------------------

TEST_F(ServerLegTest, RestartConnectsAfreshAndTheOldConnectionsCompletionsAreIgnored)
{
    std::atomic<int> closed_by_gateway{0};
    TlsServer server(identity().server_cert, [&](TlsServer::Peer& p) {
        if (p.wait_closed(10000))
            ++closed_by_gateway;
    });
    leg = make_leg(std::to_string(server.port()));
    leg->start();
    ASSERT_TRUE(wait_until([&] { return leg->is_connected(); }));
    // restart(false) is a resumption restart. It closes the current connection, so the peer sees a
    // close, connects again, and counts one resume attempt.
    ASSERT_TRUE(leg->restart(false));
    EXPECT_TRUE(wait_until([&] { return closed_by_gateway.load() == 1; }));
    ASSERT_TRUE(wait_until([&] { return server.accepted_count() == 2 && leg->is_connected(); })) << log_text();
    EXPECT_TRUE(server.accepted(1).handshake_ok);
    // The server would resume; the leg offers no session of the first link.
    EXPECT_FALSE(server.accepted(1).resumed);
    EXPECT_EQ(leg->get_resume_count(), 1);
    EXPECT_TRUE(logged("Attempting to restart SSIG connection to the server (resume attempt count = 1)"));
    // The wait gives the first connection's aborted read time to complete. Its completion belongs
    // to the earlier epoch, so it must reach no failure action.
    std::this_thread::sleep_for(200ms);
    // The old connection's aborted read reached no failure action.
    EXPECT_FALSE(host->called("remove_connection;"));
    EXPECT_FALSE(host->called("cleanup;"));
    EXPECT_FALSE(host->called("is_resumable;"));
}

TEST_F(ServerLegTest, RejectedRestartsAreLimitedAndAResumeResetsTheCount)
{
    // A server that takes each connect and never answers keeps the leg alive
    // in its handshake, so no failure of its own stops it between restarts.
    kavri_test::MuteListener server;
    leg = make_leg(server.port_text());
    leg->start();
    // Each rejected restart is counted. Six succeed, the seventh is refused and leaves the count
    // at 6. A resumption restart then clears the rejected count. The resume count is 7 because all
    // seven successful restarts add to it: 6 rejected plus 1 resumption.
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_TRUE(leg->restart(true)) << i;
    EXPECT_EQ(leg->get_rejected_count(), 6u);
    EXPECT_FALSE(leg->restart(true));
    EXPECT_TRUE(logged("Maximum number of KAVRI_REJECTED retries has been reached - 6"));
    EXPECT_EQ(leg->get_rejected_count(), 6u);
    EXPECT_TRUE(leg->restart(false));
    EXPECT_EQ(leg->get_rejected_count(), 0u);
    EXPECT_EQ(leg->get_resume_count(), 7);
}

TEST_F(ServerLegTest, ARejectedRestartOfALegItsFailureStoppedIsRefused)
{
    // A closed port fails the connect at once; the failure removes the
    // session and stops the leg, which a rejected restart then leaves alone.
    leg = make_leg(std::to_string(closed_port()));
    leg->start();
    ASSERT_TRUE(wait_until([&] { return host->called("remove_connection;"); })) << host->calls();
    ASSERT_TRUE(wait_until([&] { return leg->is_stopped(); }));
    // A leg its own failure stopped stays stopped: the rejected restart is refused and not
    // counted.
    EXPECT_FALSE(leg->restart(true));
    EXPECT_EQ(leg->get_rejected_count(), 0u);
    EXPECT_TRUE(logged("Not restarting the SSIG connection to the server: it was stopped"));
}

TEST_F(ServerLegTest, StopSilencesTheLegAndClosesTheConnection)
{
    std::atomic<bool> closed_by_gateway{false};
    TlsServer server(identity().server_cert, [&](TlsServer::Peer& p) { closed_by_gateway = p.wait_closed(10000); });
    leg = make_leg(std::to_string(server.port()));
    leg->start();
    ASSERT_TRUE(wait_until([&] { return leg->is_connected(); }));
    leg->stop();
    EXPECT_TRUE(leg->is_stopped());
    EXPECT_FALSE(leg->is_connected());
    EXPECT_TRUE(wait_until([&] { return closed_by_gateway.load(); }));
    // A frame handed over late is not written; its sender is told once, as
    // of a frame drained after the stop, so that it reads on.
    std::atomic<int> late{0};
    // After stop nothing is written. The completion still runs once, with no error, so the sender
    // is not left waiting.
    leg->handle_client_xml_ssig(golden::kHelloFull, VEXA_XML_TYPE_HELLO, [&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec);
        ++late;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(late.load(), 1);
    EXPECT_FALSE(host->called("remove_connection;"));
    EXPECT_FALSE(host->called("is_resumable;"));
}

// The broker's removal stops the leg (on the control thread) while a client
// leg on another loop hands it the client's HELLO. Whichever comes first,
// the HELLO's sender hears of it once, so that client reads on and learns
// the session is gone instead of waiting for a completion that never comes.
TEST_F(ServerLegTest, AFrameHandedOverAsTheLegStopsStillCompletesToItsSender)
{
    TlsServer server(identity().server_cert, [&](TlsServer::Peer& p) { p.wait_closed(10000); });
    // One server serves all 40 rounds. Each round builds a new leg, and reassigning leg drops the
    // previous round's leg.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        leg = make_leg(std::to_string(server.port()));
        leg->start();
        ASSERT_TRUE(wait_until([&] { return leg->is_connected(); }));
        // The counter is held by shared_ptr and captured by value, so a completion that runs late
        // still has valid storage.
        auto completions = std::make_shared<std::atomic<int>>(0);
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go)
                std::this_thread::yield();
            leg->stop();
        });
        go = true;
        // Only rounds that are multiples of 4 sleep, for round % 8 ms: round 4 sleeps 4ms, round 8
        // sleeps 0ms. This shifts the hand-over against the stop so both orders occur.
        if (round % 4 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 8));
        leg->handle_client_xml_ssig(golden::kHelloFull, VEXA_XML_TYPE_HELLO,
                                    [completions](const boost::system::error_code&) { ++*completions; });
        stopper.join();
        EXPECT_TRUE(wait_until([&] { return completions->load() == 1; })) << "the sender was never told";
        // The recheck after 20ms catches a second call of the completion.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(completions->load(), 1);
    }
}

TEST_F(ServerLegTest, TheClosedCallbackFiresOnce)
{
    {
        // Port "1" is never connected, because these legs are never started. A second
        // notify_termination adds nothing, and the destructor adds nothing after a notification.
        auto l = make_leg("1");
        l->notify_termination("ConnectionTimeout");
        l->notify_termination("ResumeTimeout");
    }
    {
        // A leg destroyed without any notification reports "Unknown" through its closed callback.
        auto l = make_leg("1");
    }
    {
        auto l = make_leg("1");
        // After clear_broker_callbacks the destructor reports nothing, so the vector holds only
        // the two reasons above.
        l->clear_broker_callbacks();
    }
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(closed, (std::vector<std::string>{"ConnectionTimeout", "Unknown"}));
}

}  // namespace

// A slow server: every frame arrives one byte per TLS record, the last one
// is cut off by a close; each complete frame is handled, the cut one removes
// the session.
TEST_F(ServerLegTest, FramesDribbledByteByByteThenACloseMidFrame)
{
    const std::string first = tlv_frame(24, tlv_value(5, "abcd"));
    const std::string fail = golden::kFailReplyFull;
    TlsServer server(identity().server_cert, [&](TlsServer::Peer& p) {
        // Each byte goes out as its own send 200µs apart: the TLV frame, the FAIL, then the first
        // 10 bytes of the TLV frame again. When the handler returns, the connection closes with
        // that last frame incomplete. If a send fails, the handler stops.
        for (const std::string& f : {first, fail, first.substr(0, 10)})
            for (char ch : f) {
                if (!p.send(std::string(1, ch)))
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
    });
    leg = make_leg(std::to_string(server.port()));
    record_forwards();
    leg->handle_client_xml_ssig(golden::kHelloFull, VEXA_XML_TYPE_HELLO, {});
    leg->start();
    ASSERT_TRUE(wait_until([&] { return map_count() == 1; })) << log_text();
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(maps[0].first.command_value, 5u);
        maps[0].second(boost::system::error_code());
    }
    ASSERT_TRUE(wait_until([&] { return xml_count() == 1; }));
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(parse_fail(xml[0].text).code, 1033u);
        // Completing the FAIL's forward lets the leg read the cut frame. The close in the middle
        // of it ends in remove_connection.
        xml[0].completion(boost::system::error_code());
    }
    EXPECT_TRUE(wait_until([&] { return host->called("remove_connection;"); })) << host->calls();
}
