// What floods at the client-facing port cost an honest client and the
// gateway, through the real binary on loopback. Figures, never pass/fail:
//
//  distant   handshakes a client completes whose every flight after its
//            ClientHello leaves 100 ms late (a distant client), while
//            strangers open zero-byte connections as fast as they can from
//            many addresses, at MaxConnections 100, 1000 and the default;
//  evict     stranger TLS handshakes, one after the other, until a client
//            that completed TLS and has not sent its HELLO is closed, from 1
//            and from 16 addresses, at MaxConnections 10 and 1000;
//  residual  a gateway with 90 % of MaxConnections (1000) filed: the stranger
//            handshakes per second that keep honest newcomers out, as the
//            share of an honest client's tries (one per 100 ms) that fail;
//  cost      gateway memory per silent connection, CPU per zero-byte connect
//            and per stranger handshake, and the log's growth per 1,000
//            stranger handshakes (LogLevel 2, the default) with and without a
//            refused HELLO.
//
//   bench_floods [--only distant|evict|residual|cost] [--seconds S] [--quick]
//                [--binary PATH]
// --seconds: each flood's length (default 20); --quick: a short run of each
// part at small sizes, to check the bench works; --binary: another build of
// the gateway (today's, say) for comparison.
#include "GatewayProcess.h"
#include "ProcessProbe.h"
#include "SessionDriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace session_bench;

