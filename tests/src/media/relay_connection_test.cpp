// One tunnel direction on its own: limits from the configuration, the
// callbacks' once-only rules, rekeying, and concurrent use.
#include "Config.h"
#include "UDPConnection.h"
#include "relay_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace relay_test;

namespace {

using endpoint = boost::asio::ip::udp::endpoint;

std::unique_ptr<vexa::UDPConnection> make_tunnel(const Keys& k, const std::shared_ptr<Events>& ev,
                                                 uint32_t resume = 0)
{
    return std::unique_ptr<vexa::UDPConnection>(new vexa::UDPConnection(
        endpoint(boost::asio::ip::make_address("127.0.0.9"), 50000), k.salt, k.key_chars(), 0, "rtag",
        "conn", "sid", "log-id", k.wire_spi(), true, resume, ev->state_cb(), ev->terminated_cb()));
}

}  // namespace

TEST(UdpConnection, IdleAndResumeTicks)
{
    // The expected idle ticks are whole 5-second checks, rounded down: "180" gives 36, "7" gives
    // 1, "4" gives 0, and text that is not a number gives 0.
    const std::pair<const char*, int64_t> idle[] = {{"180", 36}, {"7", 1}, {"4", 0}, {"abc", 0}};
    // The expected resume ticks round up instead: 1 and 5 both give 1, 6 gives 2, 600 gives 120,
    // and 0 stays 0.
    const std::pair<uint32_t, uint32_t> resume[] = {{0, 0}, {1, 1}, {5, 1}, {6, 2}, {600, 120}};
    auto ev = make_events();
    for (const auto& c : idle) {
        // The setting is read when a tunnel is built, so each case builds a fresh tunnel after
        // changing it.
        vexa::Config::get_instance()->set("UdpMaxNoActivitySeconds", c.first);
        EXPECT_EQ(c.second, make_tunnel(keys_for(1), ev)->get_max_idle_ticks()) << c.first;
    }
    // There is only one configuration instance, so the default goes back before the resume cases
    // and stays for later tests.
    vexa::Config::get_instance()->set("UdpMaxNoActivitySeconds", "180");
    for (const auto& c : resume)
        EXPECT_EQ(c.second, make_tunnel(keys_for(1), ev, c.first)->get_resume_ticks()) << c.first;
}

TEST(UdpConnection, TerminationIsReportedOnceAndUnknownOnlyWhenNotCleared)
{
    LogCapture log;
    auto ev = make_events();
    auto t = make_tunnel(keys_for(2), ev);
    t->notify_termination("ConnectionTimeout");
    // A second report with the same reason must not reach the callback again.
    t->notify_termination("ConnectionTimeout");
    // The tunnel reported explicitly before destruction, so the destructor adds no "Unknown".
    t.reset();
    EXPECT_EQ(std::vector<std::string>{"ConnectionTimeout"}, ev->reasons());

    auto unknown = make_events();
    // This tunnel is destroyed without any report, so the destructor supplies "Unknown".
    make_tunnel(keys_for(3), unknown).reset();
    EXPECT_EQ(std::vector<std::string>{"Unknown"}, unknown->reasons());

    auto cleared = make_events();
    auto c = make_tunnel(keys_for(4), cleared);
    // With the callbacks cleared, the state is still stored, but neither the state change nor the
    // destructor reaches the recorder.
    c->clear_callbacks();
    c->set_udp_session_state(ACTIVE);
    EXPECT_EQ(ACTIVE, c->get_udp_session_state());
    c.reset();
    EXPECT_TRUE(cleared->reasons().empty());
    EXPECT_TRUE(cleared->states().empty());

    // Three tunnels were built and destroyed above, and each logs once on each event. The records
    // carry the session log id.
    auto built = log.find("Constructing UDPConnection instance: UDP tunnel to 127.0.0.9:50000 for session sid");
    ASSERT_EQ(3u, built.size());
    EXPECT_EQ("log-id", built[0].session_log_id);
    EXPECT_EQ(3u, log.count_messages("Destroying UDPConnection instance: UDP tunnel to 127.0.0.9:50000 for session sid"));
}

TEST(UdpConnection, StateIsStoredAndReportedWithoutComparison)
{
    auto ev = make_events();
    auto t = make_tunnel(keys_for(5), ev);
    // A new tunnel starts in PENDING_INIT.
    EXPECT_EQ(PENDING_INIT, t->get_udp_session_state());
    t->set_udp_session_state(ACTIVE);
    // Setting the same state twice reports it twice, because the new value is not compared with
    // the stored one.
    t->set_udp_session_state(ACTIVE);
    EXPECT_EQ((std::vector<eSESSION_STATE>{ACTIVE, ACTIVE}), ev->states());
}

