// Admission of client legs over real loopback TLS: who gives way to a
// newcomer when places run out (silent legs, then legs past their grace,
// never one within it), the bound of one source address, pruning down to
// the maximum, failures before TLS as counts, and an accept that finds no
// descriptor.
#include "SignallingServerFixture.h"

namespace {

using namespace signalling_server_test;

// A sweep every 100 ms, for its admission summaries. The idle limit counts
// in its ticks: 1,200 of them (two minutes) leave every leg of these tests
// pending however long a loaded machine takes, and however many sweeps run
// back to back after a slow construction.
void sweep_often(SSIGServer::Timing& timing)
{
    timing.sweep_period = 100ms;
    set("SsigMaxNoActivitySeconds", "6000");
}

// ---- accepting and pruning client legs ----

TEST_F(SignallingServerTest, PruningBringsTheTotalDownToTheMaximum)
{
    set("MaxConnections", "10");  // slack 1
    sweep_often(timing);
    ASSERT_NO_FATAL_FAILURE(make_server_on_grid());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 1; i <= 12; ++i)
        clients.push_back(connect_pending(i));

    // 12 in all before the 13th: excess 2 > slack, the two oldest go.
    clients.push_back(connect_pending(11));
    EXPECT_TRUE(clients[0]->closed_within(5000));
    EXPECT_TRUE(clients[1]->closed_within(5000));
    for (size_t i = 2; i < clients.size(); ++i)
        EXPECT_FALSE(clients[i]->closed_within(i == 2 ? 300 : 0)) << i;
    // They never got as far as TLS: released at once, not held dormant.
    EXPECT_EQ(0u, counts().dormant_clients);
    EXPECT_TRUE(wait_until([&] { return log.count("Destroying SSIGClientConnection instance") == 2; }));
    // Counted in the sweep's summary, with no record per connection.
    EXPECT_TRUE(wait_until([&] { return admissions().pruned == 2; })) << admissions().pruned;
    EXPECT_EQ(2u, admissions().all);
    EXPECT_TRUE(admissions().consistent());
    EXPECT_FALSE(log.contains("terminate_excess_pending_connections"));
}

TEST_F(SignallingServerTest, MaximumZeroNeverPrunes)
{
    // 0 is "no limit" for adding connections, and for pruning too (while
    // descriptors last).
    set("MaxConnections", "0");
    sweep_often(timing);
    ASSERT_NO_FATAL_FAILURE(make_server_on_grid());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 1; i <= 4; ++i)
        clients.push_back(connect_pending(i));
    for (const auto& c : clients)
        EXPECT_FALSE(c->closed_within(100));
    // Some sweeps pass with nothing to summarise.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, admissions().records);
}

TEST_F(SignallingServerTest, PruningCountsEachLegAcceptedAtTheSameInstant)
{
    set("MaxConnections", "10");
    const boost::posix_time::ptime instant = boost::posix_time::microsec_clock::universal_time();
    leg_timings.clock = [instant] { return instant; };
    sweep_often(timing);
    ASSERT_NO_FATAL_FAILURE(make_server_on_grid());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 1; i <= 12; ++i)
        clients.push_back(connect_pending(i));
    clients.push_back(std::make_unique<RawClient>(server->local_port()));
    EXPECT_TRUE(wait_until([&] { return counts().pending == 11; })) << counts().pending;
    EXPECT_TRUE(wait_until([&] { return admissions().pruned == 2; })) << admissions().pruned;
    // The newest leg is never among them.
    EXPECT_FALSE(clients.back()->closed_within(200));
}

TEST_F(SignallingServerTest, NegativeMaximumNeitherLimitsNorPrunes)
{
    set("MaxConnections", "-1");
    sweep_often(timing);
    ASSERT_NO_FATAL_FAILURE(make_server_on_grid());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 1; i <= 3; ++i)
        clients.push_back(connect_pending(i));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(add("unlimited-" + std::to_string(i)).empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, admissions().records);
    EXPECT_FALSE(log.contains("too many connections"));
}

