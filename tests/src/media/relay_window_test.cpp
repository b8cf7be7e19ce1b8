// The sequence window that drops replayed and too old datagrams: tables of
// sequences and random walks against a model kept as a plain set, the
// tunnel's check with rekeys, and what forwarding, parking, resumption and
// the 5-second check make of what it drops.
#include "PoolSide.h"
#include "ReplayModel.h"
#include "SequenceWindow.h"
#include "UdpPeer.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

using namespace relay_test;

namespace {

using endpoint = boost::asio::ip::udp::endpoint;

using Model = kavri_test::ReplayModel;

// A step of a case: a sequence number, or a rekey.
constexpr int64_t REKEY = -1;

struct Case {
    const char* what;
    std::vector<int64_t> steps;
};

const std::vector<Case>& cases()
{
    static const std::vector<Case> table = {
        {"in order", {1, 2, 3, 4, 5}},
        {"reordered within 128", {10, 5, 7, 6, 9, 8, 11, 3}},
        {"duplicates", {1, 2, 2, 1, 3, 3, 2}},
        {"127 behind passes, 128 and more do not", {200, 73, 72, 71, 0, 199, 73}},
        {"a jump ahead by more than 128 clears the map", {5, 6, 300, 6, 7, 299, 300, 173, 172, 5}},
        {"jumps of 64 and 127 keep the marks", {1000, 1064, 1000, 1001, 1191, 1064, 1065, 1000}},
        {"a jump of 2^31 or more counts as behind", {10, 0x8000000aLL, 0x80000009LL, 10, 0x8000000aLL, 11}},
        {"across the 32-bit wrap",
         {0xfffffffeLL, 0xffffffffLL, 0, 1, 0xffffffffLL, 0xfffffffdLL, 2, 0xffffff83LL, 0xffffff82LL}},
        {"first under a key: 0", {0, 0, 1}},
        {"first under a key: 0xffffffff", {0xffffffffLL, 0, 0xfffffffeLL, 0xffffffffLL}},
        {"first under a key: 0x80000000", {0x80000000LL, 0, 0x7fffffffLL, 0x80000001LL}},
        {"a rekey starts a new window", {5, 6, 7, REKEY, 5, 6, 5, 100, REKEY, 100, 7, 7}},
    };
    return table;
}

const char* name(Model::Outcome o)
{
    return o == Model::dropped ? "dropped" : o == Model::accepted ? "accepted" : "newest";
}

}  // namespace

// The window alone, case by case.
TEST(ReplayWindow, TableOfSequencesAgainstTheModel)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        Model model;
        vexa::SequenceWindow window;
        uint32_t generation = 1;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i] == REKEY) {
                model.rekey();
                ++generation;
                continue;
            }
            const uint32_t s = static_cast<uint32_t>(c.steps[i]);
            const Model::Outcome expected = model.offer(s);
            const bool admitted = window.admits(s, generation);
            ASSERT_EQ(expected != Model::dropped, admitted) << "step " << i << " (" << s << ")";
            if (admitted) {
                EXPECT_EQ(expected == Model::newest, window.accept(s, generation)) << "step " << i;
            }
        }
    }
}

// Long random walks: mostly forward by one, often back a little, now and
// then a repeat, a big jump either way or a rekey, from starts near 0, near
// 2^31 and near the wrap. Under one key the highest never travels the whole
// number space (2^32 datagrams): a window that small cannot tell a number
// from the one a lap before, and the model remembers every lap.
TEST(ReplayWindow, RandomWalksAgainstTheModel)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Model model;
        vexa::SequenceWindow window;
        uint32_t generation = 1;
        const uint32_t starts[] = {0, 0x7fffff00u, 0xffffff00u, static_cast<uint32_t>(rng())};
        uint32_t at = starts[seed % 4], highest = at;
        uint64_t travel = 0;  // of the highest under this key
        std::vector<uint32_t> recent;
        auto rekey = [&] {
            model.rekey();
            ++generation;
            travel = 0;
            recent.clear();
        };
        for (int step = 0; step < 4000; ++step) {
            const uint32_t r = rng() % 100;
            if (r < 55) {
                at = highest + 1 + rng() % 3;
            } else if (r < 80) {
                at = highest - rng() % 140;
            } else if (r < 90 && !recent.empty()) {
                at = recent[rng() % recent.size()];
            } else if (r < 95) {
                at = highest + rng() % 400;
            } else if (r < 98 && travel < 0x70000000u) {
                at = highest + 0x7fffff00u + rng() % 0x200;  // either side of half the space
            } else {
                rekey();
                continue;
            }
            const Model::Outcome expected = model.offer(at);
            ASSERT_EQ(expected != Model::dropped, window.admits(at, generation)) << "step " << step << ": " << at;
            if (expected != Model::dropped) {
                ASSERT_EQ(expected == Model::newest, window.accept(at, generation)) << "step " << step;
                if (expected == Model::newest) {
                    // Numbers from before a big jump would soon look ahead
                    // again: offered, they would take the highest round the
                    // whole space.
                    if (static_cast<uint32_t>(at - highest) >= 0x10000u)
                        recent.clear();
                    travel += static_cast<uint32_t>(at - highest);
                    highest = at;
                }
                recent.push_back(at);
                if (recent.size() > 200)
                    recent.erase(recent.begin());
            }
        }
    }
}

