// The pure pieces of the control channel: header tokens, command parsing,
// message writing and the bounded send queue.
#include "ConcurrentQueue.h"
#include "ControlCommand.h"
#include "ControlHeader.h"
#include "ControlMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace vexa;

namespace {

struct HeaderCase {
    const char* line;
    bool flag_before;
    bool tls;
    bool protocol_seen;
    bool bad;
    bool flag_after;
    const char* id;
    uint32_t length;
};

class HeaderTokens : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTokens, Walk)
{
    const HeaderCase& c = GetParam();
    bool flag = c.flag_before;
    // The flag is passed by reference. The cases show that a recognised token clears it, while an
    // empty line or one with only unknown tokens leaves it set. An unknown token met while it is
    // still set marks the line bad, but only when tls is false.
    const ControlHeader h = ControlHeader::parse(c.line, flag, c.tls);
    EXPECT_EQ(h.protocol_seen, c.protocol_seen);
    EXPECT_EQ(h.bad, c.bad);
    EXPECT_EQ(flag, c.flag_after);
    EXPECT_EQ(h.id, c.id);
    EXPECT_EQ(h.length, c.length);
}

// Tokens are split on spaces only and may come in any order. LENGTH takes its leading digits, so
// "12x" gives 12 and "abc" gives 0, and "ID==7" still yields "7". The protocol token is matched
// case-sensitively, so the lowercase line is bad: its first token is unknown while the flag is
// set, and only then does ID=4 clear the flag.
INSTANTIATE_TEST_SUITE_P(
    Lines, HeaderTokens,
    ::testing::Values(
        HeaderCase{"KAVRI-SG/1.0 TYPE=XML ID=5 LENGTH=10\r", true, false, true, false, false, "5", 10},
        // A web request as the first line of a plain connection is not a broker.
        HeaderCase{"GET / HTTP/1.1\r", true, false, false, true, true, "", 0},
        HeaderCase{"GET / HTTP/1.1\r", false, false, false, false, false, "", 0},
        HeaderCase{"GET / HTTP/1.1\r", true, true, false, false, true, "", 0},
        // Known keywords without the protocol token: skipped, flag cleared.
        HeaderCase{"TYPE=XML ID=9", true, false, false, false, false, "9", 0},
        HeaderCase{"", true, false, false, false, true, "", 0},
        HeaderCase{"\r", true, false, false, false, true, "", 0},
        HeaderCase{"KAVRI-SG/1.0 ID", true, false, true, false, false, "", 0},
        HeaderCase{"KAVRI-SG/1.0 ID==7", true, false, true, false, false, "7", 0},
        HeaderCase{"KAVRI-SG/1.0 LENGTH=abc", true, false, true, false, false, "", 0},
        HeaderCase{"KAVRI-SG/1.0 LENGTH=12x", true, false, true, false, false, "", 12},
        HeaderCase{"LENGTH=3 ID=x KAVRI-SG/1.0 TYPE=XML", true, false, true, false, false, "x", 3},
        // A tab is no separator: one unknown token.
        HeaderCase{"KAVRI-SG/1.0\tID=4", true, false, false, true, true, "", 0},
        HeaderCase{"KAVRI-SG/1.0 ID=4 junk", true, false, true, false, false, "4", 0},
        HeaderCase{"kavri-sg/1.0 ID=4", true, false, false, true, false, "4", 0}));

TEST(HeaderTokens, RecordsReplyIdAndType)
{
    bool flag = true;
    const ControlHeader h = ControlHeader::parse("KAVRI-SG/1.0 TYPE=XML ID=1 REPLYID=77", flag, false);
    EXPECT_EQ(h.type, "XML");
    EXPECT_EQ(h.reply_id, "77");
    // The walk lists the protocol token, then the TYPE, ID and REPLYID values in line order, each
    // after ": ".
    EXPECT_EQ(h.walk, "Tokens: KAVRI-SG/1.0: XML: 1: 77");
}

// Wraps the pointer-and-length parse so the cases can pass whole strings.
ControlCommand parse(const std::string& doc) { return ControlCommand::parse(doc.data(), doc.size()); }