// Who gives way to a newcomer when places run out: legs that sent nothing
// first, then legs past their grace, each oldest first; a leg within its
// grace never, and when only such legs are left the newcomer is closed
// before any TLS byte. 'h' is a leg that sent the first byte of a
// handshake and no more, 's' one that sent nothing; the legs before the
// pause are past their grace when the newcomer comes, those after it
// within theirs. The grace is long enough for the legs after the pause and
// the newcomer to be made on a loaded machine, and the handshake deadline
// longer than the whole test, so that no leg goes on its own.
struct OrderCase {
    const char* name;
    std::string before_pause;
    std::string after_pause;
    std::vector<std::size_t> given_way;  // indices of the legs, in the order made
    bool newcomer_stays;
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

class AdmissionOrder : public SignallingServerTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(AdmissionOrder, ProgressKeepsAPlace)
{
    const OrderCase& c = GetParam();
    set("MaxConnections", "4");  // slack 0: a fifth leg leaves no room for a sixth
    leg_timings.tls_grace = 6000ms;
    leg_timings.handshake_deadline = boost::posix_time::seconds(120);
    sweep_often(timing);
    ASSERT_NO_FATAL_FAILURE(make_server_on_grid());
    std::vector<std::unique_ptr<RawClient>> legs;
    std::size_t silent = 0;
    const auto make = [&](char kind) {
        legs.push_back(std::make_unique<RawClient>(server->local_port()));
        ASSERT_TRUE(legs.back()->is_connected());
        if (kind == 'h')
            ASSERT_TRUE(legs.back()->send_a_byte());
        else
            ++silent;
        // The leg's own first read has seen what it was sent.
        ASSERT_TRUE(wait_until([&] { return counts().pending == legs.size() && counts().silent == silent; }))
            << counts().pending << " pending, " << counts().silent << " silent";
    };
    for (char k : c.before_pause)
        ASSERT_NO_FATAL_FAILURE(make(k));
    if (!c.before_pause.empty())
        std::this_thread::sleep_for(leg_timings.tls_grace + 300ms);
    const auto after_pause = std::chrono::steady_clock::now();
    for (char k : c.after_pause)
        ASSERT_NO_FATAL_FAILURE(make(k));

