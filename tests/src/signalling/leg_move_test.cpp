// A client leg accepted on one loop whose HELLO is admitted goes on on its
// session's loop (another io_context, on its own thread): the rest of the
// session runs there and nowhere else, the waits and deadlines armed after
// the move fire there, a stop racing the move at any point neither loses
// nor reorders a frame nor leaks the descriptor, and a leg whose client
// already sent more than OpenSSL handed out stays where it is.
#include "LegTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <future>
#include <random>

using namespace legtest;
using vexa::SSIGClientConnection;

namespace {

std::thread::id thread_of(boost::asio::io_context& io)
{
    std::promise<std::thread::id> id;
    boost::asio::post(io, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

std::size_t open_descriptors()
{
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

std::vector<Hop> some_hops(int n)
{
    std::vector<Hop> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Hop{"hop" + std::to_string(i), "1.0", 0});
    return out;
}

std::vector<Hop> one_hop()
{
    return some_hops(1);
}

std::string invite_frame()
{
    const std::string value = tlv_value(0, "invite");
    return tlv_frame(uint32_t(value.size()), value);
}

// The numbered TLV frames a writer hands to the leg, as the client reads them.
vexa::ssig::SSIGMap numbered(int i)
{
    vexa::ssig::SSIGMap map;
    const std::string text = "seq:" + std::to_string(1000 + i);
    map.add(vexa::ssig::SSIGMap::type_of("data"), std::vector<uint8_t>(text.begin(), text.end()));
    map.command_value = 9;
    return map;
}

int number_of(const std::string& frame)
{
    const std::size_t at = frame.find("seq:");
    return at == std::string::npos ? -1 : std::stoi(frame.substr(at + 4, 4)) - 1000;
}

class LegMoveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        identity();
        set_config("SSLRefuseClientOnSniMismatch", "0");
        fresh();
        accept_thread = thread_of(accepting.io);
        session_thread = thread_of(session.io);
    }
    // A new host and timings; the loops stay.
    void fresh()
    {
        if (leg)
            leg->stop();
        leg.reset();
        client.reset();
        if (host)
            host->clear();
        host = make_tagged_host();
        host->session_loop = &session.io;
        timings = vexa::SSIGLegTimings();
        timings.hello_wait = boost::posix_time::seconds(10);
    }
    void TearDown() override
    {
        if (leg)
            leg->stop();
        accepting.stop();
        session.stop();
        host->clear();
        leg.reset();
    }

    bool open()
    {
        client = std::make_unique<TlsClient>(acceptor.local_endpoint().port());
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(accepting.io);
        acceptor.accept(*socket);
        leg = std::make_shared<SSIGClientConnection>(host, socket, accepting.io, timings);
        leg->start();
        return client->handshake();
    }
    // A round's end: the test lets go of the leg, its client and the host's
    // hold, and the leg is freed.
    void drop_round()
    {
        std::weak_ptr<SSIGClientConnection> weak = leg;
        leg.reset();
        client.reset();
        host->clear();
        EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
    }
    // Every descriptor the legs and clients had is closed, moved ones too.
    void expect_descriptors_back_to(std::size_t descriptors)
    {
        EXPECT_TRUE(wait_until([&] { return open_descriptors() <= descriptors; }))
            << open_descriptors() << " open, " << descriptors << " before";
    }
    FakeHost::Forward wait_forward()
    {
        EXPECT_TRUE(wait_until([&] { return !host->forwards().empty(); })) << host->calls();
        return host->forwards().empty() ? FakeHost::Forward{} : host->forwards().front();
    }
    // The host's calls from the admission on: the admission on the accept
    // loop, every later one on expected.
    void expect_calls_after_admission_on(std::thread::id expected)
    {
        bool admitted = false;
        for (const FakeHost::Call& c : host->call_threads()) {
            if (c.text.rfind("admit(", 0) == 0) {
                EXPECT_EQ(c.thread, accept_thread) << c.text;
                admitted = true;
            } else if (admitted) {
                EXPECT_EQ(c.thread, expected) << c.text;
            }
        }
        EXPECT_TRUE(admitted) << host->calls();
    }

    // Its sink must outlive the legs' threads.
    LegLog log;
    IoThreads accepting{1};
    IoThreads session{1};
    std::thread::id accept_thread, session_thread;
    boost::asio::ip::tcp::acceptor acceptor{accepting.io, {boost::asio::ip::address_v4::loopback(), 0}};
    std::shared_ptr<FakeHost> host;
    vexa::SSIGLegTimings timings;
    std::shared_ptr<SSIGClientConnection> leg;
    std::unique_ptr<TlsClient> client;
};

TEST_F(LegMoveTest, AnAdmittedLegRunsTheRestOfItsSessionOnTheServerLegsLoop)
{
    ASSERT_TRUE(open());
    EXPECT_EQ(&leg->get_loop(), &accepting.io);
    ASSERT_TRUE(client->send(make_hello(host->rtag, one_hop())));
    FakeHost::Forward fwd = wait_forward();
    EXPECT_EQ(fwd.type, VEXA_XML_TYPE_HELLO);
    EXPECT_EQ(&leg->get_loop(), &session.io);
    EXPECT_EQ(fwd.thread, session_thread);

    // The forward's completion reads on, there.
    fwd.completion(boost::system::error_code());
    ASSERT_TRUE(client->send(invite_frame()));
    ASSERT_TRUE(wait_until([&] { return host->called("invite;"); })) << host->calls();

    // The server leg's frames go out in order, their completions run there.
    std::mutex m;
    std::vector<std::thread::id> completed;
    for (int i = 0; i < 3; ++i)
        leg->handle_server_ksdp_ssig(numbered(i), [&](const boost::system::error_code& ec) {
            EXPECT_FALSE(ec);
            std::lock_guard<std::mutex> l(m);
            completed.push_back(std::this_thread::get_id());
        });
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(number_of(client->read_tlv_frame()), i);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> l(m);
        return completed.size() == 3;
    }));
    for (std::thread::id t : completed)
        EXPECT_EQ(t, session_thread);
    expect_calls_after_admission_on(session_thread);

    // A stop from here closes the connection from there.
    leg->stop();
    EXPECT_TRUE(client->wait_closed());
}

