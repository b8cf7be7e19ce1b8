// Replayed media datagrams through the real binary, both directions: a
// captured datagram sent again, from a stranger's address or from its own,
// is neither forwarded nor counted; a table of sequence numbers arrives as a
// model of the window says; a reordered burst arrives whole, once each; and
// a session whose peers have gone is reported INTERRUPTED and ended on time
// while one of their datagrams is replayed again and again.
#include "ReplayModel.h"
#include "SessionProcessTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <thread>

namespace {

using namespace session_test;

std::optional<uint64_t> json_number(const std::string& text, const std::string& after, const std::string& name)
{
    const std::size_t from = text.find(after);
    if (from == std::string::npos)
        return std::nullopt;
    const std::string key = "\"" + name + "\":";
    const std::size_t at = text.find(key, from);
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

uint32_t sequence_of(const bytes& d)
{
    return d.size() < 8 ? 0 : uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
}

// The datagram a peer under keys sends with this sequence number.
bytes sealed(const MediaKeys& keys, uint32_t sequence, std::size_t size = 64)
{
    return MediaSender(keys, sequence).next(size);
}

class ReplayProcess : public SessionProcess {
protected:
    // One direction of the session: who sends, where to, who receives.
    struct Way {
        const char* name;
        const MediaKeys& keys;
        const UdpPeer& from;
        unsigned short to;
        const UdpPeer& far_end;
    };
    Way up(const Session& s) { return {"Client", s.client_keys, client_udp, client_media_target(s), server_udp}; }
    Way down(const Session& s) { return {"Server", s.server_keys, server_udp, gw->internal_udp_port(), client_udp}; }

    // What reaches the far end up to and including the datagram `last`
    // (false when it does not come).
    bool received_through(const Way& w, const bytes& last, std::vector<bytes>& got)
    {
        const auto deadline = std::chrono::steady_clock::now() + MEDIA_WAIT;
        for (;;) {
            const auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            bytes d = w.far_end.receive(left);
            if (d.empty())
                return false;
            got.push_back(d);
            if (d == last)
                return true;
        }
    }

    // The sum of the numbers in the check's records of one side so far.
    uint64_t reported_drops(const std::string& side)
    {
        const std::string text = gw->log();
        const std::string tail = " UDP datagrams dropped as replayed or too old on the " + side + " side";
        uint64_t sum = 0;
        for (std::size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
            std::size_t start = at;
            while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])))
                --start;
            sum += std::strtoull(text.c_str() + start, nullptr, 10);
        }
        return sum;
    }
    bool drops_reported(const std::string& side, uint64_t expected)
    {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (reported_drops(side) < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        return reported_drops(side) == expected;
    }

    // Waits until text is logged after the first `mark` characters of the log.
    bool logged_after(std::size_t mark, const std::string& text, ms timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::string log = gw->log();
            if (log.size() > mark && log.find(text, mark) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(100ms);
        }
    }

    std::string json_statistics()
    {
        const auto stats = broker.command("get-json-session-statistics");
        return stats ? stats->body : std::string();
    }
};

// Three genuine datagrams each way; then one captured datagram of each
// direction sent 200 times from a stranger's address and 200 times from its
// sender's own; then one more genuine datagram. Only the genuine ones
// arrive, the statistics count only them, the stranger learns nothing and
// hears nothing, and the check reports every replay as dropped.
TEST_F(ReplayProcess, CapturedDatagramsReplayedFromAStrangerAndFromTheirOwnAddressNeitherArriveNorCount)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Session s;
    ASSERT_NO_FATAL_FAILURE(add(s));
    ASSERT_NO_FATAL_FAILURE(establish(s));
    bytes captured_up, captured_down;
    for (int i = 0; i < 3; ++i) {
        captured_up = client_to_server(s);
        captured_down = server_to_client(s);
    }
    ASSERT_FALSE(HasFailure());
    UdpPeer stranger;
    for (const Way& w : {up(s), down(s)}) {
        SCOPED_TRACE(w.name);
        const bytes& captured = w.name == std::string("Client") ? captured_up : captured_down;
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(stranger.send_to(w.to, captured));
            ASSERT_TRUE(w.from.send_to(w.to, captured));
        }
        const bytes fresh = sealed(w.keys, 4);
        ASSERT_TRUE(w.from.send_to(w.to, fresh));
        std::vector<bytes> got;
        EXPECT_TRUE(received_through(w, fresh, got));
        EXPECT_EQ(std::vector<bytes>{fresh}, got) << got.size() - 1 << " replays arrived";
    }
    EXPECT_TRUE(stranger.receive(300ms).empty());
    const std::string json = json_statistics();
    EXPECT_EQ(json_number(json, "\"client-stats\"", "packet-count"), 4u) << json;
    EXPECT_EQ(json_number(json, "\"server-stats\"", "packet-count"), 4u) << json;
    EXPECT_TRUE(drops_reported("Client", 400)) << reported_drops("Client");
    EXPECT_TRUE(drops_reported("Server", 400)) << reported_drops("Server");
    // The return path still leads to the client.
    const bytes reply = sealed(s.server_keys, 5);
    ASSERT_TRUE(server_udp.send_to(gw->internal_udp_port(), reply));
    EXPECT_TRUE(arrives(client_udp, reply));
}