    RawClient newcomer(server->local_port());
    ASSERT_TRUE(newcomer.is_connected());
    // The premise: the legs made after the pause are still within their grace.
    ASSERT_LT(std::chrono::steady_clock::now() - after_pause, leg_timings.tls_grace)
        << "the legs after the pause took longer than their grace to make";
    for (std::size_t i : c.given_way)
        EXPECT_TRUE(legs[i]->closed_within(5000)) << i;
    for (std::size_t i = 0; i < legs.size(); ++i) {
        if (std::find(c.given_way.begin(), c.given_way.end(), i) == c.given_way.end()) {
            EXPECT_FALSE(legs[i]->closed_within(i == 0 ? 300 : 0)) << i;
        }
    }
    if (c.newcomer_stays) {
        EXPECT_FALSE(newcomer.closed_within(300));
        EXPECT_TRUE(wait_until([&] { return counts().pending == legs.size() - c.given_way.size() + 1; }));
    } else {
        EXPECT_TRUE(newcomer.closed_within(5000));
        EXPECT_EQ(legs.size(), counts().pending);
    }
    EXPECT_TRUE(wait_until([&] {
        const auto a = admissions();
        return a.pruned == c.given_way.size() && a.refused_at_limit == (c.newcomer_stays ? 0u : 1u);
    })) << admissions().pruned << " pruned, " << admissions().refused_at_limit << " refused";
    EXPECT_TRUE(admissions().consistent());
}

INSTANTIATE_TEST_SUITE_P(
    Pending, AdmissionOrder,
    ::testing::Values(OrderCase{"silent_before_stalled", "h", "hshs", {2}, true},
                      OrderCase{"oldest_silent_first", "", "shsss", {0}, true},
                      OrderCase{"stalled_oldest_first", "hh", "hhh", {0}, true},
                      OrderCase{"only_legs_within_their_grace", "", "hhhhh", {}, false},
                      OrderCase{"the_newest_silent_before_older_legs_in_grace", "", "hhhhs", {4}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The grace counts from the stage's start, not from the last byte: legs
// that keep trickling their ClientHello give way once it has passed.
TEST_F(SignallingServerTest, TrickledBytesBuyNoGrace)
{
    set("MaxConnections", "4");  // slack 0
    leg_timings.tls_grace = 1000ms;
    make_server();
    std::vector<std::unique_ptr<RawClient>> legs;
    for (std::size_t i = 1; i <= 5; ++i) {
        legs.push_back(std::make_unique<RawClient>(server->local_port()));
        // A record header that promises 512 bytes of ClientHello.
        ASSERT_TRUE(legs.back()->send(std::string("\x16\x03\x01\x02\x00", 5)));
    }
    ASSERT_TRUE(wait_until([&] { return counts().pending == 5 && counts().silent == 0; }));
    // A byte each, every 100 ms, past the grace.
    for (int round = 0; round < 13; ++round) {
        for (auto& l : legs)
            ASSERT_TRUE(l->send(std::string(1, '\x01')));
        std::this_thread::sleep_for(100ms);
    }
    RawClient newcomer(server->local_port());
    EXPECT_TRUE(legs[0]->closed_within(5000));
    for (std::size_t i = 1; i < legs.size(); ++i)
        EXPECT_FALSE(legs[i]->closed_within(i == 1 ? 300 : 0)) << i;
    EXPECT_FALSE(newcomer.closed_within(0));
    EXPECT_TRUE(wait_until([&] { return counts().pending == 5; }));
}

TEST(PendingSources, AnAddressOrItsSlash64IsOneSource)
{
    using vexa::SSIGPendingClients;
    const auto source = [](const char* address) {
        return SSIGPendingClients::source_of(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 4172));
    };
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    for (const Case& c : {Case{"127.3.0.1", "127.3.0.1", true}, Case{"127.3.0.1", "127.3.0.2", false},
                          Case{"::ffff:192.0.2.7", "192.0.2.7", true}, Case{"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
                          Case{"2001:db8:1:2::1", "2001:db8:1:3::1", false}, Case{"::1", "0.0.0.1", false}}) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(c.same, source(c.a) == source(c.b));
    }
}

TEST_F(SignallingServerTest, PerSourceBoundFollowsThePlaces)
{
    struct Case {
        uint64_t max_connections, soft;
        uint64_t bound;
    };
    const uint64_t wrapped = SSIGServer::parse_max_connections("-1");
    for (const Case& c : {Case{10, 1024, 16}, Case{200, 1024, 16}, Case{1000, 1024, 68}, Case{5000, 1024, 343},
                          Case{100000, 1024, 1024}, Case{wrapped, 1024, 1024}, Case{0, 1024, 60},
                          Case{0, 400, 21}, Case{0, 100, 16}, Case{0, 10, 16}, Case{0, uint64_t(1) << 20, 1024}}) {
        SCOPED_TRACE(std::to_string(c.max_connections) + " / " + std::to_string(c.soft));
        EXPECT_EQ(c.bound, SSIGServer::per_source_bound(c.max_connections, c.soft));
    }
}

// One source address crowds out only itself: at its bound its newcomer
// takes the place of its own oldest silent leg, and is refused when all its
// legs progress; another source still finds room.
TEST_F(SignallingServerTest, OneSourceMakesRoomAmongItsOwnLegsThenIsRefused)
{
    set("MaxConnections", "200");  // places 221: the bound is the floor, 16
    sweep_often(timing);
    ASSERT_NO_FATAL_FAILURE(make_server_on_grid());
    ASSERT_EQ(16u, server->get_per_source_bound());
    const char* const source = "127.3.0.1";
    std::vector<std::unique_ptr<RawClient>> own;
    for (std::size_t i = 1; i <= 16; ++i) {
        own.push_back(std::make_unique<RawClient>(server->local_port(), source));
        ASSERT_TRUE(wait_until([&] { return counts().pending == i; })) << i;
    }
    // The 17th silent connect of the source: its own oldest goes.
    own.push_back(std::make_unique<RawClient>(server->local_port(), source));
    EXPECT_TRUE(own[0]->closed_within(5000));
    EXPECT_TRUE(wait_until([&] { return counts().pending == 16; }));
    EXPECT_FALSE(own[1]->closed_within(100));
    // Every leg of the source progresses: the next is refused.
    for (std::size_t i = 1; i < own.size(); ++i)
        ASSERT_TRUE(own[i]->send_a_byte());
    ASSERT_TRUE(wait_until([&] { return counts().silent == 0; }));
    RawClient refused(server->local_port(), source);
    ASSERT_TRUE(refused.is_connected());
    EXPECT_TRUE(refused.closed_within(5000));
    // Another address is not bound by it.
    RawClient other(server->local_port(), "127.3.0.2");
    EXPECT_TRUE(wait_until([&] { return counts().pending == 17; }));
    EXPECT_FALSE(other.closed_within(100));
    for (std::size_t i = 1; i < own.size(); ++i)
        EXPECT_FALSE(own[i]->closed_within(0)) << i;
    EXPECT_TRUE(wait_until([&] {
        const auto a = admissions();
        return a.pruned == 1 && a.refused_per_address == 1;
    })) << admissions().pruned << " pruned, " << admissions().refused_per_address << " refused per address";
    EXPECT_EQ(2u, admissions().all);
}

// Connections that fail before TLS are counts in the summary, however many
// and however they fail: a reset at once, garbage instead of a ClientHello.
TEST_F(SignallingServerTest, FailuresBeforeTlsAreCountedNotLogged)
{
    sweep_often(timing);
    ASSERT_NO_FATAL_FAILURE(make_server_on_grid());
    constexpr int kResets = 100, kGarbage = 20;
    for (int i = 0; i < kResets; ++i) {
        const std::string source = "127.4." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
        RawClient c(server->local_port(), source.c_str());
        ASSERT_TRUE(c.is_connected());
        c.reset();
    }
    std::vector<std::unique_ptr<RawClient>> garbage;
    for (int i = 0; i < kGarbage; ++i) {
        garbage.push_back(std::make_unique<RawClient>(server->local_port()));
        ASSERT_TRUE(garbage.back()->send("GET / HTTP/1.0\r\n\r\n"));
    }
    for (auto& g : garbage)
        EXPECT_TRUE(g->closed_within(5000));
    EXPECT_TRUE(wait_until([&] { return admissions().failed_before_tls == kResets + kGarbage; }))
        << admissions().failed_before_tls;
    EXPECT_EQ(unsigned(kResets + kGarbage), admissions().all);
    EXPECT_TRUE(admissions().consistent());
    EXPECT_FALSE(log.contains("handshake failure"));
    EXPECT_FALSE(log.contains("Failed to create a new SSIG connection"));
    EXPECT_TRUE(wait_until([&] { return counts().pending == 0; }));
}

// Out of descriptors at accept: a leg that gives way is closed and the
// waiting connection is accepted as soon as its descriptor is free, not
// after the retry pause (here an hour); when every leg is within its
// grace, nothing is closed and the accept waits. An accept that fails with
// no connection waiting (the kernel takes the descriptor first) closes
// nobody.
class FailedAccept : public SignallingServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedAccept, FreesADescriptorByTheAdmissionOrder)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "descriptor exhaustion confuses the sanitizer runtime";
#endif
    const bool silent = GetParam();
    timing.accept_retry = std::chrono::hours(1);
    // The leg that sent a byte stays within its grace however slowly the
    // descriptors fill on a loaded machine.
    leg_timings.tls_grace = 8000ms;
    make_server();
    RawClient held(server->local_port());
    ASSERT_TRUE(wait_until([&] { return counts().pending == 1; }));
    if (!silent) {
        ASSERT_TRUE(held.send_a_byte());
        ASSERT_TRUE(wait_until([&] { return counts().silent == 0; }));
    }
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int highest = fd;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    // Room for the reserve above what the process holds, all of it filled
    // below: the newcomer's number is then the one a leg gives up, whatever
    // descriptors the test inherited.
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + SSIGServer::DESCRIPTOR_RESERVE);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    std::vector<int> fillers;
    for (int d; (d = ::dup(fd)) >= 0;)
        fillers.push_back(d);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server->local_port());
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const auto accepted = [&] { return log.count("Constructing SSIGClientConnection instance") == 2; };
    const bool accepted_while_limited = wait_until(accepted, silent ? 5s : 1s);
    const bool held_closed = held.closed_within(0);
    const size_t pending_while_limited = counts().pending;
    for (int d : fillers)
        ::close(d);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_TRUE(connected);
    EXPECT_EQ(silent, accepted_while_limited);
    EXPECT_EQ(silent, held_closed);
    EXPECT_EQ(1u, pending_while_limited);
    // The next accept met no descriptor and no connection: nobody else went.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(1u, counts().pending);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Pending, FailedAccept, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "silent_leg" : "leg_in_grace"); });

}  // namespace
