// The SPI tables the forwarding threads read without a lock, and the
// reclaimer that keeps what a writer takes out of them until no look-up
// can hold it: against a plain map through rebuilds and tombstones, step by
// step around a section, under a writer racing a reader, and a tunnel
// removed from inside its own datagram's check.
#include "Reclaimer.h"
#include "SpiTable.h"
#include "relay_fixture.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace relay_test;

namespace {

using endpoint = boost::asio::ip::udp::endpoint;

boost::shared_ptr<vexa::UDPConnection> tunnel_for(uint32_t spi)
{
    const Keys k = keys_for(spi);
    return boost::shared_ptr<vexa::UDPConnection>(new vexa::UDPConnection(
        endpoint(boost::asio::ip::make_address("127.0.0.9"), 50000), k.salt, k.key_chars(), 0, "rtag", "conn",
        "sid", "log", spi, true, 0, {}, {}));
}

class Table : public ::testing::Test {
protected:
    void SetUp() override { vexa::Config::get_instance()->set("UdpMaxNoActivitySeconds", "180"); }
    LogCapture log;  // quiet
};

}  // namespace

// Random set-ups and removals (SPIs counted up, random, and re-filed after
// removal, so tombstones are reused and the index is rebuilt many times):
// after each step the look-up agrees with a plain map for every SPI ever
// used and some never used, and everything taken out is released once
// reclaimed.
TEST_F(Table, LookUpsAgreeWithAPlainMapThroughRebuildsAndTombstones)
{
    vexa::Reclaimer reclaimer;
    vexa::SpiTable table(reclaimer);
    std::map<uint32_t, boost::shared_ptr<vexa::UDPConnection>> model;
    std::vector<uint32_t> used;
    std::vector<boost::weak_ptr<vexa::UDPConnection>> removed;
    std::mt19937 rng(5);
    std::vector<boost::shared_ptr<vexa::UDPConnection>> spare;
    for (uint32_t i = 0; i < 64; ++i)
        spare.push_back(tunnel_for(i));
    for (int step = 0; step < 3000; ++step) {
        const uint32_t r = rng() % 10;
        if (r < 6 || model.empty()) {
            const uint32_t spi = r < 2 && !used.empty() ? used[rng() % used.size()]
                                 : r < 4              ? static_cast<uint32_t>(used.size())
                                                      : static_cast<uint32_t>(rng());
            auto t = spare[rng() % spare.size()];
            const bool filed = model.count(spi) == 0;
            EXPECT_EQ(filed, table.emplace(spi, t)) << step;
            if (filed) {
                model[spi] = t;
                used.push_back(spi);
            }
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            auto found = table.find(it->first);
            ASSERT_TRUE(found != table.end());
            table.erase(found);
            model.erase(it);
        }
        if (step % 50 != 0)
            continue;
        vexa::Reclaimer::Section section(reclaimer);
        ASSERT_EQ(model.size(), table.size());
        for (uint32_t spi : used) {
            auto m = model.find(spi);
            EXPECT_EQ(m == model.end() ? nullptr : m->second.get(), table.look_up(spi)) << spi << " at " << step;
        }
        for (int k = 0; k < 20; ++k) {
            const uint32_t spi = static_cast<uint32_t>(rng());
            auto m = model.find(spi);
            EXPECT_EQ(m == model.end() ? nullptr : m->second.get(), table.look_up(spi));
        }
    }
    // A tunnel filed and then taken out is released by the table once
    // reclaimed (the spares hold their own references).
    auto only = tunnel_for(0xabcdef01);
    boost::weak_ptr<vexa::UDPConnection> weak = only;
    ASSERT_TRUE(table.emplace(0xabcdef01, only));
    only.reset();
    table.erase(table.find(0xabcdef01));
    EXPECT_FALSE(weak.expired());  // retired, not yet released
    reclaimer.reclaim();
    EXPECT_TRUE(weak.expired());
}

