// Floods at the client-facing port, through the real binary, as anyone who
// can reach it can make them: connections that send nothing, handshakes
// that complete and stop there, from one address or many, with no maximum
// and few descriptors, resets by the thousand, and text made to look like
// records. A client that progresses keeps its place whatever the flood, a
// newcomer always finds the place of a silent connection, and no stranger
// writes a line of its own into the log. Everything is asserted by counts.
#include "AdmissionSummary.h"
#include "SessionProcessTest.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace session_test;

// Polls pred until it holds or timeout passes.
bool eventually(const std::function<bool()>& pred, ms timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

using Clients = std::vector<std::unique_ptr<TlsTestClient>>;

// count plain TCP connections that send nothing, from `sources` loopback
// addresses in turn (from the first'th on); the gateway may close any of
// them at once.
Clients silent_connects(unsigned short port, std::size_t count, std::size_t sources, std::size_t first = 1000)
{
    Clients out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(std::make_unique<TlsTestClient>());
        out.back()->set_source(loopback_source(first + i % sources));
        (void)out.back()->connect_tcp(port, 2s);
    }
    return out;
}

// count TLS handshakes that complete and stop there, `parallel` at a time,
// from `sources` loopback addresses in turn; those that completed stay open.
struct TlsCrowd {
    Clients held;
    std::size_t attempted = 0;
};
TlsCrowd tls_strangers(unsigned short port, std::size_t count, std::size_t sources, int parallel,
                       std::size_t first = 2000)
{
    TlsCrowd crowd;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) {
                auto c = std::make_unique<TlsTestClient>();
                c->set_source(loopback_source(first + i % sources));
                if (!c->connect(port, std::string(GATEWAY_NAME), 5s))
                    continue;
                std::lock_guard<std::mutex> lock(mutex);
                crowd.held.push_back(std::move(c));
            }
        });
    for (auto& t : threads)
        t.join();
    crowd.attempted = count;
    return crowd;
}