// The tunnel's check on the same cases, with datagrams sealed by EVP and
// rekeys to the same key (a new window whatever the key): a dropped
// datagram is counted as such and marks no activity; the others mark it.
TEST(ReplayWindow, TheTunnelsCheckOnTheSameCases)
{
    LogCapture log;
    vexa::Config::get_instance()->set("UdpMaxNoActivitySeconds", "180");
    uint32_t spi = 0xe1000000;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Keys k = keys_for(spi++);
        vexa::UDPConnection t(endpoint(boost::asio::ip::make_address("127.0.0.9"), 50000), k.salt, k.key_chars(), 0,
                              "rtag", "conn", "sid", "log", k.wire_spi(), true, 0, {}, {});
        Model model;
        uint64_t drops = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i] == REKEY) {
                model.rekey();
                t.reset_encryption(k.salt, k.key_chars());
                continue;
            }
            bytes d = datagram(k, static_cast<uint32_t>(c.steps[i]));
            t.take_activity();
            const Model::Outcome expected = model.offer(static_cast<uint32_t>(c.steps[i]));
            const auto verdict = t.check(reinterpret_cast<char*>(d.data()), d.size());
            const auto want = expected == Model::dropped    ? vexa::UDPConnection::Verdict::replayed
                              : expected == Model::accepted ? vexa::UDPConnection::Verdict::accepted
                                                            : vexa::UDPConnection::Verdict::newest;
            EXPECT_EQ(static_cast<int>(want), static_cast<int>(verdict)) << "step " << i << " " << name(expected);
            EXPECT_EQ(expected != Model::dropped, t.take_activity()) << "step " << i;
            drops += expected == Model::dropped;
        }
        EXPECT_EQ(drops, t.get_window_drops());
    }
}

// A forged datagram never advances the window: the genuine one with its
// number still passes afterwards, once.
TEST(ReplayWindow, OnlyAnAuthenticDatagramAdvancesTheWindow)
{
    LogCapture log;
    vexa::Config::get_instance()->set("UdpMaxNoActivitySeconds", "180");
    const Keys k = keys_for(0xe2000001);
    vexa::UDPConnection t(endpoint(boost::asio::ip::make_address("127.0.0.9"), 50000), k.salt, k.key_chars(), 0,
                          "rtag", "conn", "sid", "log", k.wire_spi(), true, 0, {}, {});
    using V = vexa::UDPConnection::Verdict;
    auto check = [&t](bytes d) { return t.check(reinterpret_cast<char*>(d.data()), d.size()); };
    bytes forged_first = datagram(k, 40);
    forged_first[20] ^= 1;
    EXPECT_EQ(V::forged, check(forged_first));  // not even the first one starts the window
    EXPECT_EQ(V::newest, check(datagram(k, 10)));
    bytes forged = datagram(k, 11);
    forged.back() ^= 1;
    EXPECT_EQ(V::forged, check(forged));
    EXPECT_EQ(V::newest, check(datagram(k, 11)));
    EXPECT_EQ(V::replayed, check(datagram(k, 11)));
    EXPECT_EQ(V::accepted, check(datagram(k, 5)));
    EXPECT_EQ(1u, t.get_window_drops());
}