TEST(CommandParse, NameAndParametersInDocumentOrder)
{
    // An XML declaration, a comment and CRLFs around the elements are skipped. The command is the
    // first element inside kavri-sg, and each child element is a parameter.
    const ControlCommand c = parse(
        "<?xml version=\"1.0\"?>\r\n<!-- broker -->\r\n<kavri-sg version=\"9\">\r\n<add-connection>\r\n"
        "<ip-address> 10.0.0.1 </ip-address>\r\n<ctag>a&amp;b&lt;</ctag>\r\n"
        "<ip-address>second</ip-address><empty/>\r\n</add-connection>\r\n</kavri-sg>");
    EXPECT_EQ(c.name, "add-connection");
    // parameters keeps all four children in document order, the repeated ip-address flagged as
    // duplicate, while params maps each name to its first value.
    ASSERT_EQ(c.parameters.size(), 4u);
    EXPECT_EQ(c.params.at("ip-address"), " 10.0.0.1 ");  // first occurrence, spaces kept
    EXPECT_TRUE(c.parameters[2].duplicate);
    // Entities in element text are decoded.
    EXPECT_EQ(c.params.at("ctag"), "a&b<");
    // A self-closing element is a parameter with an empty value.
    EXPECT_EQ(c.params.at("empty"), "");
}

TEST(CommandParse, Failures)
{
    // Each document must make the parser throw. The root tag is matched exactly and
    // case-sensitively, and a body of only whitespace holds no command. The 4097 spaces report the
    // size error, not a missing tag, so the size is checked first.
    const struct {
        std::string doc;
        std::string error;  // empty: any parser error
    } cases[] = {
        {"<kavri-sgx><init/></kavri-sgx>", "failed to find kavri-sg XML tag"},
        {"<KAVRI-SG><init/></KAVRI-SG>", "failed to find kavri-sg XML tag"},
        {"<kavri-sg></kavri-sg>", "failed to find command XML tag"},
        {"<kavri-sg>\r\n   \r\n</kavri-sg>", "failed to find command XML tag"},
        {"<kavri-sg><init></kavri-sg>", ""},
        {"<kavri-sg><in it/></kavri-sg>", ""},
        {"", "failed to find kavri-sg XML tag"},
        {std::string(4097, ' '), "number of received bytes exceeds size of parsing buffer"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.doc);
            // Reached only if parse returned instead of throwing.
            ADD_FAILURE() << "parsed: " << c.doc.substr(0, 60);
        } catch (const std::exception& e) {
            if (!c.error.empty()) {
                EXPECT_EQ(e.what(), c.error) << c.doc.substr(0, 60);
            }
        }
    }
}

TEST(CommandParse, DocumentOfExactlyTheLimit)
{
    std::string doc = "<kavri-sg><init/>";
    // The prefix is 17 bytes and the close tag 11, so the spaces bring the document to exactly
    // MAX_DOCUMENT, which the parse accepts: the bound is inclusive.
    doc += std::string(ControlCommand::MAX_DOCUMENT - doc.size() - 11, ' ');
    doc += "</kavri-sg>";
    ASSERT_EQ(doc.size(), ControlCommand::MAX_DOCUMENT);
    EXPECT_EQ(parse(doc).name, "init");
}

TEST(Messages, HeaderIdPrintsAsSigned32Bit)
{
    const std::string reply_id = "17";
    // REPLYID is written only when the pointer is non-null. An empty reply id still writes
    // "REPLYID=", as in the last case.
    EXPECT_EQ(control_message::header(4, &reply_id, 123), "KAVRI-SG/1.0 TYPE=XML ID=4 REPLYID=17 LENGTH=123\r\n");
    EXPECT_EQ(control_message::header(2147483647u, nullptr, 1), "KAVRI-SG/1.0 TYPE=XML ID=2147483647 LENGTH=1\r\n");
    // The id is passed unsigned but printed as a signed 32-bit value, so 2147483648 prints as
    // -2147483648.
    EXPECT_EQ(control_message::header(2147483648u, nullptr, 1), "KAVRI-SG/1.0 TYPE=XML ID=-2147483648 LENGTH=1\r\n");
    const std::string empty;
    EXPECT_EQ(control_message::header(0, &empty, 0), "KAVRI-SG/1.0 TYPE=XML ID=0 REPLYID= LENGTH=0\r\n");
}