// What is retired inside a section stays until the forwarding thread has
// left it, and goes at the next reclaim after that, never in leave() (the
// forwarding thread releases nothing); what is retired between sections
// goes at the next reclaim.
TEST_F(Table, TheReclaimerKeepsWhatASectionMayHoldAndNoMore)
{
    vexa::Reclaimer reclaimer;
    auto retire = [&reclaimer](boost::shared_ptr<int>& p) {
        boost::weak_ptr<int> w = p;
        reclaimer.retire(vexa::Reclaimer::ticket(p));
        p.reset();
        return w;
    };
    boost::shared_ptr<int> a = boost::make_shared<int>(1), b = boost::make_shared<int>(2);

    reclaimer.enter();
    boost::weak_ptr<int> wa = retire(a);
    reclaimer.reclaim();
    EXPECT_FALSE(wa.expired()) << "released under a section that may hold it";
    reclaimer.leave();
    EXPECT_FALSE(wa.expired()) << "released by the forwarding thread";
    reclaimer.enter();  // a later section cannot hold it
    reclaimer.reclaim();
    EXPECT_TRUE(wa.expired());
    reclaimer.leave();

    boost::weak_ptr<int> wb = retire(b);
    EXPECT_FALSE(wb.expired());
    reclaimer.reclaim();
    EXPECT_TRUE(wb.expired());
}

// A reader in sections looking up SPIs again and again while a writer files
// and removes tunnels (the index rebuilt many times) and reclaims: every
// tunnel found is the one filed under that SPI and alive (the sanitizers
// watch), and once both stop, everything taken out has been released.
TEST_F(Table, LookUpsRaceSetUpsRemovalsAndRebuilds)
{
    vexa::Reclaimer reclaimer;
    std::mutex side_mutex;
    vexa::SpiTable table(reclaimer);
    constexpr uint32_t SPIS = 512;
    std::vector<boost::shared_ptr<vexa::UDPConnection>> tunnels;
    for (uint32_t spi = 0; spi < SPIS; ++spi)
        tunnels.push_back(tunnel_for(spi));
    std::vector<boost::weak_ptr<vexa::UDPConnection>> weak(tunnels.begin(), tunnels.end());
    std::atomic<bool> done{false};
    std::atomic<uint64_t> looked{0}, found{0}, wrong{0};
    std::thread reader([&] {
        std::mt19937 rng(1);
        while (!done.load()) {
            vexa::Reclaimer::Section section(reclaimer);
            for (int k = 0; k < 16; ++k) {
                ++looked;
                const uint32_t spi = rng() % SPIS;
                if (vexa::UDPConnection* t = table.look_up(spi)) {
                    ++found;
                    if (t->get_spi() != spi || t->get_session_id() != "sid")
                        ++wrong;
                }
            }
        }
    });
    std::mt19937 rng(2);
    std::vector<bool> filed(SPIS, false);
    // Set-ups and removals at random, the index rebuilt again and again,
    // while the reader runs: on a busy machine it may start late, or be
    // left without a core for a while.
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return looked.load() != 0; }));
    const uint64_t before = looked.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0;
         round < 20000 || (looked.load() - before < 20000 && std::chrono::steady_clock::now() < until);
         ++round) {
        const uint32_t spi = rng() % SPIS;
        {
            std::lock_guard<std::mutex> lock(side_mutex);
            if (!filed[spi])
                ASSERT_TRUE(table.emplace(spi, tunnels[spi]));
            else
                table.erase(table.find(spi));
        }
        filed[spi] = !filed[spi];
        reclaimer.reclaim();
    }
    // Then only the table holds them: each removal releases, once
    // reclaimed, a tunnel the reader may be holding.
    tunnels.clear();
    std::vector<uint32_t> left;
    for (uint32_t spi = 0; spi < SPIS; ++spi)
        if (filed[spi])
            left.push_back(spi);
    std::shuffle(left.begin(), left.end(), rng);
    for (uint32_t spi : left) {
        {
            std::lock_guard<std::mutex> lock(side_mutex);
            table.erase(table.find(spi));
        }
        reclaimer.reclaim();
    }
    done = true;
    reader.join();
    EXPECT_GT(found.load(), 0u);
    EXPECT_EQ(0u, wrong.load());
    EXPECT_EQ(0u, table.size());
    reclaimer.reclaim();
    for (const auto& w : weak)
        EXPECT_TRUE(w.expired());
}

namespace {

// An engine that runs a step of the test inside its first tag check.
class SteppingEngine : public vexa::AESGCM {
public:
    SteppingEngine(const Keys& k, std::function<void()> first_step)
        : AESGCM(k.salt), inner(create(k.key_chars(), k.salt)), step(std::move(first_step))
    {
    }
    int authenticate(const unsigned char* packet, unsigned int length) override
    {
        if (step) {
            auto once = std::move(step);
            step = nullptr;
            once();
        }
        return inner->authenticate(packet, length);
    }
    int encrypt(const unsigned char* buffer, unsigned int* length) override { return inner->encrypt(buffer, length); }
    int decrypt(const unsigned char* buffer, unsigned int* length) override { return inner->decrypt(buffer, length); }

private:
    boost::shared_ptr<vexa::AESGCM> inner;
    std::function<void()> step;
};

}  // namespace