namespace {

const bytes AUDIO_HEADER = {0x81, 0x44, 0x00, 0x00};

uint64_t count(const vexa::UDPServer::tunnel_ptr& t)
{
    return vexa::SessionStatistics::get(t->stats.packet_count);
}

}  // namespace

class ReplayForwarding : public RelayFixture {
protected:
    ReplayForwarding() { idle_seconds = "10"; }  // 2 ticks
};

// The clear header is not authenticated: a replay with another one is the
// same datagram, dropped, and counted neither as audio nor as imaging.
TEST_F(ReplayForwarding, AReplayWithItsClearHeaderChangedIsDropped)
{
    auto ev = make_events();
    const Keys k = keys_for(0xe3000001);
    auto t = c2s(k, "s", nowhere(), ev, 1);
    const bytes d = datagram(k, 7, 24, AUDIO_HEADER);
    from_client(d);
    for (const bytes& header : {bytes{0x81, 0x00, 0, 0}, bytes{0x81, 0x45, 1, 2}, bytes{0xff, 0xff, 0xff, 0xff}, AUDIO_HEADER}) {
        bytes changed = d;
        std::copy(header.begin(), header.end(), changed.begin());
        from_client(changed);
    }
    EXPECT_EQ(1u, count(t));
    EXPECT_EQ(1u, vexa::SessionStatistics::get(t->stats.audio_count));
    EXPECT_EQ(0u, vexa::SessionStatistics::get(t->stats.imaging_count));
    EXPECT_EQ(4u, t->get_window_drops());
    EXPECT_EQ(0u, log.count_messages("Failed authentication"));
}

// A client that has gone, with one of its datagrams replayed at every check
// from its own address and from another: the replays keep nothing alive, so
// the tunnel is reported INTERRUPTED at the first check without genuine
// traffic and ended when a silent one would be; the other direction, whose
// peer replays too, the same.
TEST_F(ReplayForwarding, ADepartedClientIsInterruptedAndEndedOnTimeWhileReplaysArrive)
{
    auto ev = make_events();
    const Keys ck = keys_for(0xe4000001), sk = keys_for(0xe4000002);
    auto up = c2s(ck, "s", server_ep(), ev);
    auto down = s2c(sk, "s", client_ep(), ev);
    const endpoint stranger(boost::asio::ip::make_address("127.0.0.66"), 6666);
    const bytes captured_up = datagram(ck, 1), captured_down = datagram(sk, 1);
    from_client(captured_up);
    from_server(captured_down);
    tick();  // traffic since set-up: ACTIVE reported by the send path already
    ASSERT_EQ((std::vector<eSESSION_STATE>{ACTIVE, ACTIVE}), ev->states());
    for (int t = 2; t <= 4; ++t) {
        for (int i = 0; i < 3; ++i) {
            from_client(captured_up, i % 2 ? stranger : client_ep());
            from_server(captured_down, i % 2 ? stranger : server_ep());
        }
        tick();
        if (t == 2) {
            EXPECT_EQ((std::vector<eSESSION_STATE>{ACTIVE, ACTIVE, INTERRUPTED, INTERRUPTED}), ev->states());
        }
        if (t < 4) {
            EXPECT_TRUE(ev->reasons().empty()) << "tick " << t;
        }
    }
    // Idle limit 2 ticks: out at the third silent check, as without replays.
    EXPECT_EQ((std::vector<std::string>{"ConnectionTimeout", "ConnectionTimeout"}), ev->reasons());
    EXPECT_EQ(1u, count(up));
    EXPECT_EQ(1u, count(down));
    EXPECT_EQ(9u, up->get_window_drops());
    EXPECT_EQ(9u, down->get_window_drops());
}

// A replay that reaches a parked tunnel (looked up before it was parked)
// changes nothing: no activity, so the tunnel ends on time. A resumption
// under the same key and salt starts a new window, so a datagram captured
// before it passes once more, and only once.
TEST_F(ReplayForwarding, AReplayOnAParkedTunnelAndAfterAResumptionUnderTheSameKey)
{
    auto ev = make_events();
    const Keys k = keys_for(0xe5000001);
    auto t = c2s(k, "s", nowhere(), ev, 0, 600);
    const bytes captured = datagram(k, 2);
    from_client(datagram(k, 1));
    from_client(captured);
    for (int i = 0; i < 4; ++i)
        tick();
    ASSERT_FALSE(t->is_in_service());
    bytes replay = captured;
    EXPECT_FALSE(t->authenticate(reinterpret_cast<char*>(replay.data()), replay.size()));
    EXPECT_FALSE(t->take_activity());
    EXPECT_EQ(1u, t->get_window_drops());

    ASSERT_EQ(t, c2s(k, "s", nowhere(), ev, 0, 600));  // resumed: same SPI, key and salt
    from_client(captured);
    EXPECT_EQ(3u, count(t));
    from_client(captured);
    from_client(datagram(k, 1));
    EXPECT_EQ(4u, count(t));
    EXPECT_EQ(2u, t->get_window_drops());
}