TEST(Messages, ValuesAreEscapedAndNeverCut)
{
    const std::string long_sni(5000, 's');
    // reply_body escapes <, > and & in values, even a closing root tag inside a value, and writes
    // a 5000-byte value whole.
    const std::string short_body = control_message::reply_body("x", {{"rtag", "a<b>&c</kavri-sg>"}});
    // The escaped document reads back as the values that went in.
    EXPECT_EQ(parse(short_body).params.at("rtag"), "a<b>&c</kavri-sg>");

    const std::string body = control_message::reply_body(
        "add-connection", {{"result", "ok"}, {"rtag", "a<b>&c</kavri-sg>"}, {"sg-sni", long_sni}});
    EXPECT_EQ(body,
              "<?xml version=\"1.0\"?>\r\n<kavri-sg version=\"1.0\">\r\n<add-connection>\r\n"
              "<result>ok</result>\r\n<rtag>a&lt;b&gt;&amp;c&lt;/kavri-sg&gt;</rtag>\r\n<sg-sni>" +
                  long_sni + "</sg-sni>\r\n</add-connection>\r\n</kavri-sg>\r\n");

    // closed_body indents its elements by three and six spaces, unlike reply_body, and escapes
    // both the id and the reason.
    EXPECT_EQ(control_message::closed_body("c<1>", "R&R"),
              "<?xml version=\"1.0\"?>\r\n<kavri-sg version=\"1.0\">\r\n   <connection-closed>\r\n"
              "      <connection-id>c&lt;1&gt;</connection-id>\r\n      <reason>R&amp;R</reason>\r\n"
              "   </connection-closed>\r\n</kavri-sg>\r\n");
    EXPECT_NE(control_message::state_changed_body("a&b", "S<", "ACTIVE").find(
                  "<connection-id>a&amp;b</connection-id>\r\n      <session-id>S&lt;</session-id>"),
              std::string::npos);
}

TEST(Messages, JsonIsWrittenVerbatim)
{
    // The JSON text goes into the element unescaped, so its < and & stay as they are.
    EXPECT_EQ(control_message::json_statistics_body("{\"a\":\"<&>\"}"),
              "<?xml version=\"1.0\"?>\r\n<kavri-sg version=\"1.0\">\r\n<get-json-session-statistics>\r\n"
              "{\"a\":\"<&>\"}</get-json-session-statistics>\r\n</kavri-sg>\r\n");
}

// Pushes an item of the given bytes; start tells whether the consumer was idle.
template <class T>
typename concurrent_queue<T>::push_result push(concurrent_queue<T>& q, T& item, std::size_t bytes,
                                               typename concurrent_queue<T>::budget mode, bool* start = nullptr)
{
    // The stamping callback ignores the place and reports the given byte count as the item's size.
    // started reports whether this push must start the consumer.
    bool started = false;
    const auto result = q.push(item, mode, [bytes](T&, uint32_t) { return bytes; }, started);
    if (start)
        *start = started;
    return result;
}

template <class T>
bool take_one(concurrent_queue<T>& q, T& out)
{
    std::vector<T> taken;
    // take fills the vector with at most the given count and returns how many it moved.
    if (q.take(taken, 1) != 1)
        return false;
    out = std::move(taken.front());
    return true;
}

TEST(SendQueue, BoundedInactiveAndDrained)
{
    // The queue holds at most two items and 1000 bytes.
    concurrent_queue<std::unique_ptr<int>> q(2, 1000);
    auto a = std::make_unique<int>(1), b = std::make_unique<int>(2), c = std::make_unique<int>(3);
    using r = concurrent_queue<std::unique_ptr<int>>::push_result;
    const auto enforce = concurrent_queue<std::unique_ptr<int>>::budget::enforce;
    EXPECT_EQ(push(q, a, 1, enforce), r::pushed);
    EXPECT_EQ(push(q, b, 1, enforce), r::pushed);
    // The count bound gives full before the byte budget is reached, and the refused item is not
    // moved from.
    EXPECT_EQ(push(q, c, 1, enforce), r::full);
    ASSERT_TRUE(c);  // a refused item stays with the caller
    std::unique_ptr<int> out;
    ASSERT_TRUE(take_one(q, out));
    EXPECT_EQ(*out, 1);
    // deactivate hands back the items still stored, here only the second. Afterwards pushes return
    // inactive and take finds nothing.
    auto left = q.deactivate();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(*left.front(), 2);
    EXPECT_EQ(push(q, c, 1, enforce), r::inactive);
    EXPECT_TRUE(c);
    EXPECT_FALSE(take_one(q, out));
}

