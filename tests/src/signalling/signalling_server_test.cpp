// The signalling server's tables over real loopback TLS: adding sessions,
// the sweep, resumption look-ups, removals by the broker, shutdown and the
// accept's re-arm rules.
#include "SignallingServerFixture.h"

namespace {

using namespace signalling_server_test;

// ---- construction ----

TEST_F(SignallingServerTest, ConstructionFailuresAreLoggedAndThrown)
{
    // SSIGServer's constructor takes a relay, so one is made first on ephemeral ports ("0"). It is
    // kept in the fixture's relay member so each failing construction below gets the same relay.
    relay.reset(new vexa::UDPServer(aux_io.io, "127.0.0.1", "0", "127.0.0.1", "0"));
    // The fixture's TLS test server already listens on this port, so binding the signalling
    // listener to it fails with EADDRINUSE, as the check after the loop expects.
    const unsigned short busy = tls.port();
    struct Case {
        const char* address;
        std::string port;
    };
    // There are four refusals: a port already taken, an address that does not parse, a port above
    // 65535 and a negative port. Each must throw and add exactly one failure record.
    for (const Case& c : {Case{"127.0.0.1", std::to_string(busy)}, Case{"not-an-address", "0"},
                          Case{"127.0.0.1", "65536"}, Case{"127.0.0.1", "-1"}}) {
        SCOPED_TRACE(std::string(c.address) + ":" + c.port);
        // The log keeps growing across iterations, so each case compares against the count taken
        // just before its own attempt.
        const size_t before = log.count("*** SSIGServer::Failed to create the SSIG server: ");
        EXPECT_ANY_THROW(SSIGServer(main_io.loops, aux_io.io, c.address, c.port, relay, timing));
        EXPECT_EQ(before + 1, log.count("*** SSIGServer::Failed to create the SSIG server: "));
        // The listener's own record says which address and port failed.
        EXPECT_EQ(1u, log.count(std::string("error   : signalling listener ") + c.address + ":" + c.port + ": "));
    }
    // Only the busy-port case gets as far as bind; the other three fail earlier and log no bind
    // error.
    EXPECT_EQ(1u, log.count("signalling listener 127.0.0.1:" + std::to_string(busy) + ": bind: Address already in use"));
    // No case may log the server as up, so no partly built server reports success.
    EXPECT_FALSE(log.contains("SSIG server is up: "));
}

// These pins fix the conversion pairs: "5000" gives 5000 with slack 500, "0" gives 0 with slack 0,
// and "19"-sized limits get slack 1. A text that is not a number ("many") parses to 0, the same as
// an explicit zero.
TEST_F(SignallingServerTest, MaxConnectionsConversions)
{
    EXPECT_EQ(5000u, SSIGServer::parse_max_connections("5000"));
    EXPECT_EQ(500u, SSIGServer::pruning_slack(5000));
    EXPECT_EQ(0u, SSIGServer::parse_max_connections("0"));
    EXPECT_EQ(0u, SSIGServer::pruning_slack(0));
    EXPECT_EQ(0u, SSIGServer::parse_max_connections("many"));
    EXPECT_EQ(1u, SSIGServer::pruning_slack(19));
    // A negative maximum wraps to no limit; its slack does not overflow.
    const uint64_t wrapped = SSIGServer::parse_max_connections("-1");
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), wrapped);
    // The bound 2^60 (about 1.15e18) only checks that the slack of the wrapped maximum stayed
    // huge, rather than wrapping round to a small number.
    EXPECT_GT(SSIGServer::pruning_slack(wrapped), uint64_t(1) << 60);
}

// ---- adding connections ----

