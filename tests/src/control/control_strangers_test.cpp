// Strangers at the control port, over plain TCP and over TLS: connections
// that are not yet a broker's take no broker's place, keep within their own
// bound by the displacement rules, are counted rather than written about one
// by one, and whatever a peer sends reaches the log escaped.
#include "ControlServerFixture.h"
#include "ControlTlsFixture.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr std::size_t BOUND = vexa::XMLTCPControlServer::MAX_PENDING_CONNECTIONS;

// A raw TCP connection from 127.0.x.y (a stranger with many addresses).
class RawPeer {
public:
    RawPeer(unsigned short port, unsigned source_index)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7f000000u | ((source_index % 60000u) + 2u));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
            return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawPeer()
    {
        if (ssl)
            SSL_free(ssl);
        if (ctx)
            SSL_CTX_free(ctx);
        if (fd >= 0)
            ::close(fd);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool send(const std::string& bytes) const
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Bytes that arrive within timeout (none: empty).
    std::string receive(std::chrono::milliseconds timeout) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return "";
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
    // True when the gateway closed it (end of stream or reset) within
    // timeout; bytes that come first are read away.
    bool closed(std::chrono::milliseconds timeout = 5s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1)
                return false;
            char buffer[16384];
            if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
                return true;
        }
    }
    // Open and nothing from the gateway waiting.
    bool open_and_quiet() const
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // Sends a ClientHello and waits for the gateway's first flight: a
    // handshake under way that goes no further.
    bool stall_in_handshake()
    {
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        if (SSL_do_handshake(ssl) == 1)
            return false;
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        if (size <= 0 || !send(std::string(data, static_cast<std::size_t>(size))))
            return false;
        return !receive(10s).empty();
    }

    int fd = -1;
    bool connected = false;

private:
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

std::vector<std::unique_ptr<RawPeer>> connect_many(unsigned short port, std::size_t n, unsigned first_source = 0)
{
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (std::size_t i = 0; i < n; ++i) {
        peers.push_back(std::make_unique<RawPeer>(port, first_source + static_cast<unsigned>(i)));
        EXPECT_TRUE(peers.back()->connected) << i;
    }
    return peers;
}

// Every test runs over plain TCP and over TLS.
class Strangers : public ControlTlsTest, public ::testing::WithParamInterface<bool> {
protected:
    bool tls() const { return GetParam(); }

    // Deadlines far away unless the test says otherwise; one broker at most.
    void start(std::chrono::milliseconds grace = 60s)
    {
        if (tls())
            use("cert.pem", "key.pem", "broker_ca.pem", *dir);
        deadlines.handshake = deadlines.first_message = 120s;
        deadlines.grace = grace;
        set("TCPControlMaxConnections", "0");
        start_server();
    }

    // The broker's first exchange; empty reply id when it was not served.
    std::string broker_tries(ControlBroker& b)
    {
        b.set_client_certificate(broker_cert, broker_key);
        if (!b.connect(server->local_port(), tls()))
            return "";
        if (!b.send_command("get-info", {}, "broker"))
            return "";
        const auto reply = b.read_message(3s);
        return reply && reply->reply_id ? *reply->reply_id : "";
    }

    // A stranger's connection that has spoken but is not a broker's yet;
    // true once the gateway has seen its bytes.
    bool make_speak(RawPeer& p, std::size_t spoken_before)
    {
        if (tls())
            return p.stall_in_handshake();
        // A header, then a document that never ends.
        return p.send("KAVRI-SG/1.0 TYPE=XML ID=1 LENGTH=99\r\n<kavri-sg>") &&
               log.wait_for("Header received by the XMLTCP control server", spoken_before + 1, 10s);
    }

    void expect_no_record_of_a_stranger()
    {
        for (const char* record : {"Closing XMLTCP control connection to", "TLS handshake failure",
                                   "Error on header-read", "Error while reading from TCP socket",
                                   "no TLS handshake from", "no complete message from", "exceeds the limit"})
            EXPECT_EQ(log.count(record), 0u) << record;
        EXPECT_LE(log.count("Accepted a new control connection from"), 1u) << "the broker's alone";
    }
};

