// The relay in-process on loopback: forwarded datagrams per second and loss
// at full speed for 1 to 10000 tunnels and several payload sizes, one-way
// latency at fixed rates, and the same load through a bare recvfrom/sendto
// forwarder (no look-up, no tag check) as the system-call limit. The cost
// section ("bench_relay cost" runs it alone; "bench_relay cost 50000" only at
// that rate, 0 for full speed) sets the relay beside the bare forwarder and
// a one-thread forwarder that checks each tag with the relay's engine, run
// by run: forwarded datagrams per second, CPU time, futex calls and context
// switches of the forwarding threads per datagram, and median latency, as
// the median of three rounds.
#include "AESGCM.h"
#include "Config.h"
#include "Startup.h"
#include "UDPServer.h"
#include "relay_load.h"
#include "thread_usage.h"

#include <boost/asio/io_service.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

using namespace relay_load;

namespace {

const uint64_t FULL_SPEED_COUNT = 200000;

Keys keys_for(uint32_t i)
{
    Keys k;
    k.key.resize(16);
    for (size_t b = 0; b < 16; ++b)
        k.key[b] = static_cast<unsigned char>(i * 13 + b);
    k.salt = 0x1000 + i;
    k.spi = 0x80000000u + i;
    return k;
}

// Fresh datagrams for the tunnels of one relay: datagram j of a set goes to
// tunnel j % tunnels (round robin) with that tunnel's next sequence number,
// which carries on from set to set, so that no set replays what an earlier
// one sent. Each carries its index in the set for the latency.
class Streams {
public:
    explicit Streams(uint32_t tunnels) : next(tunnels, 1), sealers(tunnels) {}

    std::vector<bytes> make(size_t count, size_t payload, bool clear)
    {
        std::vector<bytes> out(count);
        for (size_t j = 0; j < count; ++j) {
            const uint32_t t = static_cast<uint32_t>(j % next.size());
            if (!sealers[t])
                sealers[t].reset(new Sealer(keys_for(t)));
            sealers[t]->seal(next[t]++, static_cast<uint32_t>(j), payload, clear, out[j]);
        }
        return out;
    }

private:
    std::vector<uint32_t> next;
    std::vector<std::unique_ptr<Sealer>> sealers;
};

struct Relay {
    boost::asio::io_service loop;
    boost::shared_ptr<vexa::UDPServer> server;
    std::vector<vexa::UDPServer::tunnel_ptr> tunnels;
    Relay(uint32_t count, uint16_t target_port, bool clear)
    {
        server = boost::make_shared<vexa::UDPServer>(loop, "127.0.0.1", "0", "127.0.0.1", "0");
        server->start();
        const boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), target_port);
        for (uint32_t i = 0; i < count; ++i) {
            const Keys k = keys_for(i);
            const std::string id = std::to_string(i);
            tunnels.push_back(server->setup_client_to_server_tunnel(
                target, htonl(k.spi), k.salt, std::vector<char>(k.key.begin(), k.key.end()), clear ? 1 : 0, 0,
                "rtag" + id, "conn" + id, "sid" + id, "log" + id, boost::function<void(eSESSION_STATE)>(),
                boost::function<void(const std::string&)>()));
        }
    }
    ~Relay() { server->stop(); }
    // What the tunnels' sequence windows dropped so far: 0 unless the load replays.
    uint64_t drops() const
    {
        uint64_t n = 0;
        for (const auto& t : tunnels)
            n += t->get_window_drops();
        return n;
    }
};