TEST(UdpConnection, ThrowingCallbacksAreLoggedAndGoNoFurther)
{
    LogCapture log;
    const Keys k = keys_for(11);
    // Empty std::functions made into boost::functions throw bad_function_call.
    auto t = std::unique_ptr<vexa::UDPConnection>(new vexa::UDPConnection(
        endpoint(boost::asio::ip::make_address("127.0.0.9"), 50000), k.salt, k.key_chars(), 0, "rtag",
        "conn", "sid", "log-id", k.wire_spi(), true, 0, std::function<void(eSESSION_STATE)>(),
        std::function<void(const std::string&)>()));
    // The state is stored even though the callback throws, because the failure is caught inside
    // and logged.
    EXPECT_NO_THROW(t->set_udp_session_state(INTERRUPTED));
    EXPECT_EQ(INTERRUPTED, t->get_udp_session_state());
    t.reset();  // "Unknown" from the destructor: must not end the process
    // Each failing callback is logged once, with the session id in the text.
    EXPECT_EQ(1u, log.count("*** UDPConnection: the state callback of session sid failed: "));
    const auto ended = log.find("*** UDPConnection: the termination callback of session sid failed: ");
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ("log-id", ended[0].session_log_id);
}

TEST(UdpConnection, BadKeyThrowsAndReportsNothing)
{
    auto ev = make_events();
    // A 20-byte key is rejected during construction, so no destructor runs and nothing reports
    // "Unknown".
    EXPECT_THROW(make_tunnel(keys_for(6, 20), ev), std::runtime_error);
    EXPECT_TRUE(ev->reasons().empty());
}

TEST(UdpConnection, RekeyReplacesTheEngine)
{
    auto ev = make_events();
    const Keys a = keys_for(7), b = keys_for(8, 32);
    auto t = make_tunnel(a, ev);
    // Both datagrams carry sequence 1 but are sealed under different keys, so only the engine in
    // use decides which one passes.
    bytes da = datagram(a, 1), db = datagram(b, 1);
    EXPECT_TRUE(t->authenticate(reinterpret_cast<char*>(da.data()), da.size()));
    EXPECT_FALSE(t->authenticate(reinterpret_cast<char*>(db.data()), db.size()));
    // After the rekey only b's datagram passes, and a's datagram, accepted before, now fails.
    t->reset_encryption(b.salt, b.key_chars());
    EXPECT_FALSE(t->authenticate(reinterpret_cast<char*>(da.data()), da.size()));
    EXPECT_TRUE(t->authenticate(reinterpret_cast<char*>(db.data()), db.size()));
    // A 5-byte key is refused with an exception, and b's engine stays in place, as the next check
    // shows.
    EXPECT_THROW(t->reset_encryption(1, std::vector<char>(5)), std::runtime_error);
    // This uses sequence 2, because 1 has already been accepted under b.
    bytes db2 = datagram(b, 2);
    EXPECT_TRUE(t->authenticate(reinterpret_cast<char*>(db2.data()), db2.size()));
    // The test expects the tunnel object to sit on a 16-byte boundary.
    EXPECT_EQ(0, reinterpret_cast<uintptr_t>(t.get()) % 16);
}

// For the race detector: the send thread checks and reads the target while a
// main-loop thread rekeys and the other direction re-targets.
TEST(UdpConnection, ConcurrentCheckRekeyAndRetarget)
{
    auto ev = make_events();
    const Keys a = keys_for(9), b = keys_for(10);
    auto t = make_tunnel(a, ev);
    std::atomic<bool> done{false};
    // The sender alternates datagrams under both keys, numbered 2n and 2n+1, so no number repeats
    // while the main thread swaps engines.
    std::thread sender([&] {
        // Fresh numbers, so that every datagram reaches the tag check.
        for (uint32_t n = 1; !done.load(); ++n) {
            bytes da = datagram(a, 2 * n), db = datagram(b, 2 * n + 1);
            t->authenticate(reinterpret_cast<char*>(da.data()), da.size());
            t->authenticate(reinterpret_cast<char*>(db.data()), db.size());
            // The target starts at port 50000 and the other thread sets only 50000 to 50006, so
            // any value read, old or new, passes.
            EXPECT_GE(t->get_target_endpoint().port(), 50000);
            // The counter is updated from this thread while the main thread copies the statistics.
            vexa::SessionStatistics::add(t->stats.packet_count, 1);
        }
    });
    // This thread stops after 2000 rounds or once done is set, whichever comes first.
    std::thread other([&] {
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            t->set_target_endpoint(endpoint(boost::asio::ip::make_address("127.0.0.10"), 50000 + i % 7));
            t->set_peer_learnt([](const endpoint&) {});
            t->learn_peer(endpoint(boost::asio::ip::make_address("127.0.0.11"), 40000), true);
        }
    });
    // The main thread rekeys 300 times, starting with b and then alternating, and copies the
    // statistics each round while the other two threads run.
    for (int i = 0; i < 300; ++i) {
        const Keys& k = i % 2 ? a : b;
        t->reset_encryption(k.salt, k.key_chars());
        vexa::SessionStatistics copy = t->stats;
        (void)copy;
    }
    // done is set only after all the rekeys, so the sender keeps running through every one of
    // them.
    done.store(true);
    sender.join();
    other.join();
    // The callbacks are cleared before the tunnel is destroyed, so the destructor reports nothing
    // to ev.
    t->clear_callbacks();
}
