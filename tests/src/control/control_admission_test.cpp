// Who gets a place among the control connections that are not yet a
// broker's, and how their closes are counted: the rules alone, on a clock of
// the test's.
#include "PendingControlConnections.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_t_ = std::chrono::steady_clock;

struct FakeConnection {
    std::string name;
    clock_t_::time_point at;
    bool quiet;
    clock_t_::time_point accepted() const { return at; }
    bool silent() const { return quiet; }
};

using Pending = vexa::PendingControlConnections<FakeConnection>;

const clock_t_::time_point T0{};
constexpr auto GRACE = 3s;

// A pending connection: its name, how long before "now" it was accepted,
// and whether it is still silent.
struct Held {
    const char* name;
    std::chrono::milliseconds age;
    bool silent;
};

struct RoomCase {
    const char* what;
    std::vector<Held> held;  // oldest first
    Pending::room expected;
    const char* displaced;  // its name, when one is
};

class Room : public ::testing::TestWithParam<RoomCase> {};

TEST_P(Room, TheNewcomerDisplacesTheOldestSilentThenTheOldestStalledElseIsRefused)
{
    const RoomCase& c = GetParam();
    const auto now = T0 + 1h;
    Pending pending(3, GRACE);
    for (const auto& h : c.held)
        pending.add(std::make_shared<FakeConnection>(FakeConnection{h.name, now - h.age, h.silent}));
    std::shared_ptr<FakeConnection> displaced;
    EXPECT_EQ(pending.make_room(now, &displaced), c.expected);
    if (c.displaced) {
        ASSERT_TRUE(displaced);
        EXPECT_EQ(displaced->name, c.displaced);
        EXPECT_EQ(pending.size(), c.held.size() - 1);
        EXPECT_FALSE(pending.leave(displaced.get())) << "it is no longer pending";
    } else {
        EXPECT_FALSE(displaced);
        EXPECT_EQ(pending.size(), c.held.size());
    }
    const std::string record = pending.take_record();
    if (c.expected == Pending::room::displaced)
        EXPECT_EQ(record, "1 control connections closed before they were a broker's: 0 silent, 0 handshake "
                          "failed, 1 displaced, 0 refused");
    else if (c.expected == Pending::room::refused)
        EXPECT_EQ(record, "1 control connections closed before they were a broker's: 0 silent, 0 handshake "
                          "failed, 0 displaced, 1 refused");
    else
        EXPECT_EQ(record, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Room,
    ::testing::Values(
        RoomCase{"below the bound", {{"a", 10s, true}, {"b", 9s, true}}, Pending::room::free, nullptr},
        RoomCase{"empty", {}, Pending::room::free, nullptr},
        // A silent one goes first, even before an older stalled handshake.
        RoomCase{"silent before stalled",
                 {{"stalled", 9s, false}, {"silent-old", 5s, true}, {"silent-young", 1s, true}},
                 Pending::room::displaced, "silent-old"},
        // A silent connection is displaced even within its grace.
        RoomCase{"silent within grace", {{"a", 1s, false}, {"b", 500ms, true}, {"c", 10ms, false}},
                 Pending::room::displaced, "b"},
        RoomCase{"oldest stalled", {{"a", 5s, false}, {"b", 4s, false}, {"c", 1s, false}},
                 Pending::room::displaced, "a"},
        RoomCase{"grace over exactly", {{"a", 3s, false}, {"b", 2s, false}, {"c", 1s, false}},
                 Pending::room::displaced, "a"},
        // Handshakes under way within their grace are never displaced.
        RoomCase{"all within grace", {{"a", 2999ms, false}, {"b", 2s, false}, {"c", 0ms, false}},
                 Pending::room::refused, nullptr}),
    [](const ::testing::TestParamInfo<RoomCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(PendingCounts, ClosesAreCountedByWhatTheConnectionDidAndTheRecordStartsAgain)
{
    Pending pending(2, GRACE);
    const auto make = [](const char* name, bool silent) {
        return std::make_shared<FakeConnection>(FakeConnection{name, T0, silent});
    };
    auto spoke1 = make("spoke1", false), spoke2 = make("spoke2", false);
    auto silent = make("silent", true), broker = make("broker", false);
    EXPECT_EQ(pending.take_record(), "") << "nothing is written while every count is zero";

    pending.add(spoke1);
    pending.add(spoke2);
    std::shared_ptr<FakeConnection> displaced;
    // Full of handshakes within their grace.
    EXPECT_EQ(pending.make_room(T0 + 1s, &displaced), Pending::room::refused);
    EXPECT_EQ(pending.make_room(T0 + 2s, &displaced), Pending::room::refused);

    EXPECT_TRUE(pending.close(spoke1.get()));
    EXPECT_FALSE(pending.close(spoke1.get())) << "a connection is counted once";
    ASSERT_EQ(pending.make_room(T0 + 2s, &displaced), Pending::room::free);
    pending.add(silent);
    EXPECT_TRUE(pending.close(silent.get()));
    ASSERT_EQ(pending.make_room(T0 + 2s, &displaced), Pending::room::free);
    pending.add(broker);
    // Becoming a broker's is not a close.
    EXPECT_TRUE(pending.leave(broker.get()));
    EXPECT_FALSE(pending.close(broker.get()));
    EXPECT_TRUE(pending.close(spoke2.get()));
    pending.count_silent();
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(pending.take_record(),
              "6 control connections closed before they were a broker's: 2 silent, 2 handshake failed, "
              "0 displaced, 2 refused");
    EXPECT_EQ(pending.take_record(), "");

    // Taken out for a shutdown: no longer pending, not counted.
    pending.add(silent);
    pending.add(spoke1);
    EXPECT_EQ(pending.take_all().size(), 2u);
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(pending.take_record(), "");
}

}  // namespace