// The 5-second check sums what each side's windows dropped since it last
// looked, over both SPI maps, into one debug record per side, and writes
// none for a side that dropped nothing.
TEST_F(ReplayForwarding, TheCheckReportsWhatEachSideDroppedOncePerSide)
{
    auto ev = make_events();
    const Keys plain = keys_for(0xe6000001), clear = keys_for(0xe6000002), back = keys_for(0xe6000003);
    auto a = c2s(plain, "a", nowhere(), ev);
    auto b = c2s(clear, "b", nowhere(), ev, 1);
    auto c = s2c(back, "c", nowhere(), ev);
    auto replay = [&](int times, auto send, const bytes& d) {
        send(d);
        for (int i = 0; i < times; ++i)
            send(d);
    };
    auto up = [this](const bytes& d) { from_client(d); };
    auto down = [this](const bytes& d) { from_server(d); };
    replay(3, up, datagram(plain, 1));
    replay(2, up, datagram(clear, 1, 24, AUDIO_HEADER));
    replay(4, down, datagram(back, 1));
    tick();
    const char* client_text = "5 UDP datagrams dropped as replayed or too old on the Client side";
    const char* server_text = "4 UDP datagrams dropped as replayed or too old on the Server side";
    EXPECT_TRUE(log.has(boost::log::trivial::debug, client_text));
    EXPECT_TRUE(log.has(boost::log::trivial::debug, server_text));
    EXPECT_EQ(2u, log.count_messages("UDP datagrams dropped as replayed or too old"));
    // The server side is reported first, as it is walked first.
    const auto records = log.find("UDP datagrams dropped as replayed or too old");
    EXPECT_EQ(server_text, records[0].message);
    tick();
    EXPECT_EQ(2u, log.count_messages("UDP datagrams dropped as replayed or too old"));
    from_client(datagram(plain, 1));
    tick();
    EXPECT_TRUE(log.has(boost::log::trivial::debug, "1 UDP datagrams dropped as replayed or too old on the Client side"));
    EXPECT_EQ(3u, log.count_messages("UDP datagrams dropped as replayed or too old"));
}

namespace {

// The count of one side's records so far: the numbers they start with.
uint64_t reported(const LogCapture& log, const std::string& side)
{
    uint64_t sum = 0;
    for (const auto& r : log.find("UDP datagrams dropped as replayed or too old on the " + side + " side"))
        sum += std::strtoull(r.message.c_str(), nullptr, 10);
    return sum;
}

}  // namespace