TEST_F(LegMoveTest, WaitsAndDeadlinesArmedAfterTheMoveFireOnTheNewLoop)
{
    const struct {
        const char* name;
        bool server_never_connects;
        const char* call;
    } cases[] = {
        {"the wait for the server leg runs out", true, "remove_pending;"},
        {"the close after the leg's own FAIL", false, "deadline_close(after_fail);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        host->connected_mode = c.server_never_connects ? FakeHost::Connected::STORED : FakeHost::Connected::AT_ONCE;
        timings.hello_wait = boost::posix_time::milliseconds(300);
        timings.fail_close_delay = boost::posix_time::milliseconds(300);
        ASSERT_TRUE(open());
        ASSERT_TRUE(client->send(make_hello(host->rtag, one_hop())));
        if (!c.server_never_connects) {
            FakeHost::Forward fwd = wait_forward();
            fwd.completion(boost::system::error_code());
            // A REJECT now is answered with a FAIL; the leg closes a while after.
            ASSERT_TRUE(client->send(post_frame("<KAVRI><REJECT /></KAVRI>")));
            EXPECT_TRUE(parse_fail(client->read_http_frame()).ok);
        }
        EXPECT_TRUE(client->wait_closed());
        ASSERT_TRUE(wait_until([&] { return host->called(c.call); })) << host->calls();
        EXPECT_EQ(&leg->get_loop(), &session.io);
        expect_calls_after_admission_on(session_thread);
    }
}

TEST_F(LegMoveTest, AStopRacingTheMoveLosesNoFrameKeepsTheirOrderAndLeaksNothing)
{
    // The loops' reactors open their own descriptors with their first
    // socket: counted after that.
    { boost::asio::ip::tcp::socket warm(session.io); }
    const std::size_t descriptors = open_descriptors();
    std::mt19937 random(25);
    int moved = 0, stayed = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fresh();
        ASSERT_TRUE(open());
        const unsigned stop_after = random() % 3000;
        const int frames = int(random() % 6);
        std::atomic<bool> go{false};
        // One writer hands the leg numbered frames while another stops it,
        // both at a random point of the HELLO's handling.
        std::thread writer([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < frames; ++i)
                leg->handle_server_ksdp_ssig(numbered(i), vexa::ssig_complete_handler_t());
        });
        std::thread stopper([&] {
            while (!go) std::this_thread::yield();
            const auto until = Clock::now() + std::chrono::microseconds(stop_after);
            while (Clock::now() < until) {
            }
            leg->stop();
        });
        ASSERT_TRUE(client->send(make_hello(host->rtag, one_hop())));
        go = true;
        writer.join();
        stopper.join();

        // What the client gets is the writer's frames in order, a prefix of
        // them, then the close.
        int next = 0;
        for (;;) {
            const std::string frame = client->read_tlv_frame(200);
            if (frame.empty())
                break;
            EXPECT_EQ(number_of(frame), next);
            ++next;
        }
        EXPECT_TRUE(client->wait_closed());
        if (&leg->get_loop() == &session.io) {
            ++moved;
            expect_calls_after_admission_on(session_thread);
        } else {
            ++stayed;
        }
        drop_round();
    }
    // Every descriptor the legs and clients had is closed, the moved ones too.
    expect_descriptors_back_to(descriptors);
    // Both roads were taken (each is likely in 60 rounds; not required).
    RecordProperty("moved", moved);
    RecordProperty("stayed", stayed);
}