// Each way, one stream of chosen sequence numbers (starting near the wrap:
// in order across it, reordered within 128, duplicates, 127 and 128
// behind, a jump of more than 128, jumps of 2^31 and just under): what
// arrives is exactly what the model accepts, in the order sent, and the
// statistics count exactly that.
TEST_F(ReplayProcess, ATableOfSequenceNumbersArrivesAsTheModelSays)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Session s;
    ASSERT_NO_FATAL_FAILURE(add(s));
    ASSERT_NO_FATAL_FAILURE(establish(s));
    const std::vector<uint32_t> table = {
        0xfffffff0u, 0xfffffff1u, 0xfffffff3u, 0xfffffff2u, 0xfffffff1u, 0xfffffffeu, 0xffffffffu, 0, 1,
        0xffffffffu, 0xfffffff4u, 5, 3, 4, 4, 2, 200, 73, 72, 71, 199, 73, 500, 372, 371, 500, 499,
        500 + 0x80000000u, 499 + 0x80000000u, 500, 500 + 0x7fffffffu, 500 + 0x7ffffffeu, 500 + 0x7ffffff0u,
    };
    uint64_t expected_up = 0;
    for (const Way& w : {up(s), down(s)}) {
        SCOPED_TRACE(w.name);
        kavri_test::ReplayModel model;
        std::vector<bytes> expected;
        for (uint32_t n : table) {
            const bytes d = sealed(w.keys, n);
            if (model.offer(n) != kavri_test::ReplayModel::dropped)
                expected.push_back(d);
            ASSERT_TRUE(w.from.send_to(w.to, d));
        }
        const bytes last = sealed(w.keys, model.highest() + 1);
        expected.push_back(last);
        ASSERT_TRUE(w.from.send_to(w.to, last));
        std::vector<bytes> got;
        EXPECT_TRUE(received_through(w, last, got));
        ASSERT_EQ(expected.size(), got.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(sequence_of(expected[i]), sequence_of(got[i])) << i;
        if (expected_up == 0)
            expected_up = expected.size();
        const std::string json = json_statistics();
        const char* group = w.name == std::string("Client") ? "\"client-stats\"" : "\"server-stats\"";
        EXPECT_EQ(json_number(json, group, "packet-count"), expected.size()) << json;
    }
    EXPECT_GT(expected_up, 10u);
}

// Each way, a burst sent as n+5, n+3, n+4, n+1, n+2 arrives whole and in
// that order, each once; the same burst again changes nothing.
TEST_F(ReplayProcess, AReorderedBurstArrivesWholeOnceEach)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Session s;
    ASSERT_NO_FATAL_FAILURE(add(s));
    ASSERT_NO_FATAL_FAILURE(establish(s));
    media_both_ways(s);  // sequence number 1 each way
    for (const Way& w : {up(s), down(s)}) {
        SCOPED_TRACE(w.name);
        std::vector<bytes> burst;
        for (uint32_t k : {5u, 3u, 4u, 1u, 2u})
            burst.push_back(sealed(w.keys, 10 + k));
        for (int round = 0; round < 2; ++round)
            for (const bytes& d : burst)
                ASSERT_TRUE(w.from.send_to(w.to, d));
        const bytes last = sealed(w.keys, 16);
        ASSERT_TRUE(w.from.send_to(w.to, last));
        std::vector<bytes> got;
        EXPECT_TRUE(received_through(w, last, got));
        burst.push_back(last);
        EXPECT_EQ(burst, got);
    }
    const std::string json = json_statistics();
    EXPECT_EQ(json_number(json, "\"client-stats\"", "packet-count"), 7u) << json;
    EXPECT_EQ(json_number(json, "\"server-stats\"", "packet-count"), 7u) << json;
    EXPECT_EQ(json_number(json, "\"client-stats\"", "out-of-order"), 4u) << json;
}

// Both peers go silent while one captured datagram of each is replayed
// every 300 ms, from its sender's own address and from a stranger's: each
// direction is found without traffic at the next checks (INTERRUPTED), and
// with a 5-second idle limit the tunnels end as silent ones do.
TEST_F(ReplayProcess, ADepartedSessionIsInterruptedAndEndedOnTimeWhileReplaysArrive)
{
    ASSERT_NO_FATAL_FAILURE(start({"SsigMaxNoActivitySeconds=5", "UdpMaxNoActivitySeconds=5"}));
    Session s;
    ASSERT_NO_FATAL_FAILURE(add(s));
    ASSERT_NO_FATAL_FAILURE(establish(s));
    const bytes captured_up = client_to_server(s);
    const bytes captured_down = server_to_client(s);
    ASSERT_FALSE(HasFailure());
    // A check before the first datagram may have found no traffic already.
    const std::size_t mark = gw->log().size();
    UdpPeer stranger;
    std::atomic<bool> replaying{true};
    const unsigned short to_client_side = client_media_target(s), to_server_side = gw->internal_udp_port();
    std::thread replayer([&] {
        for (int i = 0; replaying.load(); ++i) {
            const UdpPeer& up_from = i % 2 ? stranger : client_udp;
            const UdpPeer& down_from = i % 2 ? stranger : server_udp;
            up_from.send_to(to_client_side, captured_up);
            down_from.send_to(to_server_side, captured_down);
            std::this_thread::sleep_for(300ms);
        }
    });
    const std::string sid = s.tag.session_id_text();
    EXPECT_TRUE(logged_after(mark, "Detected loss of UDP traffic from UDP client for session " + sid, 20s));
    EXPECT_TRUE(logged_after(mark, "Detected loss of UDP traffic from UDP server for session " + sid, 20s));
    EXPECT_EQ(closed_reasons(3, 40s, 8s),
              (std::vector<std::string>{"ConnectionTimeout", "ConnectionTimeout", "Unknown"}));
    replaying = false;
    replayer.join();
    ASSERT_NO_FATAL_FAILURE(expect_session_gone(s));
}

}  // namespace
