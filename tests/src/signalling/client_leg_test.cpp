// Client leg over real loopback TLS with a fake host: the frame reader's
// bounds, the server name, writes after stop, write ordering, and the HELLO
// check and rewrite.
#include "LegTestSupport.h"
#include "golden_values.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace legtest;
using vexa::SSIGClientConnection;

namespace {

// The REJECT stanza a client may send first. The leg answers it with a FAIL and does not forward
// it, so several tests use it to show that a frame was read whole. It is 25 bytes long: 7 for the
// opening tag, 10 for the element and 8 for the closing tag.
const std::string kReject = "<KAVRI><REJECT /></KAVRI>";

// Each test gets a fresh fixture, but looping tests call SetUp() again for every case. SetUp
// therefore has to work both on a new fixture and on one whose previous case left a stopped leg
// and a used host behind.
class ClientLegTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        identity();
        // Records where the shared capture ends, so log_text(), logged() and log_count() see only
        // the records written since this call and not those of earlier cases in the same loop.
        mark = log.text().size();
        // Every case starts with the server-name refusal off. The cases that need it turn it on
        // after SetUp().
        set_config("SSLRefuseClientOnSniMismatch", "0");
        // Clears the previous case's host before a new one replaces it. On the first call host is
        // still null, so the clear is skipped.
        if (host)
            host->clear();
        host = make_tagged_host();
        // A long wait by default, so that only the test that shortens it ever sees the wait for
        // the server leg expire.
        timings.hello_wait = boost::posix_time::seconds(10);
    }
    void TearDown() override
    {
        // Loop cases stop and reset their own leg, so leg may already be null when TearDown runs.
        if (leg)
            leg->stop();
        threads.stop();
        host->clear();
        leg.reset();
    }

    // Accepts one client and starts a leg on it; the client's handshake result.
    bool open(const std::string& sni = "")
    {
        // The client is built first so that the blocking accept below has a pending connection to
        // take on the test thread.
        client = std::make_unique<TlsClient>(acceptor.local_endpoint().port());
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(threads.io);
        acceptor.accept(*socket);
        // The leg gets the fixture's host, the accepted socket, the io context and the current
        // timings. Tests that change timings do so before this point.
        leg = std::make_shared<SSIGClientConnection>(host, socket, threads.io, timings);
        leg->start();
        // Returns only the client side's handshake result; the leg's side runs on the io threads
        // once start() has been called.
        return client->handshake(sni);
    }
    // Polls until the host has removed at least one client. Because each case builds a fresh host,
    // any removal belongs to this case's leg.
    bool removed() { return wait_until([&] { return host->removed_clients() > 0; }); }

    // The HELLO forwarded to the server, once it is.
    FakeHost::Forward wait_forward()
    {
        // On timeout the failure message prints every host call, and an empty Forward is returned
        // instead of reading the front of an empty list.
        EXPECT_TRUE(wait_until([&] { return !host->forwards().empty(); })) << host->calls();
        return host->forwards().empty() ? FakeHost::Forward{} : host->forwards().front();
    }

    // Records since the last SetUp (one capture for the whole test: its sink
    // must outlive the legs' threads).
    std::string log_text() { return log.text().substr(mark); }
    bool logged(const std::string& s) { return log_text().find(s) != std::string::npos; }
    // Counts overlapping matches too, because each search restarts one character past the previous
    // hit.
    std::size_t log_count(const std::string& s)
    {
        std::size_t n = 0;
        const std::string t = log_text();
        for (std::size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1))
            ++n;
        return n;
    }
    // Declared before threads so that it is destroyed after them; the capture's sink must outlive
    // the legs' threads.
    LegLog log;
    std::size_t mark = 0;
    IoThreads threads;
    // Port 0 lets the system pick a free loopback port; clients read it back from
    // local_endpoint().
    boost::asio::ip::tcp::acceptor acceptor{threads.io, {boost::asio::ip::address_v4::loopback(), 0}};
    std::shared_ptr<FakeHost> host;
    // Copied into each leg when it is constructed, so tests that shorten a deadline change it
    // before building the leg.
    vexa::SSIGLegTimings timings;
    std::shared_ptr<SSIGClientConnection> leg;
    std::unique_ptr<TlsClient> client;
};

// --- frame reader --------------------------------------------------------------

struct RefusedCase {
    const char* name;
    std::string bytes;
    // The start of the record that the leg must write for this refusal.
    const char* log_line;
};

// Each malformed frame must make the leg log the matching record, close the client's connection
// and have the host remove it.
TEST_F(ClientLegTest, RefusedFramesRemoveTheLeg)
{
    // The bounds sit just outside the accepted ones: a TLV length of 4097 against the 4096
    // forwarded in a later test, a Content-Length of 4001 against the accepted 4000, and a
    // 4200-byte header with no terminator.
    const RefusedCase cases[] = {
        {"TLV length 0", tlv_frame(0, ""), "SSIG client connection error while reading SSIG APDU header: invalid length"},
        {"TLV length 4097", tlv_frame(4097, std::string(64, 'x')),
         "SSIG client connection error while reading SSIG APDU header: invalid length"},
        {"header without terminator", "POST " + std::string(4200, 'a'),
         "SSIG client connection error while reading SSIG HTTP/POST header: too long or missing terminator"},
        {"Content-Length 0", post_frame(kReject, 0),
         "SSIG client connection error: HTTP/POST header contains invalid content length"},
        {"Content-Length 4001", post_frame(std::string(100, ' '), 4001),
         "SSIG client connection error: HTTP/POST header contains invalid content length"},
        {"body held beyond Content-Length", post_frame(kReject, 5),
         "SSIG client connection error: HTTP/POST header contains invalid content length"},
        {"no Content-Length", "POST / HTTP/1.0\r\nContent-Type: text/xml\r\n\r\n" + kReject,
         "SSIG client connection error: HTTP/POST header contains invalid content length"},
        {"bogus type", "ABCD" + std::string(20, 'z'), "Unknown SSIG packet type detected: "},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host per case makes removed() count only this case's leg.
        SetUp();
        ASSERT_TRUE(open());
        ASSERT_TRUE(client->send(c.bytes));
        EXPECT_TRUE(removed());
        EXPECT_TRUE(client->wait_closed());
        EXPECT_TRUE(logged(c.log_line)) << log_text();
        // Stopped and released here so that the next SetUp starts without a leg; TearDown handles
        // the last case.
        leg->stop();
        leg.reset();
    }
}