TEST_F(LegMoveTest, ALegWhoseClientSentMoreThanOpenSslHandedOutStays)
{
    // The HELLO and an INVITE in one record: after the HELLO (longer than
    // its type and its header's first read, 512 bytes), OpenSSL still holds
    // the INVITE, which a wait on another loop would never see.
    ASSERT_TRUE(open());
    const std::string hello = make_hello(host->rtag, some_hops(9));
    ASSERT_GT(hello.size(), 4u + 512u);
    ASSERT_TRUE(client->send(hello + invite_frame()));
    FakeHost::Forward fwd = wait_forward();
    EXPECT_EQ(fwd.type, VEXA_XML_TYPE_HELLO);
    EXPECT_EQ(&leg->get_loop(), &accepting.io);
    EXPECT_EQ(fwd.thread, accept_thread);
    fwd.completion(boost::system::error_code());
    ASSERT_TRUE(wait_until([&] { return host->called("invite;"); })) << host->calls();
    expect_calls_after_admission_on(accept_thread);
}


TEST_F(LegMoveTest, WhatTheClientDoesRightAfterItsHelloIsHeardOnTheLoopTheLegMovedTo)
{
    // Each act comes while the HELLO is handled and the leg moves, before
    // the HELLO's forward completes; the leg reads it only after that, on
    // the session's loop, and neither misses it nor waits for the sweep.
    const struct {
        const char* name;
        std::function<void(TlsClient&)> act;
        const char* call;
    } cases[] = {
        {"an INVITE in its own record", [](TlsClient& c) { ASSERT_TRUE(c.send(invite_frame())); }, "invite;"},
        {"a frame of no known type", [](TlsClient& c) { ASSERT_TRUE(c.send("GARBAGE!")); }, "remove_pending;"},
        {"a FIN", [](TlsClient& c) { c.half_close(); }, "remove_pending;"},
        {"an RST", [](TlsClient& c) { c.reset(); }, "remove_pending;"},
    };
    { boost::asio::ip::tcp::socket warm(session.io); }
    const std::size_t descriptors = open_descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ASSERT_TRUE(open());
        ASSERT_TRUE(client->send(make_hello(host->rtag, one_hop())));
        c.act(*client);
        {
            // The forward's completion holds the leg.
            FakeHost::Forward fwd = wait_forward();
            ASSERT_EQ(fwd.type, VEXA_XML_TYPE_HELLO);
            EXPECT_EQ(&leg->get_loop(), &session.io);
            fwd.completion(boost::system::error_code());
        }
        EXPECT_TRUE(wait_until([&] { return host->called(c.call); })) << host->calls();
        expect_calls_after_admission_on(session_thread);
        leg->stop();
        drop_round();
    }
    expect_descriptors_back_to(descriptors);
}