// One thread: recvfrom, sendto to the fixed target.
class BareForwarder {
public:
    BareForwarder(uint16_t target_port) : in(open_socket("127.0.0.1", 0, 100)), target(make_addr("127.0.0.1", target_port))
    {
        worker = std::thread([this] {
            pthread_setname_np(pthread_self(), "bare-fwd");
            char buf[2048];
            while (running.load()) {
                const ssize_t n = recv(in, buf, sizeof buf, 0);
                if (n >= 36)
                    sendto(in, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            }
        });
    }
    ~BareForwarder()
    {
        running.store(false);
        worker.join();
        close(in);
    }
    uint16_t port() const { return local_port(in); }

private:
    int in;
    sockaddr_in target;
    std::atomic<bool> running{true};
    std::thread worker;
};

// One thread as the bare forwarder, but each datagram's tag is checked
// first with the engine the relay uses (AESGCM::create with the tunnel's
// key and salt, found by SPI in an array: the cheapest look-up there is);
// one that fails is dropped. What the relay's own check costs beyond it is
// the relay's look-up, window, counters and threads.
class GcmForwarder {
public:
    GcmForwarder(uint16_t target_port, uint32_t tunnels)
        : in(open_socket("127.0.0.1", 0, 100)), target(make_addr("127.0.0.1", target_port))
    {
        for (uint32_t i = 0; i < tunnels; ++i) {
            const Keys k = keys_for(i);
            engines.push_back(vexa::AESGCM::create(std::vector<char>(k.key.begin(), k.key.end()), k.salt));
        }
        worker = std::thread([this] {
            pthread_setname_np(pthread_self(), "gcm-fwd");
            unsigned char buf[2048];
            while (running.load()) {
                const ssize_t n = recv(in, buf, sizeof buf, 0);
                if (n < 36)
                    continue;
                uint32_t spi;
                std::memcpy(&spi, buf, 4);
                const uint32_t t = ntohl(spi) - keys_for(0).spi;
                if (t < engines.size() && engines[t]->authenticate(buf, static_cast<unsigned>(n)) == 0)
                    sendto(in, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            }
        });
    }
    ~GcmForwarder()
    {
        running.store(false);
        worker.join();
        close(in);
    }
    uint16_t port() const { return local_port(in); }

private:
    int in;
    sockaddr_in target;
    std::vector<boost::shared_ptr<vexa::AESGCM>> engines;
    std::atomic<bool> running{true};
    std::thread worker;
};

void print(const char* what, uint32_t tunnels, size_t payload, const Result& r)
{
    std::printf("%-26s tunnels=%-6u payload=%-5zu sent=%-7llu recv=%-7llu fwd/s=%9.0f loss=%6.2f%%", what, tunnels,
                payload, static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.received), r.rate(),
                100.0 * r.loss());
    if (r.p50_us > 0)
        std::printf(" p50=%.1fus p99=%.1fus p99.9=%.1fus", r.p50_us, r.p99_us, r.p999_us);
    std::printf("\n");
    std::fflush(stdout);
}

// One run's figures for one forwarder; cpu_us, futex and switches per
// datagram forwarded (futex -1: not countable here); drops: datagrams the
// relay's windows dropped (the load must never replay).
struct Figures {
    double rate = 0, loss = 0, cpu_us = 0, futex = -1, switches = 0, p50_us = 0, drops = 0;
};

Figures measure(const ThreadUsage& usage, const std::vector<bytes>& d, int source, const sockaddr_in& to, int sink,
                double rate, const Relay* relay = nullptr)
{
    const uint64_t drops_before = relay ? relay->drops() : 0;
    const ThreadUsage::Totals before = usage.read();
    const Result r = run(d, false, source, to, sink, rate);
    const ThreadUsage::Totals after = usage.read();
    Figures f;
    f.rate = r.rate();
    f.loss = r.loss();
    f.p50_us = r.p50_us;
    f.drops = relay ? double(relay->drops() - drops_before) : 0;
    if (r.received > 0) {
        f.cpu_us = (after.cpu_seconds - before.cpu_seconds) * 1e6 / r.received;
        if (before.futex_calls >= 0 && after.futex_calls >= 0)
            f.futex = double(after.futex_calls - before.futex_calls) / r.received;
        f.switches = double(after.context_switches - before.context_switches) / r.received;
    }
    return f;
}

Figures median(std::vector<Figures> runs)
{
    auto mid = [&runs](double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : runs)
            v.push_back(f.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    Figures m;
    m.rate = mid(&Figures::rate);
    m.loss = mid(&Figures::loss);
    m.cpu_us = mid(&Figures::cpu_us);
    m.futex = mid(&Figures::futex);
    m.switches = mid(&Figures::switches);
    m.p50_us = mid(&Figures::p50_us);
    for (const Figures& f : runs)
        m.drops += f.drops;  // the total: anything but 0 spoils the figures
    return m;
}

// The relay (client to server) and the bare forwarder, one after the other
// under the same load, at 200 and 1200 bytes, 1 and 10000 tunnels, full
// speed and 20k and 50k datagrams per second (one second each). Each cell
// sends datagrams the relay has not seen: the tunnels' sequence numbers go
// on from cell to cell and round to round.
void cost_section(int source, int sink, uint16_t sink_port, const std::vector<double>& only_rates)
{
    const int ROUNDS = 3;
    const uint64_t SATURATION_COUNT = 200000;
    const std::vector<double> RATES = only_rates.empty() ? std::vector<double>{0, 20000, 50000} : only_rates;
    const uint32_t TUNNELS[] = {1, 10000};
    const size_t PAYLOADS[] = {200, 1200};
    using key = std::tuple<uint32_t, size_t, double>;
    std::map<key, std::vector<Figures>> bare_runs, gcm_runs, relay_runs;
    std::map<uint32_t, Streams> streams;
    for (uint32_t tunnels : TUNNELS)
        streams.emplace(tunnels, Streams(tunnels));

    for (int round = 0; round < ROUNDS; ++round) {
        for (uint32_t tunnels : TUNNELS) {
            Relay relay(tunnels, sink_port, false);
            const ThreadUsage relay_threads("udp-", 4);
            const sockaddr_in relay_at = make_addr("127.0.0.1", relay.server->get_external_port());
            for (size_t payload : PAYLOADS) {
                for (double rate : RATES) {
                    const uint64_t count = rate > 0 ? static_cast<uint64_t>(rate) : SATURATION_COUNT;
                    // The same datagrams through both: the bare forwarder
                    // does not feed the relay.
                    const std::vector<bytes> d = streams.at(tunnels).make(count, payload, false);
                    {
                        BareForwarder bare(sink_port);
                        const ThreadUsage bare_thread("bare-fwd", 1);
                        bare_runs[key(tunnels, payload, rate)].push_back(
                            measure(bare_thread, d, source, make_addr("127.0.0.1", bare.port()), sink, rate));
                    }
                    {
                        GcmForwarder gcm(sink_port, tunnels);
                        const ThreadUsage gcm_thread("gcm-fwd", 1);
                        gcm_runs[key(tunnels, payload, rate)].push_back(
                            measure(gcm_thread, d, source, make_addr("127.0.0.1", gcm.port()), sink, rate));
                    }
                    relay_runs[key(tunnels, payload, rate)].push_back(
                        measure(relay_threads, d, source, relay_at, sink, rate, &relay));
                }
            }
        }
        std::printf("cost round %d of %d done\n", round + 1, ROUNDS);
        std::fflush(stdout);
    }

    std::printf("== relay beside the bare forwarder and the one-thread tag-checking forwarder (gcm), medians of "
                "%d: CPU us, futex calls and context switches per forwarded datagram; drops: the relay's replay "
                "drops over all rounds, which must be 0 ==\n",
                ROUNDS);
    std::printf("%-7s %-7s %-4s | %-41s | %-41s | %-47s | %s\n", "tunnels", "payload", "rate",
                "bare: fwd/s  cpu-us futex cswch p50-us", "gcm: fwd/s  cpu-us futex cswch p50-us",
                "relay: fwd/s  cpu-us futex cswch p50-us drops",
                "relay/bare fwd/s cpu, relay/gcm cpu, p50 added to bare");
    auto cells = [](const Figures& f) {
        char text[64];
        std::snprintf(text, sizeof text, "%9.0f %7.2f %5.3f %5.3f %6.1f", f.rate, f.cpu_us, f.futex, f.switches,
                      f.p50_us);
        return std::string(text);
    };
    for (uint32_t tunnels : TUNNELS)
        for (size_t payload : PAYLOADS)
            for (double rate : RATES) {
                const Figures b = median(bare_runs[key(tunnels, payload, rate)]);
                const Figures g = median(gcm_runs[key(tunnels, payload, rate)]);
                const Figures r = median(relay_runs[key(tunnels, payload, rate)]);
                char rate_text[16];
                std::snprintf(rate_text, sizeof rate_text, rate > 0 ? "%.0fk" : "sat", rate / 1000);
                std::printf("%-7u %-7zu %-4s | %s | %s | %s %5.0f | %5.2f %5.2f %5.2f", tunnels, payload, rate_text,
                            cells(b).c_str(), cells(g).c_str(), cells(r).c_str(), r.drops,
                            b.rate > 0 ? r.rate / b.rate : 0, b.cpu_us > 0 ? r.cpu_us / b.cpu_us : 0,
                            g.cpu_us > 0 ? r.cpu_us / g.cpu_us : 0);
                if (rate > 0)
                    std::printf(" %+6.1fus", r.p50_us - b.p50_us);
                if (b.loss > 0.001 || g.loss > 0.001 || r.loss > 0.001)
                    std::printf("  (loss bare %.2f%% gcm %.2f%% relay %.2f%%)", 100 * b.loss, 100 * g.loss,
                                100 * r.loss);
                std::printf("\n");
            }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    // "cost" alone runs the cost section; rates after it (per second, 0 for
    // full speed) narrow it to those.
    const bool cost_only = argc > 1 && std::strcmp(argv[1], "cost") == 0;
    std::vector<double> only_rates;
    for (int i = 2; cost_only && i < argc; ++i)
        only_rates.push_back(std::atof(argv[i]));
    vexa::set_log_filter("3");  // warning and above, as the program sets it
    vexa::Config* c = vexa::Config::get_instance();
    c->set("UdpMaxNoActivitySeconds", "180");
    c->set("EnableRoamingIP", "1");
    c->set("UdpSocketRxBufSize", "4096");
    c->set("UdpSocketTxBufSize", "2048");

    const int sink = open_socket("127.0.0.1", 0);  // the "server"
    const int source = open_socket("127.0.0.1", 0);  // the "client"
    const uint16_t sink_port = local_port(sink);

    if (cost_only) {
        cost_section(source, sink, sink_port, only_rates);
        close(sink);
        close(source);
        return 0;
    }

    std::map<size_t, double> bare_rate;
    std::printf("== bare forwarder (recvfrom/sendto, one thread) ==\n");
    for (size_t payload : {64, 200, 1200}) {
        BareForwarder bare(sink_port);
        const auto d = Streams(1).make(FULL_SPEED_COUNT, payload, false);
        const Result r = run(d, false, source, make_addr("127.0.0.1", bare.port()), sink, 0);
        bare_rate[payload] = r.rate();
        print("bare full speed", 1, payload, r);
    }

    auto report_drops = [](const Relay& relay) {
        if (relay.drops() != 0)
            std::printf("%-26s the relay dropped %llu as replayed: the figures above are spoilt\n", "",
                        static_cast<unsigned long long>(relay.drops()));
    };
    std::printf("== relay, full speed, client to server ==\n");
    for (uint32_t tunnels : {1u, 100u, 5000u, 10000u}) {
        Relay relay(tunnels, sink_port, false);
        Streams streams(tunnels);
        for (size_t payload : {64, 200, 1200}) {
            const auto d = streams.make(FULL_SPEED_COUNT, payload, false);
            const Result r = run(d, false, source, make_addr("127.0.0.1", relay.server->get_external_port()), sink, 0);
            print("relay full speed", tunnels, payload, r);
            std::printf("%-26s ratio to bare = %.2f\n", "", bare_rate[payload] > 0 ? r.rate() / bare_rate[payload] : 0);
        }
        report_drops(relay);
    }
    {
        Relay relay(100, sink_port, true);
        const auto d = Streams(100).make(FULL_SPEED_COUNT, 200, true);
        print("relay full speed, clear hdr", 100, 200,
              run(d, true, source, make_addr("127.0.0.1", relay.server->get_external_port()), sink, 0));
        report_drops(relay);
    }

    std::printf("== relay, one-way latency at fixed rates (100 tunnels, payload 200) ==\n");
    for (double rate : {1000.0, 10000.0, 100000.0}) {
        Relay relay(100, sink_port, false);
        const size_t count = static_cast<size_t>(rate);  // one second
        const auto d = Streams(100).make(count, 200, false);
        char what[64];
        std::snprintf(what, sizeof what, "relay at %.0f/s", rate);
        print(what, 100, 200, run(d, false, source, make_addr("127.0.0.1", relay.server->get_external_port()), sink, rate));
        report_drops(relay);
    }
    {
        BareForwarder bare(sink_port);
        const auto d = Streams(1).make(10000, 200, false);
        print("bare at 10000/s", 1, 200, run(d, false, source, make_addr("127.0.0.1", bare.port()), sink, 10000));
    }
    cost_section(source, sink, sink_port, only_rates);
    close(sink);
    close(source);
    return 0;
}