TEST_F(SignallingServerTest, AddConnectionFilesAStartedServerLegUnderTheTagKey)
{
    // This copies the gateway's own certificate in DER form. It is used to recompute the expected
    // rtag thumbprint and to compare against the client certificate the TLS test server saw on
    // each server leg.
    make_server();
    const std::vector<unsigned char> gw_der(server->get_server_ssl().get_der(),
                                            server->get_server_ssl().get_der() +
                                                server->get_server_ssl().get_der_length());
    struct Case {
        const char* name;
        std::string ctag;
        bool tovik;
        std::string sni;  // what the server sees
    };
    // Each case gives a tag, whether it is tovik, and the SNI the server sees. The tovik tag with
    // index 0 expects SNI "srv.kavri.test" and index 2 expects "sg.kavri.test". A plain broker tag
    // is filed unchanged, and its handshake carries no SNI.
    const std::vector<Case> cases = {
        {"tovik, server sni", tovik_tag("sessid01", server_identity().der(), 0), true, "srv.kavri.test"},
        {"tovik, sg sni", tovik_tag("sessid02", server_identity().der(), 2), true, "sg.kavri.test"},
        {"not a version-1 tag", "a-plain-broker-tag", false, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // add() returns the rtag handed back to the broker, and an empty string when the
        // connection is refused.
        const std::string rtag = add(c.ctag);
        ASSERT_FALSE(rtag.empty());
        if (c.tovik) {
            // For a tovik tag the rtag keeps the ctag's length but differs from it, because its
            // thumbprint field is rewritten.
            EXPECT_EQ(c.ctag.size(), rtag.size());
            EXPECT_NE(c.ctag, rtag);
            // The rtag carries the thumbprint of the gateway's certificate.
            unsigned char sid[8], th[32], expected[32];
            unsigned short flags = 0;
            // The parse returns 0 on success and writes the 8-byte session id, the 32-byte
            // thumbprint and the flags out of the rtag.
            ASSERT_EQ(0, vexa_util_parse_tovik_session_tag(rtag.c_str(), sid, th, &flags));
            // The expected thumbprint is computed from the parsed session id and the gateway
            // certificate DER. A match shows that the rtag binds the session to this gateway's
            // certificate.
            vexa_calculate_thumbprint_hash(sid, gw_der.data(), static_cast<int>(gw_der.size()), expected);
            EXPECT_EQ(0, std::memcmp(th, expected, 32));
            // For a version-1 tag the table key is the 12 characters at offset 92 of the ctag. For
            // any other tag the key is the whole text, as the else branch checks.
            EXPECT_EQ(c.ctag.substr(92, 12), key_of(c.ctag));
        } else {
            EXPECT_EQ(c.ctag, rtag);
            EXPECT_EQ(c.ctag, key_of(c.ctag));
        }
        // The leg is looked up by the table key, not by the full tag. It must report that same key
        // and the rtag that add() returned.
        const auto leg = server->find_server_connection(key_of(c.ctag));
        ASSERT_TRUE(leg);
        EXPECT_EQ(key_of(c.ctag), leg->get_table_key());
        EXPECT_EQ(rtag, leg->get_rtag().text());
        // Started at once: the server's TLS accept comes before any client.
        ASSERT_TRUE(wait_until([&] { return tls.handshakes() == i + 1; }));
        // The connection record at index i belongs to this iteration's leg, because each leg makes
        // exactly one handshake.
        const auto seen = tls.connections()[i];
        EXPECT_EQ(c.sni, seen.sni);
        EXPECT_EQ(gw_der, seen.client_cert_der);
        bool connected = false;
        // is_server_ssig_connected returns whether the session was found, and writes the leg's
        // connected state through the pointer. Both must end up true.
        EXPECT_TRUE(wait_until([&] { return server->is_server_ssig_connected(key_of(c.ctag), &connected) && connected; }));
    }
    // Exactly one tagged entry remains for each of the three cases.
    EXPECT_EQ(3u, counts().tagged);
    bool connected = true;
    // For an unknown id the call returns false and logs a miss.
    EXPECT_FALSE(server->is_server_ssig_connected("no-such-session", &connected));
    EXPECT_TRUE(log.contains("No matching server connection found for given session-id=no-such-session"));
}

// For each maximum the test counts how many of five adds succeed. With MaxConnections 2, three
// succeed (max + 1) and two are refused and logged. With 0 there is no limit, so all five succeed
// and nothing is logged.
TEST_F(SignallingServerTest, AddConnectionLimitAllowsMaxPlusOne)
{
    for (const int max : {2, 0}) {
        SCOPED_TRACE(max);
        set("MaxConnections", std::to_string(max));
        make_server();
        // The refusal count carries over from the previous iteration, so the expected figure is
        // taken relative to this snapshot.
        const size_t refused_before = log.count("Failed to add connection due to too many connections.");
        int accepted = 0;
        for (int i = 0; i < 5; ++i)
            accepted += add("limit-tag-" + std::to_string(i)).empty() ? 0 : 1;
        EXPECT_EQ(max == 0 ? 5 : max + 1, accepted);
        EXPECT_EQ(refused_before + (max == 0 ? 0u : 2u),
                  log.count("Failed to add connection due to too many connections."));
        // The server and its relay are stopped and released in this order so that the next
        // iteration's make_server starts with empty tables under the new limit.
        server->shutdown();
        server->stop();
        server.reset();
        relay->stop();
        relay.reset();
    }
}

TEST_F(SignallingServerTest, AddConnectionRefusesDuplicatesAndBadInput)
{
    make_server();
    // Three sessions are prepared, one for each duplicate check: one left in the tagged table, one
    // moved to the resumable table and one known only to the relay.
    const std::string tagged_tag = tovik_tag("tagged01", server_identity().der());
    const std::string resumable_tag = tovik_tag("resume01", server_identity().der());
    const std::string tracked_tag = tovik_tag("tracked1", server_identity().der());
    ASSERT_FALSE(add(tagged_tag).empty());
    ASSERT_FALSE(add(resumable_tag).empty());

    // A resumable leg that fails goes to the resumable table.
    const auto leg = server->find_server_connection(key_of(resumable_tag));
    ASSERT_TRUE(leg);
    // Giving the leg a resume timeout makes it resumable. cleanup_connections_for_next_resume then
    // files it in the resumable table instead of ending it.
    leg->set_resume_timeout(60);
    server->cleanup_connections_for_next_resume(key_of(resumable_tag), leg);
    ASSERT_EQ(1u, counts().resumable);

    // A session the relay still tracks, in no table.
    auto tunnel = relay->setup_client_to_server_tunnel(
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5000), 0x01020304u, 7,
        std::vector<char>(16, 'k'), 0, 0, "tracked-rtag", "conn", key_of(tracked_tag), "log",
        [](eSESSION_STATE) {}, [](const std::string&) {});
    ASSERT_TRUE(tunnel);

    struct Case {
        std::string ctag;
        std::string port;
        const char* logged;
    };
    // Each case carries the tag, a port override and the expected log prefix. "70000" is out of
    // the port range, so that add fails while the leg is being made rather than on a duplicate
    // check.
    const std::vector<Case> cases = {
        {tagged_tag, "", "Failed to add connection due to duplicate (pending) session ID: "},
        {resumable_tag, "", "Failed to add connection due to duplicate (resumable) session ID: "},
        {tracked_tag, "", "Failed to add connection due to duplicate (established) session ID: "},
        {"bad-port-tag", "70000", "*** SSIGServer::Failed to add connection: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        const auto before = counts();
        // A refused add returns an empty rtag. No broker events are wanted here, so nullptr is
        // passed for them.
        EXPECT_EQ("", add(c.ctag, nullptr, c.port));
        // Duplicate refusals end their record with the session key. The bad-port record is checked
        // by its prefix alone.
        const std::string expected = std::string(c.logged) + (c.port.empty() ? key_of(c.ctag) : "");
        EXPECT_EQ(1u, log.count(expected));
        // A refusal must leave the tagged and resumable tables exactly as they were.
        EXPECT_EQ(before.tagged, counts().tagged);
        EXPECT_EQ(before.resumable, counts().resumable);
    }
}

TEST_F(SignallingServerTest, UnmarkedVersionOneTagExpectsAZeroThumbprint)
{
    make_server();
    // An "SCS1" tag without the tovik magic: the parse fails after writing
    // the thumbprint; the leg must still expect all zeros and send no SNI.
    const std::string ctag = plain_tag("nomagic1", 0x5b);
    const std::string rtag = add(ctag);
    // The rtag comes back identical to the ctag because the tag was not recognised as tovik, so no
    // thumbprint is rewritten.
    EXPECT_EQ(ctag, rtag);
    const auto leg = server->find_server_connection(key_of(ctag));
    ASSERT_TRUE(leg);
    for (unsigned char b : leg->get_thumbprint())
        EXPECT_EQ(0, b);
    // The leg still records the default server name, while the handshake checked next carried no
    // SNI. What the leg stores and what it sends differ for such a tag.
    EXPECT_EQ("srv.kavri.test", leg->get_sni());
    ASSERT_TRUE(wait_until([&] { return tls.handshakes() == 1; }));
    EXPECT_EQ("", tls.connections()[0].sni);
}

// ---- the sweep ----

TEST_F(SignallingServerTest, SweepEndsAnIdleTaggedLegWithOneConnectionTimeout)
{
    set("SsigMaxNoActivitySeconds", "0");
    // With no idle allowance and a 100 ms sweep, the first sweep after the add already finds the
    // leg inactive.
    timing.sweep_period = 100ms;
    make_server();
    BrokerEvents events;
    const std::string ctag = tovik_tag("idleleg1", server_identity().der());
    ASSERT_FALSE(add(ctag, &events).empty());
    // A weak pointer is taken so the test itself does not keep the leg alive. Its expiry later
    // proves that the dormant list released the last reference.
    std::weak_ptr<vexa::SSIGServerConnection> leg = server->find_server_connection(key_of(ctag));
    ASSERT_TRUE(wait_until([&] { return !events.reasons().empty(); }));
    EXPECT_TRUE(log.contains("handle_periodic_ssig: Deleting inactive tagged SSIG server connection from "
                             "tagged connections (cannot be resumed) - " + key_of(ctag)));
    EXPECT_EQ(0u, counts().tagged);
    // The swept leg leaves the tagged table but is held on the dormant list rather than destroyed
    // at once.
    EXPECT_EQ(1u, counts().dormant_servers);
    // The first sweep may come before the leg has connected at all.
    EXPECT_TRUE(wait_until([&] { return tls.closed() == tls.connections().size(); }));

    // Held for its dormant period, then released: still only the one notice.
    std::this_thread::sleep_for(300ms);
    // After about three sweeps the leg is still dormant, so its release depends on the clock and
    // not on the sweep count.
    EXPECT_EQ(1u, counts().dormant_servers);
    // This moves the fixture's clock 11 seconds forward, past the dormant hold, so a following
    // sweep releases the leg.
    advance_clock(11);
    EXPECT_TRUE(wait_until([&] { return counts().dormant_servers == 0; }));
    EXPECT_TRUE(wait_until([&] { return leg.expired(); }));
    // Over the whole life of the leg the broker hears exactly one reason, ConnectionTimeout.
    EXPECT_EQ(std::vector<std::string>{"ConnectionTimeout"}, events.reasons());
}

TEST_F(SignallingServerTest, SweepKeepsAResumableSessionWhileItsTunnelLives)
{
    // Idle after two silent sweeps: time enough to make the leg resumable first.
    set("SsigMaxNoActivitySeconds", "10");
    timing.sweep_period = 200ms;
    ASSERT_NO_FATAL_FAILURE(make_server_on_grid());
    BrokerEvents events;
    const std::string ctag = tovik_tag("resumab1", server_identity().der());
    const std::string rtag = add(ctag, &events);
    ASSERT_FALSE(rtag.empty());
    const std::string id = key_of(ctag);
    const auto leg = server->find_server_connection(id);
    ASSERT_TRUE(leg);
    // A 30-second resume timeout lets the sweep move the idle leg to the resumable table instead
    // of ending it.
    leg->set_resume_timeout(30);
    // The tunnel is keyed by this session's rtag and id. Dropping the test's handle at once still
    // leaves the relay tracking the session, which keeps the resumable entry alive.
    auto tunnel = relay->setup_client_to_server_tunnel(
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5000), 0x0a0b0c0du, 7,
        std::vector<char>(16, 'k'), 0, 30, rtag, "conn", id, "log", [](eSESSION_STATE) {},
        [](const std::string&) {});
    ASSERT_TRUE(tunnel);
    tunnel.reset();

    // The sweep, not a leg failure, is what moves the idle tagged leg into the resumable table
    // here.
    ASSERT_TRUE(wait_until([&] { return counts().resumable == 1; }));
    EXPECT_TRUE(log.contains("handle_periodic_ssig: Moving tagged SSIG server connection to resumable map - " + id));
    // Several sweeps pass while the relay tracks the session.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(1u, counts().resumable);
    EXPECT_TRUE(events.reasons().empty());

    // Once the relay stops tracking the rtag, the next sweep drops the resumable entry.
    relay->remove_udp_connection(rtag);
    ASSERT_TRUE(wait_until([&] { return counts().resumable == 0; }));
    EXPECT_TRUE(log.contains("handle_periodic_ssig: Removing SSIG connection from the resumable map because "
                             "the corresponding UDP tunnel was ended - " + id));
    // Advancing the clock past the hold releases the dormant leg.
    advance_clock(11);
    EXPECT_TRUE(wait_until([&] { return counts().dormant_servers == 0; }));
    std::this_thread::sleep_for(200ms);
    // A leg that was resumable reports ResumeTimeout rather than ConnectionTimeout, and only once.
    EXPECT_EQ(std::vector<std::string>{"ResumeTimeout"}, events.reasons());
}