TEST_F(ClientLegTest, AcceptedHttpFramesReachTheStanzaHandling)
{
    // A REJECT as first stanza is answered with FAIL 1033: proof the frame was read whole.
    std::string padded = kReject + std::string(4000 - kReject.size(), ' ');
    // Each case sends the same REJECT, shaped differently, and every case must get the same FAIL
    // back.
    const struct {
        const char* name;
        std::vector<std::string> writes;
    } cases[] = {
        {"Content-Length 4000", {post_frame(padded)}},
        {"body inside the header's read", {post_frame(kReject)}},
        {"split header and body", {post_frame(kReject).substr(0, 30), post_frame(kReject).substr(30, 50),
                                   post_frame(kReject).substr(80)}},
        {"the library's padded Content-Length", {std::string(golden::kRejectFull)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(open());
        for (const std::string& w : c.writes) {
            ASSERT_TRUE(client->send(w));
            // The pause sends each piece in its own read, so the leg must assemble the header and
            // body across reads.
            std::this_thread::sleep_for(30ms);
        }
        const ParsedFail fail = parse_fail(client->read_http_frame());
        EXPECT_TRUE(fail.ok);
        EXPECT_EQ(fail.code, 1033u);
        EXPECT_EQ(fail.reason, "Kavri Security Gateway received KAVRI_REJECT");
        // No hop is named because no HELLO came before the REJECT.
        EXPECT_TRUE(fail.hop_names.empty());
        // The REJECT is answered while the leg stays open.
        EXPECT_EQ(host->removed_clients(), 0u);
        leg->stop();
        leg.reset();
    }
}

TEST_F(ClientLegTest, TlvOfLength4096IsForwardedAndTheNextReadWaitsForItsCompletion)
{
    ASSERT_TRUE(open());
    std::mutex m;
    std::vector<vexa::ssig::SSIGMap> maps;
    std::vector<vexa::ssig_complete_handler_t> completions;
    // The forwarder keeps the completions instead of calling them, so the leg stays held after the
    // first frame until the test completes it.
    leg->set_ssig_ksdp_forwarder([&](const vexa::ssig::SSIGMap& map, vexa::ssig_complete_handler_t c) {
        std::lock_guard<std::mutex> l(m);
        maps.push_back(map);
        completions.push_back(std::move(c));
    });
    // 4076 data bytes. tlv_value adds 20 bytes, as the assertion below checks, which brings the
    // value to exactly 4096, the largest length accepted.
    const std::string data(4096 - 20, 'd');
    const std::string value = tlv_value(5, data);
    ASSERT_EQ(value.size(), 4096u);
    ASSERT_TRUE(client->send(tlv_frame(4096, value)));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> l(m);
        return !maps.empty();
    }));
    {
        std::lock_guard<std::mutex> l(m);
        const auto* v = maps[0].find(vexa::ssig::SSIGMap::type_of("data"));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v->begin(), v->end()), data);
        EXPECT_EQ(maps[0].command_value, 5u);
    }
    // No read until the forward completes: a second frame waits.
    ASSERT_TRUE(client->send(tlv_frame(12 + 12, tlv_value(6, "abcd"))));
    // Gives the leg 200 ms to read the second frame too early; the map count must still be one
    // afterwards.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(maps.size(), 1u);
        // Completing the first forward is what lets the leg read the queued second frame.
        completions[0](boost::system::error_code());
    }
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> l(m);
        return maps.size() == 2;
    }));
    EXPECT_EQ(host->removed_clients(), 0u);
}

TEST_F(ClientLegTest, TlvBeforeAnyForwarderIsDroppedAndNothingMoreIsRead)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(client->send(tlv_frame(24, tlv_value(6, "abcd"))));
    ASSERT_TRUE(wait_until([&] { return logged("SSIG client connection no SSIG forwarding function defined"); }));
    // A frame that would be refused is not even read.
    ASSERT_TRUE(client->send("ABCD"));
    EXPECT_TRUE(client->silent_for(300));
    EXPECT_EQ(host->removed_clients(), 0u);
}

TEST_F(ClientLegTest, InviteGoesToTheHost)
{
    ASSERT_TRUE(open());
    // Command value 0 is handled as an INVITE and passed to the host rather than to a forwarder.
    ASSERT_TRUE(client->send(tlv_frame(24, tlv_value(0, "abcd"))));
    EXPECT_TRUE(wait_until([&] { return host->called("invite;"); }));
    EXPECT_TRUE(logged("Received SSIG INVITE message from the client"));
}

// --- server name ---------------------------------------------------------------

TEST_F(ClientLegTest, ServerNameAndTheRefusalOnMismatch)
{
    // With refuse set to "1", any server name other than the gateway's own is refused, and so is
    // no name at all. "seen" is what get_sni() reports, with "empty" standing for no name.
    const struct {
        const char* sni;
        const char* refuse;
        bool refused;
        const char* seen;
    } cases[] = {
        {"", "0", false, "empty"},
        {"foo.kavri.test", "0", false, "foo.kavri.test"},
        {"foo.kavri.test", "1", true, "foo.kavri.test"},
        {"gw.kavri.test", "1", false, "gw.kavri.test"},
        {"", "1", true, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sni) + " refuse=" + c.refuse);
        SetUp();
        // Set after SetUp(), which always resets the refusal to "0".
        set_config("SSLRefuseClientOnSniMismatch", c.refuse);
        ASSERT_TRUE(open(c.sni));
        if (c.refused) {
            EXPECT_TRUE(removed());
            EXPECT_TRUE(client->wait_closed());
            EXPECT_TRUE(logged(std::string("Client refused due to SNI mismatch: (SNI: ") + c.seen + " )"));
        } else {
            EXPECT_TRUE(wait_until([&] {
                return logged(std::string("SSL handshake completed with Kavri client (SNI: ") + c.seen + ")");
            })) << log_text();
            EXPECT_EQ(host->removed_clients(), 0u);
        }
        // The name received is kept and reported whether or not the client was refused.
        EXPECT_EQ(leg->get_sni(), c.seen);
        if (std::string(c.sni).empty()) {
            EXPECT_TRUE(logged("ssl_ksg_client_facing_sni_cback: Received no SNI value. Using default certificate."));
        } else {
            EXPECT_TRUE(logged(std::string("ssl_ksg_client_facing_sni_cback: incoming Tovik client, sni is \"") +
                                     c.sni + "\" using default certificate."));
        }
        leg->stop();
        leg.reset();
    }
    // Leaves the refusal off after the last case.
    set_config("SSLRefuseClientOnSniMismatch", "0");
}