TEST_F(LegMoveTest, ALegMovesToALoopBusyForSecondsAndGoesOnThereInOrderOnceItIsFree)
{
    ASSERT_TRUE(open());
    // The session's loop is held by a handler until the test lets it go
    // (at least a second, at most a minute).
    std::promise<void> busy, release;
    std::shared_future<void> released = release.get_future().share();
    auto free = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(session.io, [&busy, released, free] {
        busy.set_value();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        released.wait_for(std::chrono::minutes(1));
        *free = true;
    });
    busy.get_future().wait();
    ASSERT_TRUE(client->send(make_hello(host->rtag, one_hop())));
    // The move itself needs nothing of the busy loop's thread.
    EXPECT_TRUE(wait_until([&] { return &leg->get_loop() == &session.io; }));
    // Frames and a stop handed over meanwhile wait there, in their order.
    for (int i = 0; i < 3; ++i)
        leg->handle_server_ksdp_ssig(numbered(i), vexa::ssig_complete_handler_t());
    leg->stop();
    EXPECT_TRUE(client->silent_for(200));
    EXPECT_FALSE(*free);
    release.set_value();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(number_of(client->read_tlv_frame(10000)), i);
    EXPECT_TRUE(*free);
    EXPECT_TRUE(client->wait_closed());
    expect_calls_after_admission_on(session_thread);
}

TEST_F(LegMoveTest, TheServerLegTheClientAndAStopAllRacingTheMoveLeaveOneLoopInOrderAndNothingOpen)
{
    // Around a HELLO's admission and move, at random points: the server
    // leg's handshake completes (its callback), the server leg writes
    // frames, the client sends its INVITE or goes (FIN or RST) or does
    // nothing, and the broker stops the leg, or does not.
    { boost::asio::ip::tcp::socket warm(session.io); }
    const std::size_t descriptors = open_descriptors();
    std::mt19937 random(2525);
    int moved_legs = 0;
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fresh();
        host->connected_mode = FakeHost::Connected::STORED;
        ASSERT_TRUE(open());
        const unsigned connect_after = random() % 2000, stop_after = random() % 4000;
        const bool stops = random() % 3 != 0;
        const int frames = int(random() % 5);
        const int act = int(random() % 4);
        std::atomic<bool> go{false};
        auto spin = [](unsigned us) {
            const auto until = Clock::now() + std::chrono::microseconds(us);
            while (Clock::now() < until) {
            }
        };
        std::thread server([&] {
            while (!go) std::this_thread::yield();
            spin(connect_after);
            // Fired once the leg waits for it (or never, for a leg stopped first).
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (!host->fire_connected(true) && !leg->is_stopped() && !host->called("remove_pending;") &&
                   Clock::now() < until)
                std::this_thread::yield();
            for (int i = 0; i < frames; ++i)
                leg->handle_server_ksdp_ssig(numbered(i), vexa::ssig_complete_handler_t());
        });
        std::thread stopper([&] {
            while (!go) std::this_thread::yield();
            spin(stop_after);
            if (stops)
                leg->stop();
        });
        ASSERT_TRUE(client->send(make_hello(host->rtag, one_hop())));
        go = true;
        switch (act) {
        case 0: client->send(invite_frame()); break;
        case 1: client->half_close(); break;
        case 2: client->reset(); break;
        default: break;
        }
        server.join();
        stopper.join();
        // The HELLO's forward, if it went, completes: the leg reads on.
        for (FakeHost::Forward& f : host->forwards()) {
            if (f.completion)
                f.completion(boost::system::error_code());
        }

        if (act != 2) {
            // Whatever of the server's frames the client gets comes in order.
            int next = 0;
            for (;;) {
                const std::string frame = client->read_tlv_frame(200);
                if (frame.empty())
                    break;
                EXPECT_EQ(number_of(frame), next);
                ++next;
            }
        }
        const bool moved = &leg->get_loop() == &session.io;
        moved_legs += moved;
        // A leg stopped before its HELLO was read was never admitted.
        if (host->called("admit("))
            expect_calls_after_admission_on(moved ? session_thread : accept_thread);
        leg->stop();
        if (act != 2) {
            EXPECT_TRUE(client->wait_closed());
        }
        drop_round();
    }
    expect_descriptors_back_to(descriptors);
    RecordProperty("moved", moved_legs);
}

}  // namespace