TEST_F(SignallingServerTest, SweepDropsAnIdlePendingLegWithoutTlsAtOnce)
{
    set("SsigMaxNoActivitySeconds", "0");
    timing.sweep_period = 50ms;
    make_server();
    // A raw TCP client that never starts TLS connects to the listener and becomes a pending client
    // leg.
    RawClient client(server->local_port());
    ASSERT_TRUE(client.is_connected());
    // The sweep may drop it before a test could see it pending.
    ASSERT_TRUE(wait_until([&] {
        return log.contains("handle_periodic_ssig: Erasing pending client SSIG connection: session-id=");
    }));
    EXPECT_EQ(0u, counts().pending);
    // The server closes the socket of the dropped pending leg, which the raw client sees as end of
    // stream.
    EXPECT_TRUE(client.closed_within(5000));
    // Without TLS it holds nothing a late completion could need: released at once.
    EXPECT_EQ(0u, counts().dormant_clients);
    // The destructor's log record shows that the client leg was freed, not just unlinked.
    EXPECT_TRUE(wait_until([&] { return log.contains("Destroying SSIGClientConnection instance"); }));
}

// ---- resumption look-ups and leg failures ----

TEST_F(SignallingServerTest, RestartServerConnectionByTable)
{
    make_server();
    const std::string ctag = tovik_tag("restart1", server_identity().der());
    ASSERT_FALSE(add(ctag).empty());
    const std::string id = key_of(ctag);
    // The first handshake must be done before the restart calls, so their log records refer to a
    // started leg.
    ASSERT_TRUE(wait_until([&] { return tls.handshakes() == 1; }));

    // First HELLO on a fresh tagged leg: no restart.
    EXPECT_EQ(0, server->restart_server_connection(id));
    EXPECT_TRUE(log.contains("restart_server_connection: This is the initial session establishment (not a "
                             "session resume). No need to restart the server connection - " + id));
    // An unknown session id yields -500 and a "Bad session_id" record.
    EXPECT_EQ(-500, server->restart_server_connection("unknown-id"));
    EXPECT_TRUE(log.contains("restart_server_connection: Bad session_id: unknown-id"));
    // This returns 0 even though the session sits in the tagged table, not the established one.
    EXPECT_EQ(0, server->move_established_to_resumable(id));

    // A resumable leg's failure files it as resumable; a HELLO restarts it.
    const auto leg = server->find_server_connection(id);
    // With a resume timeout set, the filed tagged leg counts as resumable.
    leg->set_resume_timeout(60);
    EXPECT_TRUE(server->is_session_resumable(id, leg));
    // The failure of a resumable leg moves it from tagged to resumable and closes its TLS
    // connection. The session stays resumable afterwards.
    server->cleanup_connections_for_next_resume(id, leg);
    EXPECT_EQ(1u, counts().resumable);
    EXPECT_EQ(0u, counts().tagged);
    EXPECT_TRUE(wait_until([&] { return tls.closed() == 1; }));
    EXPECT_TRUE(server->is_session_resumable(id, leg));

    // A HELLO for a resumable session files it back as tagged and reconnects, which is the second
    // handshake.
    EXPECT_EQ(0, server->restart_server_connection(id));
    EXPECT_TRUE(log.contains("restart_server_connection: -- Restarting a resumable server connection - " + id));
    EXPECT_EQ(1u, counts().tagged);
    EXPECT_EQ(0u, counts().resumable);
    EXPECT_TRUE(wait_until([&] { return tls.handshakes() == 2; }));

    // Started twice now: a further HELLO restarts the tagged leg.
    EXPECT_EQ(0, server->restart_server_connection(id));
    EXPECT_TRUE(log.contains("restart_server_connection: -- Restarting a tagged server connection - " + id));
    EXPECT_TRUE(wait_until([&] { return tls.handshakes() == 3; }));
    // Every restart reuses the same leg object rather than making a new one.
    EXPECT_EQ(leg, server->find_server_connection(id));
}