namespace {

const char* const GATEWAY_NAME = "gw.bench.kavri.test";

struct Settings {
    std::string only;
    int seconds = 20;
    bool quick = false;
    std::string binary;
};

std::unique_ptr<GatewayProcess> start_gateway(const Settings& s, const std::string& max_connections,
                                              const std::vector<std::string>& extra = {})
{
    GatewayProcess::Options o;
    o.binary = s.binary;
    o.config = GatewayProcess::loopback_config();
    for (const char* line : {"SSLCertKsgSni=gw.bench.kavri.test", "LogLevel=2", "SsigMaxNoActivitySeconds=3600",
                             "TCPControlMaxConnections=64"})
        o.config.push_back(line);
    if (!max_connections.empty())
        o.config.push_back("MaxConnections=" + max_connections);
    o.config.insert(o.config.end(), extra.begin(), extra.end());
    auto gw = std::make_unique<GatewayProcess>(o);
    if (!gw->wait_listening(gw->external_tcp_port()) || !gw->wait_listening(gw->control_port()))
        throw std::runtime_error("the gateway did not start");
    return gw;
}

// A TCP connect from the loopback source address; -1 on failure. Not
// blocking: the connect is under way when it returns.
int connect_from(unsigned short port, const std::string& source, bool blocking = true)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && (blocking || errno != EINPROGRESS))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void close_with_reset(int fd)
{
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// Strangers opening zero-byte connections as fast as the gateway accepts
// them from `sources` addresses: each thread keeps 512 connects under way
// (the backlog stays full: a connect it drops waits a second for its
// retransmission, as a remote flood's would), and holds at most hold/threads of the
// completed ones open, its oldest reset beyond that.
class ZeroByteFlood {
public:
    ZeroByteFlood(unsigned short port, unsigned threads, std::size_t hold, std::size_t sources)
    {
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([=] { run(port, t, threads, hold / threads, sources); });
    }
    ~ZeroByteFlood() { stop(); }
    void stop()
    {
        stopping = true;
        for (auto& w : workers)
            if (w.joinable())
                w.join();
    }
    // Connects completed.
    std::size_t connects() const { return made.load(); }

private:
    void run(unsigned short port, unsigned t, unsigned threads, std::size_t hold, std::size_t sources)
    {
        std::vector<pollfd> connecting;
        std::deque<int> open;
        std::size_t i = t;
        while (!stopping) {
            while (connecting.size() < 512) {
                const int fd = connect_from(port, loopback_source(10000 + i % sources), false);
                i += threads;
                if (fd >= 0)
                    connecting.push_back({fd, POLLOUT, 0});
            }
            if (::poll(connecting.data(), connecting.size(), 10) <= 0)
                continue;
            for (std::size_t k = 0; k < connecting.size();) {
                if (connecting[k].revents == 0) {
                    ++k;
                    continue;
                }
                const int fd = connecting[k].fd;
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
                connecting[k] = connecting.back();
                connecting.pop_back();
                if (error != 0) {
                    ::close(fd);
                    continue;
                }
                ++made;
                open.push_back(fd);
                if (open.size() > hold) {
                    close_with_reset(open.front());
                    open.pop_front();
                }
            }
        }
        for (const pollfd& p : connecting)
            ::close(p.fd);
        for (int fd : open)
            ::close(fd);
    }

    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> made{0};
    std::vector<std::thread> workers;
};

bool closed(TlsTestClient& c)
{
    if (!c.stream() || !c.stream()->is_open())
        return true;
    pollfd p{c.stream()->fd(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1;
}

std::size_t lines_of(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// ---- distant: a 100 ms client under a zero-byte flood ----

void distant(const Settings& s)
{
    std::printf("\n== a client 100 ms away under a zero-byte flood ==\n");
    const std::vector<std::string> maxima = s.quick ? std::vector<std::string>{"100"}
                                                    : std::vector<std::string>{"100", "1000", "5000"};
    for (const std::string& max : maxima) {
        auto gw = start_gateway(s, max);
        const unsigned short port = gw->external_tcp_port();
        const std::size_t places = std::stoul(max) + std::stoul(max) / 10;
        ZeroByteFlood flood(port, 8, std::min<std::size_t>(2 * places + 1000, 14000), 256);
        std::this_thread::sleep_for(2s);
        const std::size_t before = flood.connects();
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::seconds(s.quick ? 5 : s.seconds);
        unsigned tried = 0, done = 0;
        while (std::chrono::steady_clock::now() < until) {
            TlsTestClient c;
            c.set_source("127.0.0.1");
            ++tried;
            done += c.connect_paced(port, GATEWAY_NAME, 100ms, nullptr, 5s) ? 1 : 0;
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = static_cast<double>(flood.connects() - before) / elapsed;
        flood.stop();
        std::printf("MaxConnections %s: %u of %u handshakes completed; flood %.0f connects/s\n", max.c_str(), done,
                    tried, rate);
    }
}

// ---- evict: handshakes until a client between TLS and HELLO is closed ----

void evict(const Settings& s)
{
    std::printf("\n== stranger handshakes until a client through TLS, before its HELLO, is closed ==\n");
    for (const std::string& max : {std::string("10"), std::string("1000")}) {
        if (s.quick && max != "10")
            continue;
        for (const std::size_t sources : {std::size_t(1), std::size_t(16)}) {
            auto gw = start_gateway(s, max);
            const unsigned short port = gw->external_tcp_port();
            TlsTestClient victim;
            if (!victim.connect(port, std::string(GATEWAY_NAME))) {
                std::printf("the victim did not connect\n");
                continue;
            }
            const std::size_t cap = 4 * (std::stoul(max) + std::stoul(max) / 10 + 1);
            std::vector<std::unique_ptr<TlsTestClient>> held;
            const auto start = std::chrono::steady_clock::now();
            const auto until = start + std::chrono::seconds(s.quick ? 5 : s.seconds);
            std::size_t handshakes = 0, refused = 0;
            bool evicted = false;
            while (!evicted && std::chrono::steady_clock::now() < until) {
                auto c = std::make_unique<TlsTestClient>();
                c->set_source(loopback_source(20000 + handshakes % sources));
                if (c->connect(port, std::string(GATEWAY_NAME), 5s)) {
                    ++handshakes;
                    if (held.size() < cap)
                        held.push_back(std::move(c));
                } else {
                    ++refused;
                }
                evicted = closed(victim);
            }
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (evicted)
                std::printf("MaxConnections %s, %zu address(es): evicted after %zu handshakes (%zu refused), %.2f s\n",
                            max.c_str(), sources, handshakes, refused, elapsed);
            else
                std::printf("MaxConnections %s, %zu address(es): not evicted after %zu handshakes (%zu refused), "
                            "%.2f s\n",
                            max.c_str(), sources, handshakes, refused, elapsed);
        }
    }
}

// ---- residual: a full gateway, 90 % filed ----

void residual(const Settings& s)
{
    std::printf("\n== a gateway with 90 %% of its places filed, under TLS-completing strangers ==\n");
    const int max = s.quick ? 100 : 1000;
    auto gw = start_gateway(s, std::to_string(max));
    // Servers that accept the TCP connection and never answer: the sessions
    // stay filed.
    const int mute = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(mute, 4096);
    ::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);
    const unsigned short mute_port = ntohs(a.sin_port);
    ControlBroker broker;
    if (!broker.connect(gw->control_port()) || !broker.init()) {
        std::printf("the broker could not connect\n");
        return;
    }
    const auto identity = TestIdentity::self_signed("server.bench.kavri.test", 2048);
    int filed = 0;
    for (int i = 0; i < max * 9 / 10; ++i)
        filed += broker.add_connection(AddConnection::of(mute_port, TestSessionTag::tovik(identity->der()).text(),
                                                         "conn-" + std::to_string(i)))
                     .empty()
                     ? 0
                     : 1;
    const unsigned short port = gw->external_tcp_port();
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> handshakes{0};
    std::vector<std::thread> strangers;
    for (unsigned t = 0; t < 8; ++t)
        strangers.emplace_back([&, t] {
            std::deque<std::unique_ptr<TlsTestClient>> held;
            for (std::size_t i = t; !stopping; i += 8) {
                auto c = std::make_unique<TlsTestClient>();
                c->set_source(loopback_source(30000 + i % 16));
                if (!c->connect(port, std::string(GATEWAY_NAME), 5s))
                    continue;
                ++handshakes;
                held.push_back(std::move(c));
                if (held.size() > 200)
                    held.pop_front();
            }
        });
    std::this_thread::sleep_for(2s);
    const std::size_t before = handshakes.load();
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(s.quick ? 5 : s.seconds);
    unsigned tried = 0, done = 0;
    while (std::chrono::steady_clock::now() < until) {
        TlsTestClient c;
        ++tried;
        done += c.connect(port, std::string(GATEWAY_NAME), 5s) ? 1 : 0;
        std::this_thread::sleep_for(100ms);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(handshakes.load() - before) / elapsed;
    stopping = true;
    for (auto& t : strangers)
        t.join();
    ::close(mute);
    const int unverified_places = max + max / 10 + 1 - filed;
    std::printf("MaxConnections %d, %d filed: strangers %.0f handshakes/s from 16 addresses; honest client %u of %u "
                "tries got TLS\n",
                max, filed, rate, done, tried);
    std::printf("places left for legs without a verified HELLO: %d, so %.0f handshakes/s keep them within their "
                "3 s grace\n",
                unverified_places, unverified_places / 3.0);
}

// ---- cost: memory, CPU and log per stranger connection ----

void cost(const Settings& s)
{
    std::printf("\n== what a stranger's connection costs the gateway ==\n");
    auto gw = start_gateway(s, "5000");
    const unsigned short port = gw->external_tcp_port();
    const pid_t pid = gw->pid();
    std::this_thread::sleep_for(1s);

    // Silent connections held open.
    const std::size_t silent = s.quick ? 500 : 2000;
    const uint64_t rss_before = rss_kib(pid);
    std::vector<int> held;
    for (std::size_t i = 0; i < silent; ++i) {
        const int fd = connect_from(port, loopback_source(40000 + i % 64));
        if (fd >= 0)
            held.push_back(fd);
    }
    std::this_thread::sleep_for(2s);
    const uint64_t rss_after = rss_kib(pid);
    std::printf("silent connections: %zu held, gateway RSS %llu -> %llu KiB: %.1f KiB each\n", held.size(),
                static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(rss_after),
                held.empty() ? 0.0
                             : static_cast<double>(rss_after - std::min(rss_after, rss_before)) /
                                   static_cast<double>(held.size()));
    for (int fd : held)
        ::close(fd);
    std::this_thread::sleep_for(2s);

    // Zero-byte connects, reset soon after.
    {
        const double cpu_before = cpu_seconds(pid);
        ZeroByteFlood flood(port, 4, 400, 64);
        std::this_thread::sleep_for(std::chrono::seconds(s.quick ? 3 : 10));
        flood.stop();
        std::this_thread::sleep_for(1s);
        const double cpu = cpu_seconds(pid) - cpu_before;
        std::printf("zero-byte connects: %zu, gateway CPU %.2f s: %.1f us each\n", flood.connects(), cpu,
                    flood.connects() ? cpu * 1e6 / static_cast<double>(flood.connects()) : 0.0);
    }

    // TLS handshakes that stop there, then with a HELLO that is refused.
    for (const bool hello : {false, true}) {
        std::this_thread::sleep_for(6s);  // a sweep's summary lands outside the count
        const std::string log_before = gw->log();
        const double cpu_before = cpu_seconds(pid);
        const std::size_t n = s.quick ? 200 : 1000;
        std::atomic<std::size_t> next{0}, done{0};
        std::vector<std::thread> threads;
        const std::string forged = HelloBuilder::for_tag(TestSessionTag::tovik(std::vector<unsigned char>(32, 1)).text(),
                                                         "client-view.kavri.test")
                                       .frame("not-the-rtag");
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (std::size_t i; (i = next++) < n;) {
                    TlsTestClient c;
                    c.set_source(loopback_source(50000 + i % 64));
                    if (!c.connect(port, std::string(GATEWAY_NAME), 5s))
                        continue;
                    if (hello) {
                        c.send(forged);
                        c.read_frame(5s);
                    }
                    ++done;
                }
            });
        for (auto& t : threads)
            t.join();
        // The gateway sees each close and writes what it writes of it.
        std::this_thread::sleep_for(12s);
        const double cpu = cpu_seconds(pid) - cpu_before;
        const std::string log_after = gw->log();
        const std::string added = log_after.substr(std::min(log_before.size(), log_after.size()));
        const double per_thousand = 1000.0 / static_cast<double>(std::max<std::size_t>(1, done.load()));
        std::printf("%s: %zu handshakes, gateway CPU %.0f us each; log +%.0f lines, +%.0f KiB per 1,000\n",
                    hello ? "stranger handshakes with a refused HELLO" : "stranger handshakes, then gone",
                    done.load(), done ? cpu * 1e6 / static_cast<double>(done.load()) : 0.0,
                    static_cast<double>(lines_of(added)) * per_thousand,
                    static_cast<double>(added.size()) * per_thousand / 1024.0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            s.quick = true;
        else if (a == "--only" && i + 1 < argc)
            s.only = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            s.seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--binary" && i + 1 < argc)
            s.binary = argv[++i];
    }
    raise_fd_limit();
    std::printf("== floods at the client-facing port ==\nmachine: %s\ngateway: %s\n", machine().c_str(),
                s.binary.empty() ? "this build" : s.binary.c_str());
    try {
        if (s.only.empty() || s.only == "distant")
            distant(s);
        if (s.only.empty() || s.only == "evict")
            evict(s);
        if (s.only.empty() || s.only == "residual")
            residual(s);
        if (s.only.empty() || s.only == "cost")
            cost(s);
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