TEST(SendQueue, BytesAreHeldUntilReleased)
{
    using queue_t = concurrent_queue<int>;
    using r = queue_t::push_result;
    queue_t q(100, 1000);
    int v = 0;
    EXPECT_EQ(push(q, v, 600, queue_t::budget::enforce), r::pushed);
    // Would pass the budget: refused when enforced, taken when allowed to.
    EXPECT_EQ(push(q, v, 401, queue_t::budget::enforce), r::over_budget);
    EXPECT_EQ(push(q, v, 400, queue_t::budget::enforce), r::pushed);
    EXPECT_EQ(q.bytes(), 1000u);
    EXPECT_EQ(push(q, v, 1, queue_t::budget::enforce), r::over_budget);
    // exceed pushes whatever the budget; the count is then 1000 + 5000 = 6000.
    EXPECT_EQ(push(q, v, 5000, queue_t::budget::exceed), r::pushed);
    EXPECT_EQ(q.bytes(), 6000u);
    EXPECT_EQ(push(q, v, 0, queue_t::budget::enforce), r::pushed);  // above it, an empty item fits
    // Taking does not free the bytes; releasing does.
    ASSERT_TRUE(take_one(q, v));
    EXPECT_EQ(q.bytes(), 6000u);
    // release returns the bytes still held: 6000 - 600 = 5400.
    EXPECT_EQ(q.release(600), 5400u);
    EXPECT_EQ(push(q, v, 1, queue_t::budget::enforce), r::over_budget);
    // Deactivating drops the stored items' bytes; those taken stay until released.
    ASSERT_TRUE(take_one(q, v));
    // Stored are the 5000- and 0-byte items. Dropping them leaves 5400 - 5000 = 400, the bytes of
    // the item taken but not yet released.
    EXPECT_EQ(q.deactivate().size(), 2u);
    EXPECT_EQ(q.bytes(), 400u);
    EXPECT_EQ(q.release(400), 0u);
    // Releasing past zero leaves the count at zero.
    EXPECT_EQ(q.release(1), 0u);
}

// The place an item is stamped with is its rank among the pushes that were
// taken: refused pushes use none, and an inactive or full queue does not
// stamp at all.
TEST(SendQueue, PlacesFollowPushOrderAndRefusalsUseNone)
{
    using queue_t = concurrent_queue<uint32_t>;
    using r = queue_t::push_result;
    // Four items, 100 bytes. The stamping callback both writes the place into the item and reports
    // its size, so it runs before the budget check.
    queue_t q(4, 100);
    int stamps = 0;
    const auto stamp_with = [&](std::size_t bytes) {
        return [&stamps, bytes](uint32_t& item, uint32_t place) {
            ++stamps;
            item = place;
            return bytes;
        };
    };
    bool start = false;
    uint32_t item = 99;
    EXPECT_EQ(q.push(item, queue_t::budget::enforce, stamp_with(60), start), r::pushed);
    // 60 + 60 = 120 passes 100: the item is stamped, but its place is not used up, so the next
    // push gets place 1.
    EXPECT_EQ(q.push(item, queue_t::budget::enforce, stamp_with(60), start), r::over_budget);
    EXPECT_EQ(q.push(item, queue_t::budget::exceed, stamp_with(60), start), r::pushed);
    // A zero-byte item fits even though 120 bytes are held.
    EXPECT_EQ(q.push(item, queue_t::budget::enforce, stamp_with(0), start), r::pushed);
    EXPECT_EQ(q.push(item, queue_t::budget::exceed, stamp_with(1), start), r::pushed);
    EXPECT_EQ(stamps, 5);
    // A full queue refuses before stamping, so the count of stamps stays at 5.
    EXPECT_EQ(q.push(item, queue_t::budget::exceed, stamp_with(1), start), r::full);
    EXPECT_EQ(stamps, 5);
    std::vector<uint32_t> taken;
    EXPECT_EQ(q.take(taken, 10), 4u);
    EXPECT_EQ(taken, (std::vector<uint32_t>{0, 1, 2, 3}));
    // The take freed slots, so this push fits and is stamped with place 4.
    EXPECT_EQ(q.push(item, queue_t::budget::exceed, stamp_with(1), start), r::pushed);
    q.deactivate();
    EXPECT_EQ(q.push(item, queue_t::budget::exceed, stamp_with(1), start), r::inactive);
    EXPECT_EQ(stamps, 6);
}