TEST_F(SignallingServerTest, LegCallsActOnlyOnEntriesHoldingTheLeg)
{
    make_server();
    const std::string ctag = tovik_tag("identity", server_identity().der());
    ASSERT_FALSE(add(ctag).empty());
    const std::string id = key_of(ctag);
    const auto filed = server->find_server_connection(id);
    ASSERT_TRUE(filed);

    // A leg of the same session id that the tables do not hold.
    const unsigned char zero[32] = {};
    // This builds a second leg for the same ctag, using the ctag also as its rtag, with an
    // all-zero expected thumbprint. It is never started and never filed.
    auto stale = std::make_shared<vexa::SSIGServerConnection>(
        server, main_io.loops[0], "127.0.0.1", tls.port_text(), "", "c", "l", [](eSESSION_STATE) {},
        [](const std::string&) {}, ctag, ctag, zero);
    stale->set_resume_timeout(60);
    // Each call made with the stale leg must leave the filed entry alone. The filed leg stays
    // tagged, unstopped and out of the resumable table.
    EXPECT_FALSE(server->is_session_resumable(id, stale));
    server->cleanup_connections_for_next_resume(id, stale);
    server->remove_connection(stale->get_rtag(), stale);
    EXPECT_EQ(1u, counts().tagged);
    EXPECT_EQ(0u, counts().resumable);
    EXPECT_FALSE(filed->is_stopped());

    // The filed leg itself: a tagged session counts as resumable, and its
    // non-resumable removal puts it on the dormant list.
    EXPECT_TRUE(server->is_session_resumable(id, filed));
    // Removing the filed leg itself stops it, takes it out of the tagged table and holds it as
    // dormant. After that it no longer counts as resumable.
    server->remove_connection(filed->get_rtag(), filed);
    EXPECT_EQ(0u, counts().tagged);
    EXPECT_EQ(1u, counts().dormant_servers);
    EXPECT_TRUE(filed->is_stopped());
    EXPECT_TRUE(log.contains("===> removing a tagged SSIG connection (" + id));
    EXPECT_FALSE(server->is_session_resumable(id, filed));
}