INSTANTIATE_TEST_SUITE_P(Over, Strangers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "tls" : "plain"; });

TEST_P(Strangers, SilentConnectsTakeNoBrokersPlaceAndTheOldestGiveWayToNewcomers)
{
    start();
    // More silent connects than the bound, from as many addresses: each one
    // past the bound displaces the oldest.
    const auto silent = connect_many(server->local_port(), BOUND + 8);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(silent[i]->closed()) << "silent connection " << i << " was not displaced";
    EXPECT_TRUE(wait_closed_before_broker(ClosedBeforeBroker::of(0, 0, 8, 0))) << closed_before_broker();

    // The broker gets in (its own connect displaced the next oldest), over
    // a limit of one broker that no stranger holds.
    ControlBroker broker;
    EXPECT_EQ(broker_tries(broker), "broker");
    EXPECT_TRUE(silent[8]->closed());
    for (std::size_t i = 9; i < silent.size(); ++i)
        EXPECT_TRUE(silent[i]->open_and_quiet()) << "silent connection " << i << " was closed";
    EXPECT_TRUE(wait_closed_before_broker(ClosedBeforeBroker::of(0, 0, 9, 0))) << closed_before_broker();
    EXPECT_EQ(server->connection_count(), 1u);
    EXPECT_EQ(server->pending_count(), BOUND - 1);
    EXPECT_EQ(log.count("Accepted a new control connection from 127.0.0.1:"), 1u);
    expect_no_record_of_a_stranger();
}

struct GraceCase {
    const char* what;
    std::chrono::milliseconds grace;
    bool broker_served;  // else refused at once
};