// The relay's threads drop replays in both directions while the check runs
// again and again on another thread (for the race detector): every drop is
// reported once, whichever check it falls to.
TEST_F(ReplayForwarding, DropCountsReadByTheCheckWhileReplaysArrive)
{
    // Checks every half millisecond: an idle limit that takes them longer
    // than the test to reach, however slow the build.
    vexa::Config::get_instance()->set("UdpMaxNoActivitySeconds", "1000000");
    relay->start();
    const uint16_t ext = relay->get_external_port(), internal = relay->get_internal_port();
    kavri_test::UdpPeer client, server, stranger;
    auto ev = make_events();
    const Keys ck = keys_for(0xe7000001), sk = keys_for(0xe7000002);
    auto up = c2s(ck, "s", endpoint(boost::asio::ip::address_v4::loopback(), server.port()), ev);
    auto down = s2c(sk, "s", endpoint(boost::asio::ip::address_v4::loopback(), client.port()), ev);
    std::atomic<bool> done{false};
    std::thread checker([&] {
        while (!done.load()) {
            tick();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& t;
        ~Join()
        {
            done = true;
            if (t.joinable())
                t.join();
        }
    } join_checker{done, checker};
    const uint32_t ROUNDS = 200;
    for (uint32_t i = 1; i <= ROUNDS; ++i) {
        const bytes u = datagram(ck, i), d = datagram(sk, i);
        client.send_to(ext, u);
        server.send_to(internal, d);
        stranger.send_to(ext, u);
        stranger.send_to(internal, d);
        client.send_to(ext, u);
        ASSERT_EQ(u, server.receive(std::chrono::milliseconds(3000))) << i;
        ASSERT_EQ(d, client.receive(std::chrono::milliseconds(3000))) << i;
    }
    // Behind every replay: once these are in, all have been dealt with.
    client.send_to(ext, datagram(ck, ROUNDS + 1));
    server.send_to(internal, datagram(sk, ROUNDS + 1));
    EXPECT_FALSE(server.receive(std::chrono::milliseconds(3000)).empty());
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(3000)).empty());
    done = true;
    checker.join();
    tick();
    EXPECT_EQ(2 * ROUNDS, up->get_window_drops());
    EXPECT_EQ(ROUNDS, down->get_window_drops());
    EXPECT_EQ(2 * ROUNDS, reported(log, "Client"));
    EXPECT_EQ(ROUNDS, reported(log, "Server"));
    EXPECT_EQ(ROUNDS + 1, count(up));
    EXPECT_EQ(ROUNDS + 1, count(down));
    EXPECT_TRUE(server.receive(std::chrono::milliseconds(50)).empty());
    EXPECT_TRUE(client.receive(std::chrono::milliseconds(50)).empty());
    up->clear_callbacks();
    down->clear_callbacks();
}

// Datagrams checked by the receive thread itself until a send finds the
// buffer full (a datagram socket pair that keeps messages until the far end
// reads); the send thread then waits for room, and all that follows goes to
// it: a replay of every datagram so far, those checked on the receive thread
// among them, woven between fresh ones. The send thread drops every replay;
// once the far end reads, each genuine datagram has gone once, in order.
TEST(ReplayHandOver, AReplayOfADatagramCheckedInlineIsDroppedByTheSendThread)
{
    vexa::Config* c = vexa::Config::get_instance();
    c->set("UdpMaxNoActivitySeconds", "180");
    c->set("EnableRoamingIP", "1");
    LogCapture log;
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair));
    const int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const Keys keys = keys_for(0xe8000001);
    PoolSide side(64, keys, endpoint(boost::asio::ip::address_v4::loopback(), 9), [](eSESSION_STATE) {}, true,
                  pair[0]);
    kavri_test::UdpPeer sender;
    std::vector<bytes> sent;
    const uint32_t first = 40;
    bool backed_up = false;
    for (uint32_t k = 1; k <= first; ++k) {
        sent.push_back(datagram(keys, k, 200));
        sender.send_to(side.rx_port, sent.back());
        // Dealt with: forwarded (counted) or waiting in the ring.
        ASSERT_TRUE(within(std::chrono::milliseconds(2000), [&] {
            return vexa::SessionStatistics::get(side.tunnel->stats.packet_count) +
                       static_cast<uint64_t>(side.pool.filled_buffers()) + (backed_up ? 1 : 0) >= k;
        })) << k;
        if (side.pool.filled_buffers() > 0)
            backed_up = true;
    }
    ASSERT_TRUE(backed_up) << "the send buffer never filled";
    uint32_t replays = 0;
    for (uint32_t r = 1; r <= first; ++r) {
        sender.send_to(side.rx_port, datagram(keys, r, 200));
        ++replays;
        sent.push_back(datagram(keys, first + r, 200));
        sender.send_to(side.rx_port, sent.back());
    }
    uint32_t received = 0;
    for (;;) {
        pollfd p{pair[1], POLLIN, 0};
        if (poll(&p, 1, 300) != 1)
            break;
        unsigned char buf[2048];
        const ssize_t n = recv(pair[1], buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        ASSERT_LT(received, sent.size());
        EXPECT_EQ(sent[received], bytes(buf, buf + n)) << received;
        ++received;
    }
    EXPECT_EQ(sent.size(), received);
    EXPECT_EQ(sent.size(), vexa::SessionStatistics::get(side.tunnel->stats.packet_count));
    EXPECT_EQ(replays, side.tunnel->get_window_drops());
    side.stop();
    EXPECT_TRUE(side.every_buffer_back());
    close(pair[1]);
}