// The legs share one context and its server-name callback: each handshake
// must reach its own leg, also when several run at once.
TEST_F(ClientLegTest, ServerNamesOfHandshakesAtOnceReachTheirOwnLegs)
{
    // All eight connections are accepted and their legs constructed before any leg starts, so the
    // eight handshakes can overlap in the shared server-name callback.
    constexpr int kLegs = 8;
    std::vector<std::unique_ptr<TlsClient>> clients;
    std::vector<std::shared_ptr<SSIGClientConnection>> legs;
    for (int i = 0; i < kLegs; ++i) {
        clients.push_back(std::make_unique<TlsClient>(acceptor.local_endpoint().port()));
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(threads.io);
        acceptor.accept(*socket);
        legs.push_back(std::make_shared<SSIGClientConnection>(host, socket, threads.io, timings));
    }
    std::vector<std::thread> handshakes;
    std::atomic<int> completed{0};
    for (int i = 0; i < kLegs; ++i) {
        legs[i]->start();
        handshakes.emplace_back([&, i] {
            // Each client sends a distinct name, so a name delivered to the wrong leg shows up in
            // the get_sni() check.
            if (clients[i]->handshake("leg" + std::to_string(i) + ".kavri.test"))
                ++completed;
        });
    }
    for (auto& t : handshakes)
        t.join();
    // Counted atomically because each handshake runs on its own thread; the joins above make the
    // count final.
    EXPECT_EQ(completed.load(), kLegs);
    for (int i = 0; i < kLegs; ++i) {
        EXPECT_EQ(legs[i]->get_sni(), "leg" + std::to_string(i) + ".kavri.test");
        legs[i]->stop();
    }
}

TEST_F(ClientLegTest, HandshakeFailureRemovesTheLeg)
{
    client = std::make_unique<TlsClient>(acceptor.local_endpoint().port());
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(threads.io);
    acceptor.accept(*socket);
    leg = std::make_shared<SSIGClientConnection>(host, socket, threads.io, timings);
    leg->start();
    // Plain text sent in place of a TLS handshake.
    ASSERT_TRUE(client->send_plain("this is not TLS\r\n\r\n"));
    EXPECT_TRUE(removed());
    // Anyone can fail a handshake: a count for the server's summary, no
    // record of its own.
    EXPECT_TRUE(wait_until([&] { return host->called("failed_before_tls;"); })) << host->calls();
    // The failure is counted through the host call; no record is written for it.
    EXPECT_FALSE(logged("handshake failure"));
}

// --- writes ----------------------------------------------------------------------

TEST_F(ClientLegTest, AFrameHandedOverBeforeStopIsWrittenALateOneCallsNoCompletion)
{
    ASSERT_TRUE(open());
    std::atomic<int> before{0}, late{0};
    // Handed over while the leg is still running, so its frame is still written to the client.
    leg->handle_server_xml_ssig(golden::kRejectedFull, VEXA_XML_TYPE_REJECTED,
                                [&](const boost::system::error_code&) { ++before; });
    leg->stop();
    // Handed over after stop, so its completion must never run.
    leg->handle_server_xml_ssig(golden::kRejectedFull, VEXA_XML_TYPE_REJECTED,
                                [&](const boost::system::error_code&) { ++late; });
    const std::string frame = client->read_http_frame();
    EXPECT_NE(frame.find("<KAVRI><REJECTED /></KAVRI>"), std::string::npos) << frame << log_text();
    EXPECT_TRUE(client->wait_closed());
    std::this_thread::sleep_for(200ms);
    // The first completion runs only if its write ended before the stop.
    EXPECT_LE(before.load(), 1);
    EXPECT_EQ(late.load(), 0);
    // A second stop must have no further effect.
    leg->stop();  // idempotent
}

TEST_F(ClientLegTest, FramesFromSeveralWritersKeepTheirOrderAndEachCompletionRunsOnce)
{
    ASSERT_TRUE(open());
    std::mutex m;
    std::vector<int> completed;
    auto completion = [&](int i) {
        return [&, i](const boost::system::error_code& ec) {
            EXPECT_FALSE(ec);
            std::lock_guard<std::mutex> l(m);
            completed.push_back(i);
        };
    };
    vexa::ssig::SSIGMap big, small;
    // A 3000-byte payload and a 10-byte one, with command values 7 and 8, so the frames can be
    // told apart by size.
    big.add(vexa::ssig::SSIGMap::type_of("data"), std::vector<uint8_t>(3000, 'b'));
    small.add(vexa::ssig::SSIGMap::type_of("data"), std::vector<uint8_t>(10, 's'));
    big.command_value = 7;
    small.command_value = 8;
    // A forwarded frame, the client's own REJECT answered with a FAIL, and a
    // FAIL without completion, all in flight together.
    ASSERT_TRUE(client->send(post_frame(kReject)));
    leg->handle_server_ksdp_ssig(big, completion(1));
    leg->handle_server_xml_ssig(golden::kFailReplyFull, VEXA_XML_TYPE_FAIL, vexa::ssig_complete_handler_t());
    leg->handle_server_ksdp_ssig(small, completion(2));

    std::vector<std::string> frames;
    // Four frames are expected: the two TLVs and two FAILs.
    for (int i = 0; i < 4; ++i) {
        std::string tlv_or_http;
        const auto deadline = Clock::now() + 5s;
        // Polls in 100 ms reads until a frame arrives or the 5 s deadline passes; the peek decides
        // which reader gets the next frame.
        while (tlv_or_http.empty() && Clock::now() < deadline) {
            tlv_or_http = client->peek_is_tlv() ? client->read_tlv_frame(100) : client->read_http_frame(100);
        }
        frames.push_back(tlv_or_http);
    }
    std::vector<std::string> tlvs, fails;
    for (const auto& f : frames) {
        ASSERT_FALSE(f.empty());
        // The test treats a leading zero byte as the mark of a TLV frame and anything else as an
        // HTTP FAIL.
        if (f[0] == '\0')
            tlvs.push_back(f);
        else
            fails.push_back(f);
    }
    ASSERT_EQ(tlvs.size(), 2u);
    // Both sizes share the same 8 + 12 + 8 bytes around the payload, 3000 bytes for the big map
    // and 12 for the 10-byte one. Checking sizes by arrival index therefore also checks that the
    // big frame came first.
    EXPECT_EQ(tlvs[0].size(), 8u + 12u + 8u + 3000u);
    EXPECT_EQ(tlvs[1].size(), 8u + 12u + 8u + 12u);
    ASSERT_EQ(fails.size(), 2u);
    for (const auto& f : fails)
        EXPECT_TRUE(parse_fail(f).ok) << f;
    // The two frames of the writer keep their order around the FAIL between them.
    const auto pos = [&](const std::string& f) { return std::find(frames.begin(), frames.end(), f) - frames.begin(); };
    EXPECT_LT(pos(tlvs[0]), pos(tlvs[1]));
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> l(m);
        return completed.size() == 2;
    }));
    std::lock_guard<std::mutex> l(m);
    // Each completion runs once, in the order the frames were handed over.
    EXPECT_EQ(completed, (std::vector<int>{1, 2}));
    // Exactly two "no write handler" records: one for the FAIL passed with an empty handler and
    // one for the FAIL answering the REJECT.
    EXPECT_TRUE(wait_until([&] { return log_count("handle_write SSIGClientConnection has no write handler") == 2; }));
}