TEST_P(Strangers, HandshakesWithinTheirGraceKeepTheirPlaceThenTheOldestStalledOneGivesWay)
{
    const GraceCase cases[] = {
        {"within grace: the newcomer is refused", 60s, false},
        {"past grace: the oldest stalled one gives way", 500ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stop_server();
        log.clear();
        start(c.grace);
        auto spoken = connect_many(server->local_port(), BOUND, 1000);
        for (std::size_t i = 0; i < spoken.size(); ++i)
            ASSERT_TRUE(make_speak(*spoken[i], i)) << i;
        ASSERT_EQ(server->pending_count(), BOUND);
        // Past the grace of all of them (the last was seen just now).
        if (c.broker_served)
            std::this_thread::sleep_for(c.grace);

        ControlBroker broker;
        const std::string served = broker_tries(broker);
        if (c.broker_served) {
            EXPECT_EQ(served, "broker");
            EXPECT_TRUE(spoken[0]->closed()) << "the oldest stalled connection stayed";
            EXPECT_TRUE(wait_closed_before_broker(ClosedBeforeBroker::of(0, 0, 1, 0))) << closed_before_broker();
        } else {
            EXPECT_EQ(served, "");
            EXPECT_TRUE(broker.wait_closed());
            EXPECT_TRUE(wait_closed_before_broker(ClosedBeforeBroker::of(0, 0, 0, 1))) << closed_before_broker();
            EXPECT_TRUE(spoken[0]->open_and_quiet());
        }
        for (std::size_t i = 1; i < spoken.size(); ++i)
            EXPECT_TRUE(spoken[i]->open_and_quiet()) << "connection " << i << " under way was closed";
        EXPECT_EQ(server->connection_count(), c.broker_served ? 1u : 0u);
        expect_no_record_of_a_stranger();
    }
}

// How each way of never becoming a broker's is counted, with the deadlines
// short; nothing of theirs is written one by one.
TEST_P(Strangers, ClosesBeforeABrokersAreCountedByWhatTheConnectionDid)
{
    if (tls())
        use("cert.pem", "key.pem", "broker_ca.pem", *dir);
    deadlines.handshake = 300ms;
    deadlines.first_message = 600ms;
    set("TCPControlMaxConnections", "0");
    start_server();

    const std::string elsewhere_cert = *dir + "/elsewhere.pem", elsewhere_key = *dir + "/elsewhere.key";
    struct Case {
        const char* what;
        bool tls_only;
        std::function<void(RawPeer&)> act;  // runs on a fresh connection
        bool silent;                         // counted as silent, else as a failed handshake
    };
    const Case cases[] = {
        {"connects and goes", false, [](RawPeer&) {}, true},
        {"silent to its deadline", false, [](RawPeer& p) { EXPECT_TRUE(p.closed(10s)); }, true},
        {"resets at once", false,
         [](RawPeer& p) {
             linger reset{1, 0};
             ::setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         },
         true},
        {"half a line, then goes", false, [](RawPeer& p) { p.send("KAVRI-SG/1.0 TY"); }, false},
        {"a header and half a document, then goes", false,
         [](RawPeer& p) { p.send("KAVRI-SG/1.0 ID=1\r\n<kavri-sg><ini"); }, false},
        {"bytes to its deadline", false,
         [](RawPeer& p) {
             p.send("\x16\x03\x01");
             EXPECT_TRUE(p.closed(10s));
         },
         false},
        {"a handshake that stalls to its deadline", true,
         [](RawPeer& p) {
             EXPECT_TRUE(p.stall_in_handshake());
             EXPECT_TRUE(p.closed(10s));
         },
         false},
        {"a web request at the TLS port", true,
         [](RawPeer& p) {
             p.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
             EXPECT_TRUE(p.closed(10s));
         },
         false},
    };
    ClosedBeforeBroker expected;
    for (const auto& c : cases) {
        if (c.tls_only && !tls())
            continue;
        SCOPED_TRACE(c.what);
        {
            RawPeer p(server->local_port(), 7);
            ASSERT_TRUE(p.connected);
            c.act(p);
        }
        expected = ClosedBeforeBroker::of(expected.silent + c.silent, expected.handshake_failed + !c.silent, 0, 0);
        EXPECT_TRUE(wait_closed_before_broker(expected)) << closed_before_broker();
    }
    if (tls()) {
        // Refused certificates: none, and one from a CA the gateway does not trust.
        for (const auto& cert : {std::make_pair(std::string(), std::string()),
                                 std::make_pair(elsewhere_cert, elsewhere_key)}) {
            ControlBroker b;
            b.set_client_certificate(cert.first, cert.second);
            if (b.connect(server->local_port(), true)) {
                EXPECT_TRUE(b.wait_closed());
            }
            expected = ClosedBeforeBroker::of(expected.silent, expected.handshake_failed + 1, 0, 0);
            EXPECT_TRUE(wait_closed_before_broker(expected)) << closed_before_broker();
        }
    } else {
        // A plain first line that is not a broker's keeps its record.
        RawPeer p(server->local_port(), 8);
        p.send("GET / HTTP/1.1\r\n");
        EXPECT_TRUE(p.closed());
        EXPECT_TRUE(log.wait_for("Bad XML from 127.0.0.10:"));
        expected = ClosedBeforeBroker::of(expected.silent, expected.handshake_failed + 1, 0, 0);
        EXPECT_TRUE(wait_closed_before_broker(expected)) << closed_before_broker();
    }
    expect_no_record_of_a_stranger();
    EXPECT_EQ(log.count("Accepted a new control connection from"), 0u);
    EXPECT_EQ(server->pending_count(), 0u);

    // A broker's connection keeps its records.
    {
        ControlBroker broker;
        EXPECT_EQ(broker_tries(broker), "broker");
    }
    EXPECT_TRUE(log.wait_for("Closing XMLTCP control connection to 127.0.0.1:"));
    EXPECT_EQ(log.count("*** XMLTCPControlConnection::Error on header-read: value="), 1u);
    EXPECT_EQ(closed_before_broker(), expected);
}

TEST_P(Strangers, ABrokerOverTheLimitIsClosedWhenItBecomesOne)
{
    start();
    ControlBroker first;
    EXPECT_EQ(broker_tries(first), "broker");
    // Over TLS its verified handshake makes it a broker's, over plain TCP
    // its first message: then it is over the limit of one.
    ControlBroker second;
    EXPECT_EQ(broker_tries(second), "");
    EXPECT_TRUE(second.wait_closed());
    EXPECT_TRUE(log.wait_for("XMLTCPControlServer::handle_accept: WARNING - cannot open another control connection "
                             "because it exceeds the limit (opened-channels=1). Dropping the connect request from "
                             "127.0.0.1:"));
    EXPECT_EQ(log.count("Received command: get-info"), 1u) << "the refused one's message was not read";
    EXPECT_EQ(log.count("Accepted a new control connection from"), 1u);
    // Not a close before it was a broker's.
    EXPECT_EQ(closed_before_broker(), ClosedBeforeBroker());
    EXPECT_EQ(server->connection_count(), 1u);
    EXPECT_EQ(server->pending_count(), 0u);
}

// What a broker (over plain TCP anyone who sends a message) puts into header
// lines and documents reaches the log escaped and bounded: no record holds
// a line break or a byte outside printable ASCII but the cut's ellipsis.
TEST_F(ControlServerTest, PeerTextReachesTheLogEscapedAndBounded)
{
    start_server();
    auto b = connect();
    const std::string forged = "\n2026-01-01T00:00:00.000000Z 00000000-0000-0000-0000-000000000000> info    : forged";
    exchange(*b, "init", {}, "1");
    const std::string doc = "<kavri-sg><get-info><p" + std::string("\x01\xff", 2) + ">v&#10;x\r\x1b[2J" + forged +
                            "</p" + std::string("\x01\xff", 2) + "><p" + std::string("\x01\xff", 2) +
                            ">again</p" + std::string("\x01\xff", 2) + "><ctag>" + forged +
                            "</ctag></get-info></kavri-sg>";
    const std::string header = "KAVRI-SG/1.0 ID=2 \x1b[31m\tX" + std::string(300, 'y') + "\x7f\r";
    ASSERT_TRUE(b->send(header + "\n" + doc));
    EXPECT_TRUE(b->read_message());
    ASSERT_TRUE(b->send(ControlBroker::request("unknown\x1b" + forged.substr(1, 10), {}, "3")));
    ASSERT_TRUE(b->send(ControlBroker::request(
        "add-connection",
        {{"ip-address", "127.0.0.1"}, {"tcp-port", "1"}, {"ctag", "x"}, {"connection-id", "id\x01&#10;" + forged}},
        "4")));
    EXPECT_TRUE(b->read_message());
    ASSERT_TRUE(log.wait_for("Received Session Log ID ("));
    ASSERT_TRUE(log.wait_for("Received unknown XML command <"));

    for (const auto& r : log.records()) {
        std::string rest = r.message;
        // The cut's ellipsis is the only byte outside printable ASCII.
        for (std::size_t at; (at = rest.find("\xe2\x80\xa6(cut, ")) != std::string::npos;)
            rest.erase(at, 3);
        for (const char c : rest)
            ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << int(static_cast<unsigned char>(c)) << " in: " << r.message;
    }
    EXPECT_TRUE(log.contains("Parameter: p\\x01\\xff Value: v\\nx\\r\\x1b[2J\\n2026-01-01T00:00:00.000000Z"));
    EXPECT_TRUE(log.contains("Parameter: p\\x01\\xff appeared twice. Second occurrence ignored."));
    EXPECT_TRUE(log.contains("Header received by the XMLTCP: KAVRI-SG/1.0 ID=2 \\x1b[31m\\tXyyy"));
    EXPECT_TRUE(log.contains("y\xe2\x80\xa6(cut, " + std::to_string(header.size()) + " bytes)"));
    EXPECT_TRUE(log.contains("Received unknown XML command <unknown\\x1b2026-01-01> - ignoring"));
    EXPECT_TRUE(log.contains("Received Session Log ID (id\\x01\\n\\n2026-01-01T00:00:00.000000Z 000...) was too long"));
    // The forged record shows only inside the gateway's own.
    for (const auto& line : log.lines())
        EXPECT_NE(line.rfind("2026-01-01T00:00:00.000000Z", 0), 0u) << line;
    EXPECT_EQ(log.count("0000000000> info    : forged"), 3u);  // p, ctag, connection-id
}

}  // namespace