// Bursts queued before the receive thread (driven here) receives them, so
// each is one batch: fresh datagrams with replays woven in, of earlier
// bursts and of the same one. The send socket (a datagram socket pair that
// keeps messages until the far end reads) has room for a few only, and the
// far end reads now and then: batches checked on the receive thread are cut
// by the full buffer and their rest goes to the send thread marked as
// checked; later ones go to the busy send thread whole. Each genuine
// datagram arrives once, in order; every replay is dropped, once counted.
TEST(ReplayHandOver, BatchesCutByAFullSendBufferKeepOrderAndDropReplaysWithinThem)
{
    vexa::Config* c = vexa::Config::get_instance();
    c->set("UdpMaxNoActivitySeconds", "180");
    c->set("EnableRoamingIP", "1");
    LogCapture log;
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair));
    const int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const Keys keys = keys_for(0xe9000001);
    PoolSide side(64, keys, endpoint(boost::asio::ip::address_v4::loopback(), 9), [](eSESSION_STATE) {}, false,
                  pair[0]);
    std::thread send_thread([&side] {
        while (side.pool.process_and_forward_packet()) {
        }
    });
    // Ends the send thread however the test ends: this thread receives, so
    // it tells it to (the null buffer).
    struct Finish {
        PoolSide& side;
        std::thread& t;
        ~Finish()
        {
            side.pool.stop();
            shutdown(side.rx, SHUT_RD);
            side.pool.read_packet_from(side.rx);
            t.join();
        }
    } finish{side, send_thread};
    kavri_test::UdpPeer sender;
    std::vector<bytes> expected, received;
    auto read_some = [&](int most, int wait_ms) {
        unsigned char buf[2048];
        for (int i = 0; i < most; ++i) {
            pollfd p{pair[1], POLLIN, 0};
            if (poll(&p, 1, wait_ms) != 1)
                return;
            const ssize_t n = recv(pair[1], buf, sizeof buf, 0);
            if (n <= 0)
                return;
            received.emplace_back(buf, buf + n);
        }
    };
    std::mt19937 rng(9);
    uint32_t next = 0, replays = 0;
    bool handed_over = false;
    for (int round = 0; round < 60; ++round) {
        // Few enough in flight that the pool never runs out of buffers (this
        // thread, which would wait for one, is also the far end).
        while (expected.size() - received.size() > 16)
            read_some(1, 2000);
        const uint32_t fresh = 2 + rng() % 6;
        std::vector<bytes> burst;
        for (uint32_t i = 0; i < fresh; ++i) {
            burst.push_back(datagram(keys, ++next, 150));
            expected.push_back(burst.back());
            if (rng() % 3 == 0) {  // the one just before it, in the same batch
                burst.push_back(datagram(keys, next, 150));
                ++replays;
            }
        }
        if (next > 10) {  // one of an earlier burst, first or last
            const bytes old = datagram(keys, next - fresh - 1 - rng() % 5, 150);
            burst.insert(rng() % 2 ? burst.begin() : burst.end(), old);
            ++replays;
        }
        for (const bytes& d : burst)
            sender.send_to(side.rx_port, d);
        // All queued before one receive takes them (up to a batch).
        ASSERT_TRUE(within(std::chrono::milliseconds(2000), [&] {
            int queued = 0;
            return ioctl(side.rx, FIONREAD, &queued) == 0 && queued > 0;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (true) {
            int queued = 0;
            if (ioctl(side.rx, FIONREAD, &queued) != 0 || queued == 0)
                break;
            ASSERT_TRUE(side.pool.read_packet_from(side.rx));
            handed_over = handed_over || side.pool.filled_buffers() > 0;
        }
        if (round % 4 == 3)
            read_some(static_cast<int>(2 + rng() % 12), 0);
    }
    read_some(100000, 300);
    EXPECT_TRUE(handed_over);
    ASSERT_EQ(expected.size(), received.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(sequence_of(expected[i]), sequence_of(received[i])) << i;
    EXPECT_EQ(expected.size(), vexa::SessionStatistics::get(side.tunnel->stats.packet_count));
    EXPECT_EQ(replays, side.tunnel->get_window_drops());
    close(pair[1]);
}