// --- the HELLO -------------------------------------------------------------------

std::vector<Hop> hops(int n, uint64_t spi = 0)
{
    // Builds n hops named hop0, hop1 and so on, all with version "1.0". An spi of 0 means no
    // preference; otherwise the values count up from spi, so hops(10, 0x300) gives 0x300 through
    // 0x309.
    std::vector<Hop> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Hop{"hop" + std::to_string(i), "1.0", spi ? spi + i : 0});
    return out;
}

sVEXA_XML_HELLO parse_forwarded(const std::string& text)
{
    sVEXA_XML_HELLO rec;
    // Zeroed so that fields the parser does not set read as empty. EXPECT rather than ASSERT lets
    // the record be returned even when parsing fails.
    std::memset(&rec, 0, sizeof rec);
    eVEXA_XML_TYPE type = VEXA_XML_TYPE_UNKNOWN;
    EXPECT_EQ(vexa_xml_parse_hello(text.c_str(), text.size(), &type, &rec), 0) << text;
    return rec;
}

TEST_F(ClientLegTest, HelloWithNineHopsIsForwardedWithTheGatewayAsTenthSignedWithTheCtag)
{
    ASSERT_TRUE(open());
    // Signed with the host's rtag; the forwarded copy must validate with the ctag instead.
    const std::string sent = make_hello(host->rtag, hops(9));
    ASSERT_TRUE(client->send(sent));
    const FakeHost::Forward fwd = wait_forward();
    // Whoever reads the log cannot replay the client's HELLO: its signature is never logged.
    const std::size_t sig = sent.find("<SIGNATURE>") + 11;
    const std::string signature = sent.substr(sig, sent.find("</SIGNATURE>") - sig);
    // Makes sure the signature is long enough that its absence from the log actually means
    // something.
    ASSERT_GT(signature.size(), 8u);
    EXPECT_TRUE(logged("Received a KAVRI_HELLO message: "));
    EXPECT_EQ(log_text().find(signature), std::string::npos);
    EXPECT_EQ(fwd.type, VEXA_XML_TYPE_HELLO);
    const sVEXA_XML_HELLO rec = parse_forwarded(fwd.text);
    // The copy forwarded to the server validates against the ctag, so the leg re-signed it after
    // adding its own hop.
    EXPECT_EQ(vexa_xml_validate_hello(&rec, host->ctag.c_str()), 0);
    EXPECT_STREQ(rec.server_name, "server.sni.test");
    EXPECT_EQ(std::vector<unsigned char>(rec.thumbprint_hash, rec.thumbprint_hash + 32), host->hash);
    // The client's nine hops plus the gateway's own make ten.
    ASSERT_EQ(rec.mitm_hellos.count, 10);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(std::string(rec.mitm_hellos.mitm[i].name), "hop" + std::to_string(i));
    EXPECT_STREQ(rec.mitm_hellos.mitm[9].name, "gw.kavri.test");
    EXPECT_STREQ(rec.mitm_hellos.mitm[9].version, "1.0");
    // The host's calls came in the order the check needs them.
    const std::string calls = host->calls();
    // The session is admitted before the connected callback is set, and the callback is set before
    // the info is read.
    EXPECT_LT(calls.find("admit(ASNFZ4mrze8A)"), calls.find("set_connected_cb("));
    EXPECT_LT(calls.find("set_connected_cb("), calls.find("get_info("));
    EXPECT_EQ(leg->get_session_id(), kSidB64);
    EXPECT_EQ(leg->get_session_log_id(), "11111111-2222-3333-4444-555555555555");
    vexa::ssig::MitmInfoVector list;
    // The leg's own list also ends with the gateway's hop.
    leg->get_mitm_info(&list);
    ASSERT_EQ(list.size(), 10u);
    EXPECT_STREQ(list[9].name, "gw.kavri.test");
    // Nothing goes back to the client on success.
    EXPECT_TRUE(client->silent_for(100));
}

TEST_F(ClientLegTest, HelloWithTenHopsIsForwardedWithExactlyTheClientsHops)
{
    ASSERT_TRUE(open());
    // Ten hops with spi values 0x300 to 0x309, plus a client preference of 0x700.
    ASSERT_TRUE(client->send(make_hello(host->rtag, hops(10, 0x300), 0x700)));
    const FakeHost::Forward fwd = wait_forward();
    const sVEXA_XML_HELLO rec = parse_forwarded(fwd.text);
    EXPECT_EQ(vexa_xml_validate_hello(&rec, host->ctag.c_str()), 0);
    ASSERT_EQ(rec.mitm_hellos.count, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(std::string(rec.mitm_hellos.mitm[i].name), "hop" + std::to_string(i));
        // With no room for a hop of its own, the leg forwards the client's hops with their spi
        // values unchanged.
        EXPECT_EQ(rec.mitm_hellos.mitm[i].spi, 0x300u + i) << i;
    }
    EXPECT_EQ(fwd.text.find("gw.kavri.test"), std::string::npos);
    EXPECT_TRUE(logged("Cannot add itself to the MITM XML array as the max allowed MITM has been reached"));
}