// ---- look-ups and callbacks of the client leg's HELLO ----

class HelloLookUpTest : public SignallingServerTest {
protected:
    // A client leg on an accepted loopback connection, never started.
    std::shared_ptr<vexa::SSIGClientConnection> client_leg()
    {
        using tcp = boost::asio::ip::tcp;
        // The acceptor listens from construction, so the RawClient's connect completes through the
        // backlog before the blocking accept on the next lines.
        tcp::acceptor acceptor(main_io.loops[0], tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // The raw peer is kept in peers so the accepted socket stays open for the whole test.
        peers.push_back(std::make_unique<RawClient>(acceptor.local_endpoint().port()));
        auto socket = std::make_shared<tcp::socket>(main_io.loops[0]);
        acceptor.accept(*socket);
        // The leg wraps the accepted socket but is never started; tests drive it only through the
        // server's HELLO calls.
        return std::make_shared<vexa::SSIGClientConnection>(server, socket, main_io.loops[0], leg_timings);
    }

    // The leg's HELLO for the session of ctag, signed with key (the rtag
    // when empty), as the leg hands it over.
    vexa::HelloAdmission admit(const std::shared_ptr<vexa::SSIGClientConnection>& leg, const std::string& ctag,
                               const std::string& key = "")
    {
        // The session's current rtag is the default signing key. When no server leg exists, the
        // ctag stands in for it so an unknown session can still be presented.
        const auto server_leg = server->find_server_connection(key_of(ctag));
        const std::string rtag = server_leg ? server_leg->get_rtag().text() : ctag;
        return server->admit_client_hello(key_of(ctag), hello_record(rtag, key.empty() ? rtag : key), leg);
    }

    // A callback that records what it was called with.
    std::function<void(bool)> recorder()
    {
        // Each call appends its value under calls_mutex, the same lock taken_calls uses to read.
        return [this](bool value) {
            std::lock_guard<std::mutex> lock(calls_mutex);
            calls.push_back(value);
        };
    }
    // The records are swapped out, so each call returns only what happened since the previous one.
    std::vector<bool> taken_calls()
    {
        std::lock_guard<std::mutex> lock(calls_mutex);
        std::vector<bool> out;
        out.swap(calls);
        return out;
    }

    std::vector<std::unique_ptr<RawClient>> peers;
    std::mutex calls_mutex;
    std::vector<bool> calls;
};

TEST_F(HelloLookUpTest, ServerConnectedCallbacksBelongToTheirOwner)
{
    make_server();
    kavri_test::MuteListener silent;
    const std::string waiting_tag = tovik_tag("waiting1", server_identity().der());
    // The server leg is aimed at silent's port instead of the TLS test server, so it does not
    // become connected. A callback set for it is therefore kept rather than called at once.
    ASSERT_FALSE(add(waiting_tag, nullptr, silent.port_text()).empty());
    const std::string id = key_of(waiting_tag);
    const auto owner = client_leg();
    const auto other = client_leg();

    // Only the leg whose HELLO verified last may wait for the session.
    server->set_server_connected_callback(id, owner, recorder());
    EXPECT_EQ(0u, counts().callbacks);
    EXPECT_TRUE(taken_calls().empty());
    ASSERT_EQ(vexa::HelloAdmission::ADMITTED, admit(owner, waiting_tag));

    // Not connected: kept until invoked, and only its owner clears it.
    server->set_server_connected_callback(id, owner, recorder());
    EXPECT_EQ(1u, counts().callbacks);
    // A clear from a leg that does not own the callback leaves it in place.
    server->clear_server_connected_callback(id, other);
    EXPECT_EQ(1u, counts().callbacks);
    // Invoking the callback calls it with true and removes it, leaving no callbacks.
    server->invoke_server_connected_callback(id);
    EXPECT_EQ(std::vector<bool>{true}, taken_calls());
    EXPECT_EQ(0u, counts().callbacks);

    // The owner can clear its own callback before it is called, and then nothing is recorded.
    server->set_server_connected_callback(id, owner, recorder());
    server->clear_server_connected_callback(id, owner);
    EXPECT_EQ(0u, counts().callbacks);
    EXPECT_TRUE(taken_calls().empty());

    // A failing resumable session ends a client's wait with false.
    ASSERT_EQ(vexa::HelloAdmission::ADMITTED, admit(other, waiting_tag));
    server->set_server_connected_callback(id, owner, recorder());
    EXPECT_EQ(0u, counts().callbacks) << "the turn passed to the newer leg";
    server->set_server_connected_callback(id, other, recorder());
    const auto leg = server->find_server_connection(id);
    // Ending the server leg this way calls other's waiting callback with false and deletes it.
    server->cleanup_connections_for_next_resume(id, leg);
    EXPECT_EQ(std::vector<bool>{false}, taken_calls());
    EXPECT_TRUE(log.contains("close_pending_client_connection (" + id + ") ==> deleting callback"));

    // Unknown session: dropped uncalled.
    server->set_server_connected_callback("no-such-id", owner, recorder());
    EXPECT_TRUE(log.contains("set_server_connected_callback ERROR - Failed to find session-id in tagged or "
                             "established connections maps no-such-id"));

    // Already connected: called at once, nothing kept.
    const std::string ready_tag = tovik_tag("ready001", server_identity().der());
    ASSERT_FALSE(add(ready_tag).empty());
    ASSERT_EQ(vexa::HelloAdmission::ADMITTED, admit(owner, ready_tag));
    bool connected = false;
    ASSERT_TRUE(wait_until([&] { return server->is_server_ssig_connected(key_of(ready_tag), &connected) && connected; }));
    // Once the session is connected, set_server_connected_callback calls back with true at once
    // and stores nothing.
    server->set_server_connected_callback(key_of(ready_tag), owner, recorder());
    EXPECT_EQ(std::vector<bool>{true}, taken_calls());
    EXPECT_EQ(0u, counts().callbacks);
}

TEST_F(HelloLookUpTest, ConnectionInfoOfTheTaggedServerLeg)
{
    make_server();
    // Index 2 makes the server leg send SNI "sg.kavri.test", which get_server_connection_info
    // later reports.
    const std::string ctag = tovik_tag("infoleg1", server_identity().der(), 2);
    const std::string rtag = add(ctag);
    ASSERT_FALSE(rtag.empty());
    const std::string id = key_of(ctag);
    bool connected = false;
    ASSERT_TRUE(wait_until([&] { return server->is_server_ssig_connected(id, &connected) && connected; }));

    // The session log id is "log-" followed by the session key. An unknown id gives an empty
    // string.
    EXPECT_EQ("log-" + id, server->find_session_log_id(id));
    EXPECT_EQ("", server->find_session_log_id("no-such-id"));

    // These output holders start empty and are each filled by get_server_connection_info.
    vexa::SessionTag got_ctag("");
    std::string got_rtag, got_sni;
    vexa::x509_ref cert;
    unsigned char hash[32] = {};
    ASSERT_TRUE(server->get_server_connection_info(id, &got_ctag, &got_rtag, &got_sni, &cert, &hash));
    EXPECT_EQ(ctag, got_ctag.text());
    EXPECT_EQ(rtag, got_rtag);
    EXPECT_EQ("sg.kavri.test", got_sni);
    ASSERT_TRUE(cert);
    unsigned char* der = nullptr;
    // i2d_X509 allocates the DER buffer when der is null and returns its length. The buffer is
    // freed with OPENSSL_free.
    const int n = i2d_X509(cert.get(), &der);
    EXPECT_EQ(server_identity().der(), std::vector<unsigned char>(der, der + n));
    OPENSSL_free(der);
    unsigned char expected[32];
    unsigned short flags = 0;
    // The hash reported for the session equals the thumbprint in the ctag as sent, not the
    // rewritten one in the rtag.
    ASSERT_EQ(0, vexa_util_parse_tovik_session_tag(ctag.c_str(), nullptr, expected, &flags));
    EXPECT_EQ(0, std::memcmp(expected, hash, 32));
    // Null outputs are skipped.
    EXPECT_TRUE(server->get_server_connection_info(id, nullptr, nullptr, nullptr, nullptr, nullptr));
    // The counted certificate stays valid through the leg's next handshakes
    // (ASan would see a use after free).
    server->find_server_connection(id)->restart(false);
    ASSERT_TRUE(wait_until([&] { return tls.handshakes() == 2; }));
    server->find_server_connection(id)->restart(false);
    ASSERT_TRUE(wait_until([&] { return tls.handshakes() == 3; }));
    der = nullptr;
    // After two restarts the counted certificate still serialises to the same length.
    EXPECT_EQ(n, i2d_X509(cert.get(), &der));
    OPENSSL_free(der);

    EXPECT_FALSE(server->get_server_connection_info("no-such-id", nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.contains("Failed to get ctag - no matching server connection found for given session ID=no-such-id"));

    const auto client = client_leg();
    // XML forwarders need a client leg whose HELLO was admitted. Before the admission the call
    // returns false, and after it true.
    EXPECT_FALSE(server->set_xml_forwarders(id, client)) << "a leg without a verified HELLO";
    ASSERT_EQ(vexa::HelloAdmission::ADMITTED, admit(client, ctag));
    EXPECT_TRUE(server->set_xml_forwarders(id, client));
    EXPECT_TRUE(log.contains("XML forwarders set for session ID: " + id));
    EXPECT_FALSE(server->set_xml_forwarders("no-such-id", client));
    EXPECT_TRUE(log.contains("failed to set XML forwarders - no matching server connection found for given "
                             "session ID=no-such-id"));

    const auto leg = server->find_server_connection(id);
    // A null output pointer is refused before any look-up.
    EXPECT_FALSE(server->get_client_connection_info(id, leg, nullptr));
    EXPECT_TRUE(log.contains("Failed to get client connection info - input is NULL"));
    vexa::ssig::MitmInfoVector hops;
    // Without a leg to match, the look-up finds no client connection for the session.
    EXPECT_FALSE(server->get_client_connection_info(id, nullptr, &hops));
    EXPECT_TRUE(log.contains("Failed to get client connection info - no matching client connection found for "
                             "given session ID=" + id));
    // The leg reads the hop list of the client joined to it (empty before its HELLO was rebuilt).
    EXPECT_TRUE(server->get_client_connection_info(id, leg, &hops));
    EXPECT_TRUE(hops.empty());
}

TEST_F(HelloLookUpTest, AHelloThatDoesNotVerifyChangesNothing)
{
    make_server();
    const std::string ctag = tovik_tag("victim01", server_identity().der());
    const std::string rtag = add(ctag);
    ASSERT_FALSE(rtag.empty());
    const std::string id = key_of(ctag);
    bool connected = false;
    ASSERT_TRUE(wait_until([&] { return server->is_server_ssig_connected(id, &connected) && connected; }));
    // The test server's thread counts the handshake on its own time.
    ASSERT_TRUE(wait_until([&] { return tls.handshakes() == 1; }));
    // The victim is admitted first, so the checks below can show that strangers do not displace
    // it.
    const auto victim = client_leg();
    ASSERT_EQ(vexa::HelloAdmission::ADMITTED, admit(victim, ctag));
    const auto before = counts();

    // There are three failing HELLOs. One is signed with the ctag, one with another session's tag,
    // and one names a session that does not exist. The first two are INVALID and the last is
    // UNKNOWN_SESSION.
    const struct {
        const char* name;
        std::string tag;
        std::string key;
        vexa::HelloAdmission verdict;
    } cases[] = {
        {"signed with the ctag", ctag, ctag, vexa::HelloAdmission::INVALID},
        {"signed with another session's rtag", ctag, tovik_tag("other001", server_identity().der()),
         vexa::HelloAdmission::INVALID},
        {"unknown session", tovik_tag("nobody01", server_identity().der()), "", vexa::HelloAdmission::UNKNOWN_SESSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stranger = client_leg();
        EXPECT_EQ(c.verdict, admit(stranger, c.tag, c.key));
        // A refused leg gets no session id and stays unadmitted.
        EXPECT_EQ("", stranger->get_session_id());
        EXPECT_FALSE(stranger->is_hello_admitted());
        // The stranger may neither wait for the session nor be joined to it.
        server->set_server_connected_callback(id, stranger, recorder());
        EXPECT_FALSE(server->set_xml_forwarders(id, stranger));
        EXPECT_TRUE(taken_calls().empty());
        const auto now = counts();
        EXPECT_EQ(before.tagged, now.tagged);
        EXPECT_EQ(before.callbacks, now.callbacks);
        // The handshake count stays at one, so a refused HELLO never triggers a reconnection to
        // the server.
        EXPECT_EQ(1u, tls.handshakes()) << "no reconnection to the server";
    }
    // The victim keeps its admission and its right to forwarders after all three attempts.
    EXPECT_FALSE(victim->is_stopped());
    EXPECT_TRUE(server->set_xml_forwarders(id, victim));
}

TEST_F(HelloLookUpTest, AnUnversionedTagIsRefusedBeforeAnythingHappens)
{
    make_server();
    // A ctag that is not a version-1 tag files under the whole text.
    const std::string ctag = "not-a-version-one-tag";
    ASSERT_FALSE(add(ctag).empty());
    sVEXA_XML_HELLO rec;
    // An all-zero record is enough to test the refusal, because the version check comes before
    // anything in the record is read.
    std::memset(&rec, 0, sizeof rec);
    EXPECT_EQ(vexa::HelloAdmission::NOT_VERSION_1, server->admit_client_hello(ctag, rec, client_leg()));
}

// ---- removal by the broker ----

TEST_F(SignallingServerTest, RemoveSsigConnectionSilencesTheSessionInEachTable)
{
    timing.sweep_period = 100ms;
    ASSERT_NO_FATAL_FAILURE(make_server_on_grid());
    struct Case {
        const char* table;
        std::string sid;
        bool resumable;
    };
    // The same removal is checked from the tagged table and from the resumable table.
    for (const Case& c : {Case{"tagged", "rmtagged", false}, Case{"resumable", "rmresume", true}}) {
        SCOPED_TRACE(c.table);
        BrokerEvents events;
        const std::string ctag = tovik_tag(c.sid, server_identity().der());
        const std::string rtag = add(ctag, &events);
        ASSERT_FALSE(rtag.empty());
        const std::string id = key_of(ctag);
        std::weak_ptr<vexa::SSIGServerConnection> weak = server->find_server_connection(id);
        if (c.resumable) {
            // The relay tracks the session, so the sweep keeps it resumable.
            ASSERT_TRUE(relay->setup_client_to_server_tunnel(
                boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5000),
                0x0e0f1011u, 7, std::vector<char>(16, 'k'), 0, 30, rtag, "conn", id, "log",
                [](eSESSION_STATE) {}, [](const std::string&) {}));
            auto leg = weak.lock();
            leg->set_resume_timeout(60);
            server->cleanup_connections_for_next_resume(id, leg);
            ASSERT_EQ(1u, counts().resumable);
        }
        // An rtag that no table holds changes neither table.
        server->remove_ssig_connection("no-such-rtag");
        EXPECT_EQ(c.resumable ? 0u : 1u, counts().tagged);
        EXPECT_EQ(c.resumable ? 1u : 0u, counts().resumable);

        // Removal by rtag takes the session out of whichever table holds it, stops the leg and
        // puts it on the dormant list.
        server->remove_ssig_connection(rtag);
        EXPECT_TRUE(log.contains(std::string("===> removing a ") + c.table + " SSIG connection (session_id=" + id));
        EXPECT_EQ(0u, counts().tagged);
        EXPECT_EQ(0u, counts().resumable);
        EXPECT_EQ(1u, counts().dormant_servers);
        EXPECT_TRUE(weak.lock()->is_stopped());

        // Released after its hold; neither the sweep nor its destruction reports.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(1u, counts().dormant_servers);
        advance_clock(11);
        EXPECT_TRUE(wait_until([&] { return counts().dormant_servers == 0; }));
        EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
        // The broker hears nothing, either when the leg is removed or when it is released.
        EXPECT_TRUE(events.reasons().empty());
        // This ends the resumable case's tunnel; the tagged case set none up, so the call has
        // nothing to end there.
        relay->remove_udp_connection(rtag);
    }
}

TEST_F(SignallingServerTest, TeardownAlsoEndsTheRelayTunnels)
{
    make_server();
    BrokerEvents events;
    const std::string ctag = tovik_tag("teardown", server_identity().der());
    const std::string rtag = add(ctag, &events);
    ASSERT_FALSE(rtag.empty());
    // The tunnel makes the relay track the session, so teardown_connection can be seen ending it
    // as well.
    auto tunnel = relay->setup_client_to_server_tunnel(
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5000), 0x0c0d0e0fu, 7,
        std::vector<char>(16, 'k'), 0, 0, rtag, "conn", key_of(ctag), "log", [](eSESSION_STATE) {},
        [](const std::string&) {});
    ASSERT_TRUE(tunnel);
    ASSERT_TRUE(relay->session_tracked(key_of(ctag)));
    ASSERT_TRUE(wait_until([&] { return tls.handshakes() == 1; }));
    // Teardown clears the tagged entry, ends the relay's tracking and closes the TLS connection,
    // and reports no event to the broker.
    server->teardown_connection(rtag);
    EXPECT_FALSE(relay->session_tracked(key_of(ctag)));
    EXPECT_EQ(0u, counts().tagged);
    EXPECT_TRUE(wait_until([&] { return tls.closed() == 1; }));
    EXPECT_TRUE(events.reasons().empty());
}

// ---- statistics and settings ----

TEST_F(SignallingServerTest, StatisticsPassTheRelayCountersThrough)
{
    make_server();
    const auto stats = server->get_statistics();
    // The server's statistics and JSON session statistics are the relay's own, passed through
    // unchanged.
    EXPECT_EQ(relay->get_statistics(), stats);
    EXPECT_TRUE(log.contains("get_statistics returning 0 UDP connections currently working; 0 UDP "
                             "connections as high-water-mark."));
    std::string json, direct;
    server->populate_json_session_statistics(json);
    relay->populate_json_session_statistics(direct);
    EXPECT_EQ(direct, json);
    // The external address and port setters write into the Config singleton under the keys read
    // back below.
    server->set_external_ip("192.0.2.7");
    server->set_external_port("4711");
    EXPECT_EQ("192.0.2.7", vexa::Config::get_instance()->get("ConnectionServerExternalRoutableIP"));
    EXPECT_EQ("4711", vexa::Config::get_instance()->get("ConnectionServerExternalRoutablePort"));
}

// ---- shutdown and the accept ----

TEST_F(SignallingServerTest, ShutdownStopsEverySessionAndTheAcceptForGood)
{
    make_server();
    BrokerEvents events;
    ASSERT_FALSE(add(tovik_tag("shutdown", server_identity().der()), &events).empty());
    ASSERT_TRUE(wait_until([&] { return tls.handshakes() == 1; }));
    // A pending client is added next to the tagged session, so shutdown must close both kinds of
    // leg.
    auto client = connect_pending(1);

    server->shutdown();
    EXPECT_TRUE(wait_until([&] { return tls.closed() == 1; }));
    EXPECT_TRUE(client->closed_within(5000));
    const auto c = counts();
    // Unlike the removal paths, shutdown leaves nothing in any table and nothing on either dormant
    // list.
    EXPECT_EQ(0u, c.tagged + c.pending + c.resumable + c.established + c.callbacks);
    EXPECT_EQ(0u, c.dormant_clients + c.dormant_servers);
    EXPECT_TRUE(wait_until([&] { return !listening(server->local_port()); }));

    // A closed acceptor is not re-armed: the loop threads stay idle.
    const double before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    // Less than 0.5 s of CPU time in a 1 s sleep shows that the loop threads are not spinning on a
    // re-armed accept.
    EXPECT_LT(cpu_seconds() - before, 0.5);

    // A second shutdown is tolerated and logs its summary again, which gives two matching records.
    server->shutdown();
    EXPECT_EQ(2u, log.count("Shutting down SSIG server -- clearing 0 resumable connections."));
}

TEST_F(SignallingServerTest, FailedAcceptIsRetriedAfterAPause)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own (UBSan probes
    // memory through a pipe) and misreports once they are all taken.
    GTEST_SKIP() << "descriptor exhaustion confuses the sanitizer runtime";
#endif
    make_server();
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    // The client's socket is made first; then every free descriptor below the
    // lowered limit is taken, so only the server's accept fails (EMFILE).
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int highest = fd;
    // The highest open descriptor is found by scanning /proc/self/fd, so this check relies on
    // Linux's procfs.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    rlimit lowered = saved;
    // The soft limit is set to highest + 1, so dup can only fill the free holes below it. For
    // example, if 40 is the highest and 37 is free, the limit is 41; dup returns 37, then fails
    // with EMFILE.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    std::vector<int> fillers;
    for (int d; (d = ::dup(fd)) >= 0;)
        fillers.push_back(d);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server->local_port());
    // connect uses the socket made beforehand, so it needs no new descriptor. It completes through
    // the listen backlog even though the server's accept cannot get one.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(500ms);
    const double cpu_used = cpu_seconds() - cpu_before;
    // The pending count is read while the limit is still low. Zero shows that the failed accept
    // created no leg.
    const size_t pending_while_limited = counts().pending;
    // Descriptors and the limit are restored before the results are checked, so no check runs
    // while the process is starved of descriptors.
    for (int d : fillers)
        ::close(d);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_TRUE(connected);
    EXPECT_EQ(0u, pending_while_limited);
    // No spinning on the failing accept, and a later one succeeds.
    EXPECT_LT(cpu_used, 0.3);
    // With descriptors free again, a retried accept picks up the waiting connection within five
    // seconds.
    EXPECT_TRUE(wait_until([&] { return counts().pending == 1; }, 5s));
    ::close(fd);
}

}  // namespace