class TableRelay : public RelayFixture {};

// The broker removes a session while its datagram is being checked, and
// nothing else holds the tunnel: the check goes on with the tunnel it found
// (the datagram is counted; the address sanitizer would see a use of a
// released tunnel), and the tunnel is released once the datagram is done,
// by the next change of the tables or check, not before.
TEST_F(TableRelay, ATunnelRemovedDuringItsDatagramsCheckLivesUntilTheCheckEnds)
{
    auto ev = make_events();
    const Keys k = keys_for(0x71000001);
    auto t = c2s(k, "s", nowhere(), ev);
    ASSERT_TRUE(t);
    bool removed = false;
    t->replace_authenticator(boost::shared_ptr<vexa::AESGCM>(new SteppingEngine(k, [this, &removed] {
        removed = relay->remove_udp_connection("rtag-s") == 1;
        EXPECT_EQ(0u, log.count_messages("Destroying UDPConnection instance: UDP tunnel to 0.0.0.0:4172 for session s"));
    })));
    boost::weak_ptr<vexa::UDPConnection> weak = t;
    t.reset();
    from_client(datagram(k, 1));
    EXPECT_TRUE(removed);
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(0u, log.count_messages("Destroying UDPConnection instance: UDP tunnel to 0.0.0.0:4172 for session s"));
    tick();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(1u, log.count_messages("Destroying UDPConnection instance: UDP tunnel to 0.0.0.0:4172 for session s"));
    EXPECT_EQ(1u, log.count_messages("process_and_forward: ---SS---> Changing the session state to ACTIVE - s"));
    // Gone from the table: the next one is blocked.
    from_client(datagram(k, 2));
    EXPECT_EQ(1u, log.count_messages("Blocked UDP packet with unknown SPI 71000001"));
}

namespace {

// Notes the thread that releases it.
class Witness {
public:
    explicit Witness(std::atomic<std::thread::id>& where) : at(where) {}
    ~Witness() { at = std::this_thread::get_id(); }

private:
    std::atomic<std::thread::id>& at;
};

}  // namespace

// The broker ends a session while the forwarding thread tells the other
// direction the peer it has just learnt (the first datagram of a tunnel
// that learns once, a move of a roaming one). The callback holds the other
// direction: it is released by the broker's thread once the call is over,
// never by the forwarding thread, which would release the other direction
// (its destruction record, its engine) on the per-datagram path.
TEST_F(TableRelay, APeerCallbackCalledWhileItsSessionIsRemovedIsReleasedByTheRemover)
{
    for (const bool roams : {false, true}) {
        SCOPED_TRACE(roams ? "roaming" : "learning once");
        vexa::Config::get_instance()->set("EnableRoamingIP", roams ? "1" : "0");
        relay->stop();
        relay.reset(new vexa::UDPServer(loop, "127.0.0.1", "0", "127.0.0.1", "0"));
        auto ev = make_events();
        const Keys ck = keys_for(0x72000001), sk = keys_for(0x72000002);
        auto up = c2s(ck, "s", server_ep(), ev);
        auto down = s2c(sk, "s", nowhere(), ev);
        ASSERT_TRUE(up && down);
        std::atomic<std::thread::id> released_on{};
        std::atomic<int> phase{0};  // 1: in the call, 2: the removal is over
        auto witness = std::make_shared<Witness>(released_on);
        up->set_peer_learnt([witness, down, &phase](const endpoint& ep) {
            down->set_target_endpoint(ep);
            if (phase.exchange(1) != 0)
                return;
            // Until the removal is over, as it is when nothing holds it
            // back, or half a second.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (phase.load() != 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        });
        witness.reset();
        boost::weak_ptr<vexa::UDPConnection> other = down;
        down.reset();
        std::atomic<unsigned> removed{0};
        std::thread broker([&] {
            while (phase.load() == 0)
                std::this_thread::yield();
            removed = relay->remove_udp_connection("rtag-s");
            phase = 2;
        });
        const std::thread::id broker_id = broker.get_id();
        from_client(datagram(ck, 1));
        broker.join();
        EXPECT_EQ(2u, removed.load());
        EXPECT_EQ(1u, vexa::SessionStatistics::get(up->stats.packet_count));
        EXPECT_EQ(broker_id, released_on.load()) << "released on the forwarding thread";
        EXPECT_TRUE(other.expired());
    }
}