// Keeps `count` silent connections open from `sources` addresses, opening
// a new one for each the gateway closes, until destroyed.
class SilentFlood {
public:
    SilentFlood(unsigned short port, std::size_t count, std::size_t sources)
        : thread([this, port, count, sources] { run(port, count, sources); })
    {
    }
    ~SilentFlood()
    {
        stopping = true;
        thread.join();
    }
    std::size_t connects() const { return made.load(); }

private:
    static bool closed(TlsTestClient& c)
    {
        if (!c.stream() || !c.stream()->is_open())
            return true;
        pollfd p{c.stream()->fd(), POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    void run(unsigned short port, std::size_t count, std::size_t sources)
    {
        // Bounded whatever the test does.
        const auto until = std::chrono::steady_clock::now() + 90s;
        Clients held(count);
        while (!stopping && std::chrono::steady_clock::now() < until) {
            for (std::size_t i = 0; i < count && !stopping; ++i) {
                if (held[i] && !closed(*held[i]))
                    continue;
                held[i] = std::make_unique<TlsTestClient>();
                held[i]->set_source(loopback_source(3000 + i % sources));
                (void)held[i]->connect_tcp(port, 1s);
                ++made;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> made{0};
    std::thread thread;
};

class FloodProcess : public SessionProcess {
protected:
    AdmissionSummary admissions() { return AdmissionSummary::of(gw->log()); }

    // The session's client (already through TLS) sends its HELLO; the server
    // gets it, and the client the VERSION.
    void hello_and_version(Session& s)
    {
        ASSERT_TRUE(s.client->send(HelloBuilder::for_tag(s.rtag, CLIENT_VIEW).hops({CLIENT_HOP}).frame(s.rtag)));
        const auto frame = s.server->read_frame(FRAME_WAIT);
        ASSERT_TRUE(frame) << "no HELLO reached the server";
        s.hello = ReceivedHello::parse(frame->bytes);
        ASSERT_TRUE(s.hello) << frame->bytes;
        ASSERT_NO_FATAL_FAILURE(version(s));
    }
};

constexpr int MAX_CONNECTIONS = 10;
// Twice the places: MaxConnections plus its tenth.
constexpr std::size_t FLOOD = 2 * (MAX_CONNECTIONS + MAX_CONNECTIONS / 10);

enum class Flood { SILENT, TLS };

struct FloodCase {
    const char* name;
    Flood kind;
    std::size_t sources;
    // Handshakes at a time: one after the other, each stranger's TLS is
    // complete at the gateway before the next arrives.
    int parallel = 1;
};

void PrintTo(const FloodCase& c, std::ostream* os)
{
    *os << c.name;
}

Clients flood(const FloodCase& c, unsigned short port)
{
    if (c.kind == Flood::SILENT)
        return silent_connects(port, FLOOD, c.sources);
    return tls_strangers(port, FLOOD, c.sources, c.parallel).held;
}

// A client far away: its second flight is held while a stranger floods,
// at least 1 s. It is in the middle of its handshake, and keeps its place.
class MidHandshake : public FloodProcess, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(MidHandshake, TheVictimCompletesItsHandshake)
{
    ASSERT_NO_FATAL_FAILURE(start({"MaxConnections=" + std::to_string(MAX_CONNECTIONS)}));
    Session s;
    ASSERT_NO_FATAL_FAILURE(add(s));
    const unsigned short port = gw->external_tcp_port();
    Clients strangers;
    bool flooded = false;
    s.client = std::make_unique<TlsTestClient>();
    const bool done = s.client->connect_paced(port, GATEWAY_NAME, 1000ms, [&] {
        strangers = flood(GetParam(), port);
        flooded = true;
    });
    ASSERT_TRUE(flooded);
    ASSERT_TRUE(done) << "the victim's handshake failed";
    // A client like any other.
    ASSERT_NO_FATAL_FAILURE(hello_and_version(s));
    // The flood went past the places: strangers were let go, not the victim.
    EXPECT_TRUE(eventually([&] { return admissions().pruned + admissions().refused() > 0; }, 10s));
    EXPECT_TRUE(admissions().consistent());
}

INSTANTIATE_TEST_SUITE_P(Floods, MidHandshake,
                         ::testing::Values(FloodCase{"silent_connects", Flood::SILENT, 1},
                                           FloodCase{"tls_from_one_address", Flood::TLS, 1, 8},
                                           FloodCase{"tls_from_16_addresses", Flood::TLS, 16, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client through TLS, before its HELLO: strangers that complete TLS
// themselves come after it, and it keeps its place.
class BeforeHello : public FloodProcess, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(BeforeHello, TheVictimsHelloGetsThrough)
{
    ASSERT_NO_FATAL_FAILURE(start({"MaxConnections=" + std::to_string(MAX_CONNECTIONS)}));
    Session s;
    ASSERT_NO_FATAL_FAILURE(add(s));
    ASSERT_NO_FATAL_FAILURE(connect_client(s));
    const Clients strangers = flood(GetParam(), gw->external_tcp_port());
    EXPECT_TRUE(s.client->open_and_silent(0ms)) << "the victim was closed";
    ASSERT_NO_FATAL_FAILURE(hello_and_version(s));
    EXPECT_TRUE(eventually([&] { return admissions().refused() > 0; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Floods, BeforeHello,
                         ::testing::Values(FloodCase{"tls_from_one_address", Flood::TLS, 1},
                                           FloodCase{"tls_from_16_addresses", Flood::TLS, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// No maximum and few descriptors: silent connections, reopened as they are
// closed, would hold every descriptor; a newcomer takes the place of the
// oldest instead, clients get TLS and their session, a new broker is
// served, and the reserve stays free.
TEST_F(FloodProcess, WithNoMaximumClientsGetTlsWhileSilentConnectsHoldTheRest)
{
    constexpr uint64_t LIMIT = 400;
    ASSERT_NO_FATAL_FAILURE(start({"MaxConnections=0"}, std::make_pair(LIMIT, LIMIT)));
    Session s;
    ASSERT_NO_FATAL_FAILURE(add(s));
    const unsigned short port = gw->external_tcp_port();
    SilentFlood crowd(port, 420, 64);
    // More than the descriptors hold.
    ASSERT_TRUE(eventually([&] { return crowd.connects() >= 420; }, 30s)) << crowd.connects() << " connects";

    for (int i = 0; i < 3; ++i) {
        TlsTestClient c;
        EXPECT_TRUE(c.connect(port, std::string(GATEWAY_NAME))) << "client " << i;
    }
    ASSERT_NO_FATAL_FAILURE(connect_client(s));
    ASSERT_NO_FATAL_FAILURE(hello_and_version(s));
    ControlBroker second;
    EXPECT_TRUE(second.connect(gw->control_port()) && second.init()) << "a new broker was not served";
    // Descriptors in use stay short of the limit by most of the reserve;
    // the strangers took each other's places.
    EXPECT_LE(gw->open_descriptors(), LIMIT - 32);
    EXPECT_TRUE(eventually([&] { return admissions().pruned > 0; }, 10s));
}

// Resets by the thousand, from a few addresses: one summary line for all of
// them, no record of error per connection and nothing on standard error.
TEST_F(FloodProcess, AResetStormIsCountedNotLogged)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string before = gw->log();
    const auto errors = [](const std::string& log) {
        std::size_t n = 0;
        for (std::size_t at = log.find("> error   :"); at != std::string::npos; at = log.find("> error   :", at + 1))
            ++n;
        return n;
    };
    const unsigned short port = gw->external_tcp_port();
    std::atomic<std::size_t> connected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                TlsTestClient c;
                c.set_source(loopback_source(4000 + static_cast<std::size_t>(t)));
                if (!c.connect_tcp(port, 2s))
                    continue;
                ++connected;
                const linger hard{1, 0};
                ::setsockopt(c.stream()->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
        });
    for (auto& t : threads)
        t.join();
    ASSERT_GT(connected.load(), 1000u);
    // Each connection the gateway saw is counted once: failed before TLS,
    // or let go for another (a connection lost in a full backlog is never
    // seen).
    EXPECT_TRUE(eventually([&] { return admissions().all > 0; }, 15s));
    std::this_thread::sleep_for(6s);
    const auto a = admissions();
    EXPECT_TRUE(a.consistent());
    EXPECT_LE(a.all, connected.load());
    EXPECT_EQ(0u, a.accept_errors);
    EXPECT_EQ(errors(before), errors(gw->log()));
    EXPECT_EQ(std::string::npos, gw->log().find("Failed to create a new SSIG connection"));
    EXPECT_EQ(std::string::npos, gw->stderr_text().find(":error:")) << gw->stderr_text().substr(0, 2000);
    // The gateway serves on.
    Session s;
    ASSERT_NO_FATAL_FAILURE(add(s));
    ASSERT_NO_FATAL_FAILURE(negotiate(s));
}

// Text a stranger controls, shaped as records of the log with a session's
// log id: its server name, a HELLO that does not parse, a stanza out of
// turn, a HELLO for the session signed with the wrong key. Every line of
// the log still starts with the gateway's own time stamp, and no record
// of the stranger's connections carries the session's log id.
TEST_F(FloodProcess, NoLogLineStartsWithAStrangersText)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string log_id = "5e55a0b1-1111-4222-8333-0123456789ab";
    Session s;
    s.connection_id = log_id;
    ASSERT_NO_FATAL_FAILURE(add(s));
    const std::string forged = "\r\n1999-01-01T00:00:00.000000Z " + log_id +
                               "> info    : [S: 127.0.0.1:4172] remove_connection: connection closed by the broker";
    const char* const source = "127.9.9.9";
    const unsigned short port = gw->external_tcp_port();

    TlsTestClient named;
    named.set_source(source);
    ASSERT_TRUE(named.connect(port, std::string(GATEWAY_NAME) + forged));
    const std::vector<std::string> frames = {
        SsigFrame::post("<KAVRI><HELLO>" + forged + "</HELLO></KAVRI>"),
        SsigFrame::post("<KAVRI><FAIL><CODE>1034" + forged + "</CODE></FAIL></KAVRI>"),
        HelloBuilder::for_tag(s.rtag, CLIENT_VIEW).hops({CLIENT_HOP}).frame(s.tag.text()),
    };
    std::vector<std::unique_ptr<TlsTestClient>> strangers;
    for (const auto& frame : frames) {
        strangers.push_back(std::make_unique<TlsTestClient>());
        strangers.back()->set_source(source);
        ASSERT_TRUE(strangers.back()->connect(port, std::string(GATEWAY_NAME)));
        ASSERT_TRUE(strangers.back()->send(frame));
    }
    // Each was read: the parse failure, the stanza out of turn, the HELLO refused.
    ASSERT_TRUE(logged("Failed to parse KAVRI_HELLO XML from Kavri client"));
    ASSERT_TRUE(logged("received from Kavri client. Last sent XML type: -99; Received XML: "));
    ASSERT_TRUE(logged("failed to validate KAVRI_HELLO XML"));
    // The session's own client still gets through.
    ASSERT_NO_FATAL_FAILURE(negotiate(s));

    const std::string log = gw->log();
    std::size_t lines = 0;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find_first_of("\r\n", at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty()) {
            ++lines;
            EXPECT_NE(0u, line.rfind("1999-", 0)) << line;
            // The record's own log id follows its time stamp.
            const std::size_t id_at = line.find(' ') + 1;
            if (line.find(std::string("[C: ") + source + ":") != std::string::npos) {
                EXPECT_NE(0, line.compare(id_at, log_id.size() + 1, log_id + ">")) << line;
            }
        }
        at = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_GT(lines, 20u);
}

}  // namespace