TEST_F(ClientLegTest, SpiPreferenceComesFromTheNearestUpstreamHopElseTheClient)
{
    // In the first case hop c has no preference, so the nearest upstream hop that has one is b
    // with 0x500, logged in hex as "500". In the second case no hop has one, so the client's 0x700
    // is used, logged in decimal as 1792.
    const struct {
        const char* name;
        std::vector<Hop> hops;
        uint64_t client_spi;
        uint64_t expected;
        const char* log_line;
    } cases[] = {
        {"upstream beats client", {{"a", "1.0", 0x400}, {"b", "1.0", 0x500}, {"c", "1.0", 0}}, 0x700, 0x500,
         "Detected MITM SPI preference in the KAVRI_HELLO - name=\"b\", version=1.0 spi=500"},
        {"client when no hop has one", {{"a", "1.0", 0}}, 0x700, 0x700,
         "Client SPI preference in the KAVRI_HELLO - spi=1792"},
        {"none", {{"a", "1.0", 0}}, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(open());
        ASSERT_TRUE(client->send(make_hello(host->rtag, c.hops, c.client_spi)));
        const sVEXA_XML_HELLO rec = parse_forwarded(wait_forward().text);
        // One more hop than the client sent: the gateway's own.
        ASSERT_EQ(rec.mitm_hellos.count, c.hops.size() + 1);
        // Upstream hops keep their own; the preference goes into the gateway's hop.
        for (std::size_t i = 0; i < c.hops.size(); ++i)
            EXPECT_EQ(rec.mitm_hellos.mitm[i].spi, c.hops[i].spi);
        // The gateway's hop carries the chosen preference, or 0 when there is none.
        EXPECT_EQ(rec.mitm_hellos.mitm[c.hops.size()].spi, c.expected);
        vexa::ssig::MitmInfoVector list;
        leg->get_mitm_info(&list);
        // The leg's own list keeps spi 0 for its hop, whatever preference was forwarded.
        EXPECT_EQ(list.back().spi, 0u);
        if (c.log_line) {
            EXPECT_TRUE(logged(c.log_line)) << log_text();
        }
        leg->stop();
        leg.reset();
    }
}

TEST_F(ClientLegTest, FailAnswersOfTheHelloCheck)
{
    // Each case sets up the host, builds the frame to send, and names the FAIL code, the reason
    // and the hop names expected in the answer.
    const struct {
        const char* name;
        std::function<void(FakeHost&)> configure;
        std::function<std::string(FakeHost&)> hello;
        uint32_t code;
        const char* reason;
        std::vector<std::string> hop_names;
        bool admitted = false;  // the HELLO verified before the refusal
    } cases[] = {
        {"unparsable", [](FakeHost&) {},
         [](FakeHost&) { return post_frame("<KAVRI><HELLO></HELLO></KAVRI>"); }, 1034,
         "Received invalid HELLO. SG could not parse the received HELLO message.", {}},
        {"unknown session", [](FakeHost& h) { h.restart_result = -500; },
         [](FakeHost& h) { return make_hello(h.rtag, hops(2)); }, 1043,
         "SG received an invalid session-id in a KAVRI_HELLO", {}},
        {"validation fails (signed with the ctag)", [](FakeHost&) {},
         [](FakeHost& h) { return make_hello(h.ctag, hops(2)); }, 1034,
         "Security Gateway received invalid KAVRI_HELLO (HELLO validation failed)", {"hop0", "hop1"}},
        // Below ten the gateway would have added itself and sent all but its
        // own hop; at ten it adds nothing and all but the last go.
        {"validation fails with nine hops", [](FakeHost&) {},
         [](FakeHost& h) { return make_hello(h.ctag, hops(9)); }, 1034,
         "Security Gateway received invalid KAVRI_HELLO (HELLO validation failed)",
         {"hop0", "hop1", "hop2", "hop3", "hop4", "hop5", "hop6", "hop7", "hop8"}},
        {"validation fails with ten hops", [](FakeHost&) {},
         [](FakeHost& h) { return make_hello(h.ctag, hops(10)); }, 1034,
         "Security Gateway received invalid KAVRI_HELLO (HELLO validation failed)",
         {"hop0", "hop1", "hop2", "hop3", "hop4", "hop5", "hop6", "hop7", "hop8"}},
        {"forwarders cannot be set", [](FakeHost& h) { h.forwarders_ok = false; },
         [](FakeHost& h) { return make_hello(h.rtag, hops(1)); }, 1034,
         "Invalid KAVRI_HELLO. SG detected an internal error (while setting the SSIG forw", {"hop0"}, true},
        {"merged HELLO beyond 4095", [](FakeHost&) {},
         [](FakeHost& h) {
             // Takes the body of a valid single-hop HELLO and adds filler before its closing tag.
             const std::string full = make_hello(h.rtag, hops(1));
             std::string body = full.substr(full.find("\r\n\r\n") + 4);
             // The tags add 7 + 8 = 15 bytes, so the element is 3990 minus the body's size. That
             // makes the body exactly 3990 bytes, within the 4000 the reader accepts, so the
             // refusal can only come from the rewrite that adds the gateway's hop.
             const std::string extra = "<EXTRA>" + std::string(3990 - body.size() - 15, 'x') + "</EXTRA>";
             body.insert(body.rfind("</KAVRI>"), extra);
             return post_frame(body);
         },
         1034, "Invalid KAVRI_HELLO. SG failed to rewrite the KAVRI_HELLO being forwarded to th", {"hop0"}, true},
        {"REJECT first", [](FakeHost&) {}, [](FakeHost&) { return post_frame(kReject); }, 1033,
         "Kavri Security Gateway received KAVRI_REJECT", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The host is configured before open(), so its state is in place when the leg handles the
        // HELLO.
        c.configure(*host);
        ASSERT_TRUE(open());
        ASSERT_TRUE(client->send(c.hello(*host)));
        const ParsedFail fail = parse_fail(client->read_http_frame());
        EXPECT_TRUE(fail.ok);
        EXPECT_EQ(fail.code, c.code);
        EXPECT_EQ(fail.reason, c.reason);
        EXPECT_EQ(fail.hop_names, c.hop_names);
        // No case forwards anything to the server.
        EXPECT_TRUE(host->forwards().empty());
        // Refused before it was admitted: it waits for nothing and keeps no
        // session, and its records never carry the session's log id.
        if (!c.admitted) {
            EXPECT_FALSE(host->called("set_connected_cb(")) << host->calls();
            EXPECT_EQ("", leg->get_session_id());
            EXPECT_EQ("00000000-0000-0000-0000-000000000000", leg->get_session_log_id());
            // Every record of this leg is tagged with the client's loopback address and the port
            // the leg reports.
            const std::string own = "[C: 127.0.0.1:" + std::to_string(leg->get_client_endpoint().port()) + "]";
            std::istringstream lines(log_text());
            std::size_t seen = 0;
            for (std::string line; std::getline(lines, line);) {
                if (line.find(own) != std::string::npos) {
                    ++seen;
                    // The session's log id followed by '>' is the form in which it starts a
                    // record, as the forged line in the escaping test shows.
                    EXPECT_EQ(std::string::npos, line.find("11111111-2222-3333-4444-555555555555>")) << line;
                }
            }
            // At least one record must carry the tag, so the check above is not passed by finding
            // nothing.
            EXPECT_GT(seen, 0u) << own;
        } else {
            EXPECT_EQ("11111111-2222-3333-4444-555555555555", leg->get_session_log_id());
        }
        // The leg stays open and reads no more.
        EXPECT_TRUE(client->silent_for(150));
        EXPECT_EQ(host->removed_clients(), 0u);
        // The FAIL is written without a completion handler.
        EXPECT_TRUE(wait_until([&] { return logged("handle_write SSIGClientConnection has no write handler"); }));
        leg->stop();
        leg.reset();
    }
}

// What a client sends reaches the log escaped: its server name, a HELLO
// that does not parse, a stanza out of turn. None of it can start a line of
// its own, however it imitates one.
TEST_F(ClientLegTest, PeerTextNeverStartsALogLine)
{
    // A line break followed by text that imitates one of the log's own records, then a tab and a
    // control byte.
    const std::string forged = "\r\n2001-01-01T00:00:00.000000Z 11111111-2222-3333-4444-555555555555> info    : "
                               "remove_connection forged\ttab\x01";
    // The same text as it must appear in the log, with each control character written as a
    // backslash escape.
    const std::string escaped = "\\r\\n2001-01-01T00:00:00.000000Z 11111111-2222-3333-4444-555555555555> info    : "
                                "remove_connection forged\\ttab\\x01";
    const struct {
        const char* name;
        std::string sni;
        std::string frame;
        const char* record;  // the record that shows the text, escaped
    } cases[] = {
        {"server name", "gw.kavri.test" + forged, "", "sni is \"gw.kavri.test"},
        {"HELLO that does not parse", "", post_frame("<KAVRI><HELLO>" + forged + "</KAVRI>"),
         "Failed to parse KAVRI_HELLO XML from Kavri client, xml=<KAVRI><HELLO>"},
        {"stanza out of turn", "", post_frame("<KAVRI><FAIL><CODE>1" + forged + "</CODE></FAIL></KAVRI>"),
         "Received XML: <KAVRI><FAIL><CODE>1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The server name is empty in the cases that test a frame instead.
        ASSERT_TRUE(open(c.sni));
        if (!c.frame.empty()) {
            ASSERT_TRUE(client->send(c.frame));
        }
        // Waits until the record shows the peer's text in its escaped form.
        ASSERT_TRUE(wait_until([&] { return logged(std::string(c.record) + escaped); })) << log_text();
        const std::string text = log_text();
        // After every CR or LF in the captured log, the next 11 characters, the length of
        // "2001-01-01T", must not begin the forged timestamp.
        for (std::size_t at = text.find_first_of("\r\n"); at != std::string::npos;
             at = text.find_first_of("\r\n", at + 1)) {
            EXPECT_NE(0, text.compare(at + 1, 11, "2001-01-01T")) << text.substr(at + 1, 120);
        }
        leg->stop();
        leg.reset();
    }
}

// A stranger's connection may not hold a descriptor for long: each deadline
// closes and removes the leg, counted by its reason; a first frame in time
// ends the deadlines.
TEST_F(ClientLegTest, DeadlinesCloseLegsThatDoNotGetOn)
{
    const struct {
        const char* name;
        // What the client does after its TCP connect.
        std::function<bool(TlsClient&, FakeHost&)> act;
        const char* counted;  // nullptr: the leg stays open
    } cases[] = {
        {"no TLS", [](TlsClient&, FakeHost&) { return true; }, "deadline_close(without_tls);"},
        {"half a ClientHello",
         [](TlsClient& c, FakeHost&) { return c.send_plain(std::string("\x16\x03\x01\x02\x00\x01\x00", 7)); },
         "deadline_close(without_tls);"},
        {"TLS and no frame", [](TlsClient& c, FakeHost&) { return c.handshake(); },
         "deadline_close(without_first_frame);"},
        {"half a frame", [](TlsClient& c, FakeHost&) { return c.handshake() && c.send("POST / HT"); },
         "deadline_close(without_first_frame);"},
        // Frames the leg drops without reading on do not get it on either.
        {"a stanza other than HELLO or REJECT",
         [](TlsClient& c, FakeHost&) { return c.handshake() && c.send(post_frame("<KAVRI><VERSION /></KAVRI>")); },
         "deadline_close(without_first_frame);"},
        {"a TLV other than INVITE",
         [](TlsClient& c, FakeHost&) { return c.handshake() && c.send(tlv_frame(24, tlv_value(6, "abcd"))); },
         "deadline_close(without_first_frame);"},
        {"a FAIL", [](TlsClient& c, FakeHost&) {
             // The action succeeds only if the FAIL with code 1033 comes back, so the close
             // counted is the one that follows a FAIL.
             return c.handshake() && c.send(post_frame(kReject)) &&
                    parse_fail(c.read_http_frame()).code == 1033;
         },
         "deadline_close(after_fail);"},
        {"a HELLO in time",
         [](TlsClient& c, FakeHost& h) { return c.handshake() && c.send(make_hello(h.rtag, hops(1))); },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Set after SetUp() and before the leg is built: 300 ms for the handshake, 600 ms for the
        // first frame and 300 ms after a FAIL, all well within the 3000 ms allowed for the close.
        timings.handshake_deadline = boost::posix_time::milliseconds(300);
        timings.first_frame_deadline = boost::posix_time::milliseconds(600);
        timings.fail_close_delay = boost::posix_time::milliseconds(300);
        client = std::make_unique<TlsClient>(acceptor.local_endpoint().port());
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(threads.io);
        acceptor.accept(*socket);
        leg = std::make_shared<SSIGClientConnection>(host, socket, threads.io, timings);
        leg->start();
        ASSERT_TRUE(c.act(*client, *host));
        if (c.counted) {
            EXPECT_TRUE(client->plain_closed_within(3000));
            EXPECT_TRUE(removed());
            const std::string calls = host->calls();
            EXPECT_NE(calls.find(c.counted), std::string::npos) << calls;
            // The first and last positions match, so exactly one deadline close was counted.
            EXPECT_EQ(calls.find("deadline_close("), calls.rfind("deadline_close(")) << "counted once: " << calls;
        } else {
            // Well past every deadline, still open and forwarding.
            EXPECT_TRUE(client->silent_for(900));
            EXPECT_EQ(host->removed_clients(), 0u);
            EXPECT_FALSE(host->called("deadline_close(")) << host->calls();
            // The single forward is the HELLO.
            EXPECT_EQ(host->forwards().size(), 1u);
        }
        leg->stop();
        leg.reset();
    }
}

// A client queued behind a flood has sent its ClientHello before the gateway
// accepts it: its leg is not silent from its accept on, before its own first
// read has run, so the newcomers accepted right after it never take its
// place as a silent one's.
TEST_F(ClientLegTest, BytesAlreadyThereAtTheAcceptAreNotSilence)
{
    for (const bool sent : {false, true}) {
        SCOPED_TRACE(sent ? "a byte before the accept" : "nothing before the accept");
        SetUp();
        client = std::make_unique<TlsClient>(acceptor.local_endpoint().port());
        if (sent) {
            // Raw bytes reach the listening socket before the gateway accepts the connection.
            ASSERT_TRUE(client->send_plain(std::string("\x16\x03\x01", 3)));
        }
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(threads.io);
        acceptor.accept(*socket);
        if (sent) {
            // Waits until the bytes can be read on the accepted socket, so the check below does
            // not race the network.
            ASSERT_TRUE(wait_until([&] { return socket->available() > 0; }));
        }
        leg = std::make_shared<SSIGClientConnection>(host, socket, threads.io, timings);
        // Checked right after construction and before start(), when no read of the leg's own could
        // yet have seen the bytes.
        EXPECT_EQ(sent, leg->has_sent_a_byte());
        leg->stop();
        leg.reset();
    }
}

// A stop in the middle of the handshake releases the leg while OpenSSL
// still works on it (under ASan: no use after free).
TEST_F(ClientLegTest, AStopMidHandshakeIsSafe)
{
    // Twenty rounds. The delay before stop grows by 200 µs per round, from 0 to 3800 µs, so the
    // stop lands at different points of the handshake.
    for (int i = 0; i < 20; ++i) {
        SetUp();
        client = std::make_unique<TlsClient>(acceptor.local_endpoint().port());
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(threads.io);
        acceptor.accept(*socket);
        leg = std::make_shared<SSIGClientConnection>(host, socket, threads.io, timings);
        leg->start();
        std::thread shaking([&] { client->handshake(); });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
        leg->stop();
        // The weak pointer is taken before the reset so the release of the leg can be observed
        // afterwards.
        std::weak_ptr<SSIGClientConnection> weak = leg;
        leg.reset();
        shaking.join();
        // Expiry shows that nothing else holds the leg once the handshake thread has been joined.
        EXPECT_TRUE(wait_until([&] { return weak.expired(); })) << i;
    }
}

TEST_F(ClientLegTest, ThumbprintMismatchSendsRejectToTheServerAndNothingToTheClient)
{
    // Swaps the server's certificate for another, so the thumbprint in the client's HELLO no
    // longer matches it.
    host->server_cert = identity().other_cert.cert.get();
    ASSERT_TRUE(open());
    ASSERT_TRUE(client->send(make_hello(host->rtag, hops(1))));
    const FakeHost::Forward fwd = wait_forward();
    // A REJECT goes to the server in place of the HELLO.
    EXPECT_EQ(fwd.type, VEXA_XML_TYPE_REJECT);
    EXPECT_NE(fwd.text.find("<KAVRI><REJECT /></KAVRI>"), std::string::npos);
    EXPECT_TRUE(logged("Kavri server thumbprint hash and certificate validation failed; sending REJECT to server"));
    EXPECT_TRUE(client->silent_for(200));
}

TEST_F(ClientLegTest, ASecondHelloIsUnexpectedAndUnanswered)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(client->send(make_hello(host->rtag, hops(1))));
    FakeHost::Forward fwd = wait_forward();
    // Completing the forward lets the leg read the client's next frame.
    fwd.completion(boost::system::error_code());  // the server leg wrote it: read on
    ASSERT_TRUE(wait_until([&] {
        return logged("Forwarded the received SSIG client message to the server. Waiting for response from server ...");
    }));
    const std::string again = make_hello(host->rtag, hops(1));
    ASSERT_TRUE(client->send(again));
    EXPECT_TRUE(wait_until([&] {
        // The second HELLO is only logged as unexpected; it is neither answered nor forwarded.
        return logged("Unexpected XML (type 0) received from Kavri client. Last sent XML type: 0; Received XML: ");
    })) << log_text();
    EXPECT_TRUE(client->silent_for(200));
    EXPECT_EQ(host->forwards().size(), 1u);
    // The client's own HELLO, good for a replay while the session lasts:
    // its signature stays out of the log here too.
    const std::size_t sig = again.find("<SIGNATURE>") + 11;
    const std::string signature = again.substr(sig, again.find("</SIGNATURE>") - sig);
    ASSERT_GT(signature.size(), 8u);
    // The tag appears in the log but its content does not, so the HELLO is logged with its
    // signature left out.
    EXPECT_EQ(log_text().find(signature), std::string::npos);
    EXPECT_TRUE(logged("<SIGNATURE>"));
}

TEST_F(ClientLegTest, AfterItsHelloIsForwardedTheLegStillAnswersARejectWithNoHop)
{
    // The leg lets its HELLO go once forwarded: a REJECT after it is still
    // answered, naming no hop of that HELLO.
    ASSERT_TRUE(open());
    ASSERT_TRUE(client->send(make_hello(host->rtag, hops(2))));
    FakeHost::Forward fwd = wait_forward();
    EXPECT_EQ(fwd.type, VEXA_XML_TYPE_HELLO);
    // Completing the forward lets the leg read the REJECT that follows.
    fwd.completion(boost::system::error_code());
    ASSERT_TRUE(wait_until([&] {
        return logged("Forwarded the received SSIG client message to the server. Waiting for response from server ...");
    }));
    ASSERT_TRUE(client->send(post_frame(kReject)));
    const ParsedFail fail = parse_fail(client->read_http_frame());
    EXPECT_TRUE(fail.ok);
    EXPECT_EQ(fail.code, 1033u);
    EXPECT_EQ(fail.reason, "Kavri Security Gateway received KAVRI_REJECT");
    EXPECT_TRUE(fail.hop_names.empty());
    // The REJECT is answered but not forwarded; the HELLO remains the only forward.
    EXPECT_EQ(host->forwards().size(), 1u);
}

TEST_F(ClientLegTest, TheWaitForTheServerLeg)
{
    // Connected later: the HELLO goes on when the callback comes.
    host->connected_mode = FakeHost::Connected::STORED;
    ASSERT_TRUE(open());
    ASSERT_TRUE(client->send(make_hello(host->rtag, hops(1))));
    ASSERT_TRUE(wait_until([&] { return host->callback_stored(); }));
    // While the callback waits, nothing is forwarded.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(host->forwards().empty());
    ASSERT_TRUE(host->fire_connected(true));
    EXPECT_EQ(wait_forward().type, VEXA_XML_TYPE_HELLO);
    EXPECT_TRUE(logged("handle_wait_for_server_connection: Detected a server connection"));
    // The stored callback is cleared for this session once it has fired.
    EXPECT_TRUE(host->called("clear_connected_cb(ASNFZ4mrze8A);"));
}

TEST_F(ClientLegTest, AFailedServerLegEndsTheWaitWithoutValidationOrFail)
{
    host->connected_mode = FakeHost::Connected::STORED;
    ASSERT_TRUE(open());
    ASSERT_TRUE(client->send(make_hello(host->rtag, hops(1))));
    ASSERT_TRUE(wait_until([&] { return host->callback_stored(); }));
    // Reports that the server leg failed to connect.
    ASSERT_TRUE(host->fire_connected(false));
    EXPECT_TRUE(wait_until([&] { return logged("server_connected_cback: Failed to connect to the server"); }));
    EXPECT_TRUE(client->silent_for(300));
    EXPECT_TRUE(host->forwards().empty());
    // No get_info call means the HELLO was never validated.
    EXPECT_FALSE(host->called("get_info("));
}

TEST_F(ClientLegTest, NoServerConnectionWithinTheWaitClosesWithoutFail)
{
    host->connected_mode = FakeHost::Connected::STORED;
    // Shortened so that the wait for the server leg expires within the test.
    timings.hello_wait = boost::posix_time::milliseconds(300);
    ASSERT_TRUE(open());
    ASSERT_TRUE(client->send(make_hello(host->rtag, hops(1))));
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(removed());
    EXPECT_TRUE(logged("handle_wait_for_server_connection: No server connection detected (timeout) while "
                             "processing KAVRI_HELLO XML. Closing client-side connection"));
    EXPECT_TRUE(host->forwards().empty());
    // The stored callback is gone once the wait has timed out.
    EXPECT_FALSE(host->callback_stored());
}

TEST_F(ClientLegTest, NoTaggedServerLegClosesWithoutFail)
{
    // The host has no server leg for the HELLO's session.
    host->have_server = false;
    ASSERT_TRUE(open());
    ASSERT_TRUE(client->send(make_hello(host->rtag, hops(1))));
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(removed());
    EXPECT_TRUE(logged("Failed to find a connection with the specified session-id in the received HELLO message. "
                             "Closing the client connection. Received session-id = ASNFZ4mrze8A"));
}

TEST_F(ClientLegTest, AStoppedLegNeitherValidatesNorForwards)
{
    host->connected_mode = FakeHost::Connected::STORED;
    ASSERT_TRUE(open());
    ASSERT_TRUE(client->send(make_hello(host->rtag, hops(1))));
    ASSERT_TRUE(wait_until([&] { return host->callback_stored(); }));
    // Stops the leg while it waits for the server leg; the callback fires only afterwards.
    leg->stop();
    host->fire_connected(true);
    // Gives a late validation or forward 200 ms to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(host->called("get_info("));
    EXPECT_TRUE(host->forwards().empty());
}

}  // namespace

// A slow client: frames arrive one byte per TLS record, the last one is cut
// off by a close.
TEST_F(ClientLegTest, FramesDribbledByteByByteThenACloseMidFrame)
{
    ASSERT_TRUE(open());
    std::mutex mm;
    std::vector<vexa::ssig::SSIGMap> got;
    std::vector<vexa::ssig_complete_handler_t> done;
    leg->set_ssig_ksdp_forwarder([&](const vexa::ssig::SSIGMap& map, vexa::ssig_complete_handler_t c) {
        std::lock_guard<std::mutex> l(mm);
        got.push_back(map);
        done.push_back(std::move(c));
    });
    // Sends one byte per call with 200 µs between sends, and returns false at the first send that
    // fails.
    auto dribble = [&](const std::string& bytes) {
        for (char ch : bytes) {
            if (!client->send(std::string(1, ch)))
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    };
    for (uint32_t i = 0; i < 4; ++i) {
        // Payloads of 10, 47, 84 and 121 bytes, filled with 'a' to 'd', with command values 7 to
        // 10.
        const std::string data(10 + i * 37, char('a' + i));
        // The length field given to tlv_frame is the size of the value itself.
        ASSERT_TRUE(dribble(tlv_frame(uint32_t(tlv_value(7 + i, data).size()), tlv_value(7 + i, data))));
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> l(mm);
            return got.size() == i + 1;
        }));
        std::lock_guard<std::mutex> l(mm);
        EXPECT_EQ(got[i].command_value, 7 + i);
        const auto* v = got[i].find(vexa::ssig::SSIGMap::type_of("data"));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v->begin(), v->end()), data);
        // Each forward is completed so that the leg reads the next frame.
        done[i](boost::system::error_code());
    }
    // Half the next frame, then gone.
    const std::string next = tlv_frame(24, tlv_value(6, "abcd"));
    // Only the first 13 bytes of the next frame are sent before the connection closes.
    ASSERT_TRUE(dribble(next.substr(0, 13)));
    client->close_now();
    // A close in the middle of a frame must still get the leg removed.
    EXPECT_TRUE(removed());
}

TEST_F(ClientLegTest, ARejectDribbledByteByByteIsAnswered)
{
    ASSERT_TRUE(open());
    const std::string frame = post_frame(kReject);
    // Each byte of the REJECT frame is sent in its own call, 200 µs apart.
    for (char ch : frame) {
        ASSERT_TRUE(client->send(std::string(1, ch)));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const ParsedFail fail = parse_fail(client->read_http_frame());
    EXPECT_TRUE(fail.ok);
    EXPECT_EQ(fail.code, 1033u);
}
