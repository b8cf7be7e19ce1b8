// Complete sessions per second through the real binary, against a bare
// TLS 1.2 handshake loop run in the same process on the same machine with
// the same driver thread count, RSA key size (2048) and suite. A session is
// add-connection, both TLS legs, HELLO/VERSION, INVITE/INVITE_OK, the first
// datagram each way, then remove-connection (so the run never meets the
// session limit). Each session costs the gateway two handshakes, so the
// bound is handshakes/s / 2. Printed beside the rate: the gateway's CPU per
// session (utime + stime from /proc; goal <= 2.7 ms) and the driver's own,
// each also as cores busy, which shows which side limits the rate; the
// gateway's context switches per session over the phase; and the latency a
// client sees from its TLS connect to its INVITE_OK.
//
//   bench_sessions [--threads 4] [--seconds 10] [--baseline-seconds 5] [--config Key=Value]...
//                  [--sequential-legs 0|1] [--sessions N] [--binary PATH] [--hold SECONDS]
// --sessions: exactly N sessions instead of a time (for counts per session);
// --binary: another build of the gateway; --hold: pauses before the session
// phase and after it, printing the gateway's pid, so that a tracer can
// attach to the gateway for exactly the phase (see session_counts.sh).
#include "GatewayProcess.h"
#include "ProcessProbe.h"
#include "SessionDriver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace session_bench;
using clock_type = std::chrono::steady_clock;

