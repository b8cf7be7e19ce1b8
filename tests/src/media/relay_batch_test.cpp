// A relay thread's batch on its own: what the kernel writes into it after
// its buffers have been let go of and replaced.
#include "DatagramBatch.h"
#include "PacketForwarder.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Queued whole at the far end when send returns (a local datagram socket
// pair), so one receive finds them all.
void queue(int fd, const std::vector<std::string>& texts)
{
    for (const std::string& t : texts)
        ASSERT_EQ(static_cast<ssize_t>(t.size()), send(fd, t.data(), t.size(), 0));
}

std::string text_of(const vexa::PacketForwarder& b)
{
    return std::string(b.data, b.data + b.length);
}

}  // namespace

// A batch of four receives four datagrams; some of its buffers go elsewhere
// marked as checked (a send thread now owns them, as when a full send
// buffer cut the batch), fresh buffers take their place, and four more
// datagrams are received. Each buffer held gets its own datagram, in order,
// whichever slots were let go of; the buffers let go of are not written (a
// datagram received into one would be sent unchecked, and the fresh buffer
// in its slot would go on with stale bytes).
TEST(Batch, BuffersLetGoOfAreNeverReceivedIntoAgain)
{
    struct Case {
        const char* what;
        std::vector<bool> checked;  // which of the four went elsewhere
    };
    const std::vector<Case> cases = {
        {"the last two (a batch cut by a full send buffer)", {false, false, true, true}},
        {"the last one", {false, false, false, true}},
        {"the first one", {true, false, false, false}},
        {"one in the middle", {false, true, false, false}},
        {"every other one", {true, false, true, false}},
        {"all four", {true, true, true, true}},
    };
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair));
    const int rx = pair[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<vexa::PacketForwarder>> owned;
        auto fresh = [&owned] {
            owned.emplace_back(new vexa::PacketForwarder);
            return owned.back().get();
        };
        vexa::DatagramBatch batch;
        for (int i = 0; i < 4; ++i)
            *batch.tail() = fresh(), batch.grow(1);
        queue(pair[1], {"first-0", "first-1", "first-2", "first-3"});
        ASSERT_EQ(4, batch.receive(rx));
        std::vector<vexa::PacketForwarder*> gone;
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ("first-" + std::to_string(i), text_of(*batch[i]));
            if (c.checked[i]) {
                batch[i]->checked = true;
                gone.push_back(batch[i]);
            }
        }
        batch.remove_checked();
        ASSERT_EQ(4 - gone.size(), batch.size());
        while (batch.size() < 4)
            *batch.tail() = fresh(), batch.grow(1);
        queue(pair[1], {"second-0", "second-1", "second-2", "second-3"});
        ASSERT_EQ(4, batch.receive(rx));
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_EQ("second-" + std::to_string(i), text_of(*batch[i])) << "slot " << i;
        for (const vexa::PacketForwarder* b : gone) {
            EXPECT_TRUE(b->checked);
            EXPECT_EQ("first-", text_of(*b).substr(0, 6)) << "a buffer let go of was written";
        }
        // Nothing left queued for the next case.
        pollfd p{rx, POLLIN, 0};
        EXPECT_EQ(0, poll(&p, 1, 0));
    }
    close(pair[0]);
    close(pair[1]);
}