// Only the push that finds the consumer idle starts it; the consumer is idle
// again only once a take found nothing.
TEST(SendQueue, TheConsumerIsStartedOncePerIdleStretch)
{
    using queue_t = concurrent_queue<int>;
    queue_t q(100, 1000);
    const auto enforce = queue_t::budget::enforce;
    int v = 0;
    bool start = false;
    // The first push on a fresh queue finds the consumer idle.
    push(q, v, 1, enforce, &start);
    EXPECT_TRUE(start);
    for (int i = 0; i < 5; ++i) {
        push(q, v, 1, enforce, &start);
        EXPECT_FALSE(start);
    }
    std::vector<int> taken;
    // Six items are stored; four are taken, so the consumer has not yet found the queue empty.
    EXPECT_EQ(q.take(taken, 4), 4u);
    push(q, v, 1, enforce, &start);
    EXPECT_FALSE(start);  // it has not found the queue empty yet
    EXPECT_EQ(q.take(taken, 4), 3u);
    // This empty take makes the consumer idle, so the next push starts it.
    EXPECT_EQ(q.take(taken, 4), 0u);
    push(q, v, 1, enforce, &start);
    EXPECT_TRUE(start);
    // A start that could not be carried out is handed out again.
    q.give_back_start();
    push(q, v, 1, enforce, &start);
    EXPECT_TRUE(start);
    q.deactivate();
    EXPECT_EQ(q.take(taken, 4), 0u);
    push(q, v, 1, enforce, &start);
    // After deactivate the push is refused as inactive and reports no start.
    EXPECT_FALSE(start);
}

// Producers on several threads and a consumer that runs only when a push
// started it, as the control loop does: never two starts outstanding at
// once, every item taken once, places rising in take order, and one start
// per stretch the consumer found empty.
TEST(SendQueue, ProducersOnManyThreadsStartOneConsumerAtATime)
{
    using queue_t = concurrent_queue<uint32_t>;
    constexpr int PRODUCERS = 6, EACH = 5000;
    // Count and budget both fit every item, so every enforced push must succeed.
    queue_t q(PRODUCERS * EACH, PRODUCERS * EACH);
    // outstanding counts starts not yet taken up by the consumer, and most_outstanding is the
    // highest it reached.
    std::atomic<int> outstanding{0}, most_outstanding{0};
    std::atomic<int> starts{0};
    std::atomic<bool> produced{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < EACH; ++i) {
                uint32_t item = 0;
                bool start = false;
                ASSERT_EQ(q.push(item, queue_t::budget::enforce,
                                 [](uint32_t& it, uint32_t place) {
                                     it = place;
                                     return std::size_t{1};
                                 },
                                 start),
                          queue_t::push_result::pushed);
                if (start) {
                    ++starts;
                    const int now = ++outstanding;
                    // The compare-exchange loop raises most_outstanding to now unless another
                    // thread already stored more.
                    int most = most_outstanding.load();
                    while (now > most && !most_outstanding.compare_exchange_weak(most, now)) {
                    }
                }
            }
        });
    std::vector<uint32_t> taken;
    int empty_takes = 0;
    std::thread consumer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (outstanding.load() == 0) {
                // outstanding is read again after produced, so a start raised by the last pushes
                // is not missed.
                if (produced && outstanding.load() == 0)
                    return;
                std::this_thread::yield();
                continue;
            }
            // Started: take until the queue is found empty, then idle.
            --outstanding;
            std::vector<uint32_t> batch;
            while (q.take(batch, 7) > 0) {
                // Each item cost one byte, so releasing the batch size returns the byte count to
                // zero by the end.
                q.release(batch.size());
                taken.insert(taken.end(), batch.begin(), batch.end());
                batch.clear();
            }
            // Each drain ends on exactly one empty take, so empty takes must match starts.
            ++empty_takes;
        }
    });
    for (auto& t : producers)
        t.join();
    produced = true;
    consumer.join();
    EXPECT_EQ(most_outstanding.load(), 1);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(PRODUCERS * EACH));
    for (std::size_t i = 0; i < taken.size(); ++i)
        ASSERT_EQ(taken[i], i);
    EXPECT_EQ(starts.load(), empty_takes);
    EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