namespace {

struct Options {
    unsigned threads = 4;
    double seconds = 10;
    double baseline_seconds = 5;
    std::vector<std::string> config;  // extra gateway configuration lines
    bool sequential_legs = false;
    uint64_t sessions = 0;  // 0: run for seconds
    std::string binary;
    double hold = 0;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--threads")
            o.threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
        else if (a == "--seconds")
            o.seconds = std::atof(argv[i + 1]);
        else if (a == "--baseline-seconds")
            o.baseline_seconds = std::atof(argv[i + 1]);
        else if (a == "--sequential-legs")
            o.sequential_legs = std::atoi(argv[i + 1]) != 0;
        else if (a == "--config")
            o.config.push_back(argv[i + 1]);
        else if (a == "--sessions")
            o.sessions = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--binary")
            o.binary = argv[i + 1];
        else if (a == "--hold")
            o.hold = std::atof(argv[i + 1]);
    }
    return o;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// Bare TLS 1.2 handshakes per second: threads clients against one test
// server, every handshake a full one (no resumption), offering only suite.
double handshake_rate(const TestIdentity::ptr& identity, const std::string& suite, unsigned threads,
                      double seconds)
{
    TlsTestServer server(identity);
    std::atomic<uint64_t> done{0}, failed{0};
    const auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                             std::chrono::duration<double>(seconds));
    const auto start = clock_type::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            while (clock_type::now() < end) {
                TlsTestClient client;
                if (!suite.empty())
                    client.set_cipher_list(suite);
                if (client.connect(server.port(), std::nullopt, 10s)) {
                    ++done;
                    server.accept(1s);  // the server's side, dropped
                } else {
                    ++failed;
                }
            }
        });
    for (auto& w : workers)
        w.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    if (failed)
        std::printf("  (%llu handshakes failed)\n", static_cast<unsigned long long>(failed.load()));
    return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    raise_fd_limit();
    std::printf("== sessions through the gateway vs bare TLS handshakes ==\n");
    std::printf("machine: %s\n", machine().c_str());
    std::printf("driver threads: %u\n", o.threads);

    const auto identity = TestIdentity::self_signed("server.bench.kavri.test", 2048);
    GatewayProcess::Options go;
    go.config = GatewayProcess::loopback_config();
    for (const char* line : {"SSLCertKsgSni=gw.bench.kavri.test", "TCPControlMaxConnections=64"})
        go.config.push_back(line);
    go.config.insert(go.config.end(), o.config.begin(), o.config.end());
    go.binary = o.binary;
    GatewayProcess gw(go);
    if (!gw.wait_listening(gw.external_tcp_port()) || !gw.wait_listening(gw.control_port())) {
        std::printf("the gateway did not start\n%s\n", gw.log().c_str());
        return 1;
    }
    const GatewayPorts ports{gw.control_port(), gw.external_tcp_port(), gw.external_udp_port(),
                             gw.internal_udp_port()};

    std::vector<std::unique_ptr<SessionDriver>> drivers;
    for (unsigned t = 0; t < o.threads; ++t) {
        drivers.push_back(std::make_unique<SessionDriver>(ports, identity, t));
        drivers.back()->sequential_legs = o.sequential_legs;
        if (!drivers.back()->connect_broker()) {
            std::printf("broker %u could not connect\n", t);
            return 1;
        }
    }

    // Warm-up: one session, which also tells the suite the gateway
    // negotiates with clients.
    std::string suite;
    {
        BenchSession s;
        std::string error;
        if (!drivers[0]->open(s, error)) {
            std::printf("warm-up session failed: %s\n", error.c_str());
            return 1;
        }
        suite = SessionDriver::cipher_of(s);
        drivers[0]->close(s);
    }
    std::printf("suite: %s (TLS 1.2), RSA 2048 on every side\n", suite.c_str());

    const double handshakes = handshake_rate(identity, suite, o.threads, o.baseline_seconds);
    const double bound = handshakes / 2;
    std::printf("bare handshakes/s:   %9.1f  (bound = %.1f sessions/s)\n", handshakes, bound);

    const auto hold = [&](const char* when) {
        if (o.hold <= 0)
            return;
        std::printf("gateway pid %d: %s in %.1f s\n", static_cast<int>(gw.pid()), when, o.hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
    };
    hold("the session phase starts");
    const uint64_t rss_before = rss_kib(gw.pid());
    const double gateway_cpu_before = cpu_seconds(gw.pid());
    const ContextSwitches switches_before = context_switches(gw.pid());
    const double own_cpu_before = own_cpu_seconds();
    std::mutex mutex;
    std::vector<double> latencies_ms, invite_ok_ms;
    std::atomic<uint64_t> sessions{0}, failures{0}, started{0};
    std::string first_error;
    const auto start = clock_type::now();
    const auto end = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < o.threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<double> mine, mine_invite_ok;
            while (o.sessions ? started++ < o.sessions : clock_type::now() < end) {
                BenchSession s;
                std::string error;
                const auto t0 = clock_type::now();
                const bool ok = drivers[t]->open(s, error);
                const auto t1 = clock_type::now();
                drivers[t]->close(s);
                if (ok) {
                    ++sessions;
                    mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                    mine_invite_ok.push_back(s.connect_to_invite_ok_ms);
                } else {
                    ++failures;
                    std::lock_guard<std::mutex> lock(mutex);
                    if (first_error.empty())
                        first_error = error;
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
            invite_ok_ms.insert(invite_ok_ms.end(), mine_invite_ok.begin(), mine_invite_ok.end());
        });
    for (auto& w : workers)
        w.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    const double gateway_cpu = cpu_seconds(gw.pid()) - gateway_cpu_before;
    const ContextSwitches switches_after = context_switches(gw.pid());
    const double own_cpu = own_cpu_seconds() - own_cpu_before;
    const double rate = static_cast<double>(sessions.load()) / elapsed;

    std::printf("sessions/s:          %9.1f  (%llu sessions in %.1f s", rate,
                static_cast<unsigned long long>(sessions.load()), elapsed);
    if (failures)
        std::printf(", %llu failed, first: %s", static_cast<unsigned long long>(failures.load()), first_error.c_str());
    std::printf(")\n");
    std::printf("set-up latency:      p50 %.2f ms  p99 %.2f ms\n", percentile(latencies_ms, 0.50),
                percentile(latencies_ms, 0.99));
    // Printed without a unit after the figures, so that scripts reading the
    // line above find only it.
    std::printf("client connect to INVITE_OK (ms): p50 %.2f, p99 %.2f\n", percentile(invite_ok_ms, 0.50),
                percentile(invite_ok_ms, 0.99));
    std::printf("mean per step (ms):");
    for (std::size_t i = 0; i < SessionDriver::STEP_NAMES.size(); ++i) {
        double sum = 0;
        for (const auto& d : drivers)
            sum += d->step_ms[i];
        std::printf("%s %s %.2f", i ? ";" : "", SessionDriver::STEP_NAMES[i],
                    sessions ? sum / static_cast<double>(sessions.load()) : 0.0);
    }
    std::printf("\n");
    std::printf("sessions/s / bound:  %9.2f\n", bound > 0 ? rate / bound : 0);
    const double per_session = sessions ? 1000.0 / static_cast<double>(sessions.load()) : 0.0;
    std::printf("gateway CPU:         %9.2f ms per session  (%.2f cores busy)\n", gateway_cpu * per_session,
                gateway_cpu / elapsed);
    std::printf("driver CPU:          %9.2f ms per session  (%.2f cores busy of %u)\n", own_cpu * per_session,
                own_cpu / elapsed, std::thread::hardware_concurrency());
    const double n = sessions ? static_cast<double>(sessions.load()) : 1.0;
    std::printf("gateway switches:    %9.2f per session  (%.2f voluntary, %.2f involuntary; %zu threads)\n",
                static_cast<double>(switches_after.voluntary + switches_after.involuntary -
                                    switches_before.voluntary - switches_before.involuntary) / n,
                static_cast<double>(switches_after.voluntary - switches_before.voluntary) / n,
                static_cast<double>(switches_after.involuntary - switches_before.involuntary) / n,
                thread_count(gw.pid()));
    std::fflush(stdout);
    hold("the session phase ended; the release check starts");
    // Removed sessions are held 10 s before they are released; two sweeps
    // later everything of the run should be gone.
    const uint64_t rss_end = rss_kib(gw.pid());
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::printf("gateway RSS: before the run %llu KiB, at its end %llu KiB, 20 s later %llu KiB; open fds %zu\n",
                static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(rss_end),
                static_cast<unsigned long long>(rss_kib(gw.pid())), open_fds(gw.pid()));
    // What the gateway has let go of by now, from its log.
    const std::string log = gw.log();
    const auto count = [&log](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++n;
        return n;
    };
    std::printf("released of %llu sessions: %zu server legs, %zu client legs, %zu pairs, %zu tunnel directions\n",
                static_cast<unsigned long long>(sessions.load() + failures.load() + 1),
                count("Destroying SSIGServerConnection instance"), count("Destroying SSIGClientConnection instance"),
                count("Destroying SSIGConnection instance"), count("Destroying UDPConnection instance"));
    return 0;
}
