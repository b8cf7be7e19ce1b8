// What the control channel costs the real binary per reply: brokers over
// plain TCP, each asking "get-info" (one request at a time, or a batch of
// them sent at once), and the gateway's threads before any broker and with
// them all connected. Per reply it prints the gateway's context switches
// (all its threads, /proc) and, with --strace 1, its system calls by name
// (strace -f -c attached for the phase only; counts, never times; the
// context switches of such a run are the tracer's, not the gateway's).
//
//   bench_control [--brokers 8] [--replies 2000] [--batch 1] [--strace 0|1]
//                 [--config Key=Value]...
#include "ControlBroker.h"
#include "GatewayProcess.h"
#include "ProcessProbe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kavri_test;
using namespace session_bench;

namespace {

struct Options {
    unsigned brokers = 8;
    unsigned replies = 2000;  // per broker
    unsigned batch = 1;       // requests sent at once before reading their replies
    bool strace = false;
    std::vector<std::string> config;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--brokers")
            o.brokers = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
        else if (a == "--replies")
            o.replies = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
        else if (a == "--batch")
            o.batch = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
        else if (a == "--strace")
            o.strace = std::atoi(argv[i + 1]) != 0;
        else if (a == "--config")
            o.config.push_back(argv[i + 1]);
    }
    return o;
}

std::vector<std::string> tasks(pid_t pid)
{
    std::vector<std::string> out;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

bool traced(pid_t pid)
{
    for (const auto& t : tasks(pid)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + t + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("TracerPid:", 0) == 0 && std::atoi(line.c_str() + 10) == 0)
                return false;
    }
    return true;
}

// strace -f -c attached to every thread of a process until finish().
class SyscallCount {
public:
    SyscallCount(pid_t pid, const std::string& out) : m_out(out)
    {
        m_tracer = ::fork();
        if (m_tracer == 0) {
            const std::string p = std::to_string(pid);
            ::execlp("strace", "strace", "-f", "-c", "-q", "-o", out.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!traced(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Calls per system call name.
    std::map<std::string, long long> finish()
    {
        ::kill(m_tracer, SIGINT);
        int status = 0;
        ::waitpid(m_tracer, &status, 0);
        std::map<std::string, long long> calls;
        std::ifstream in(m_out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;)
                f.push_back(w);
            // % time, seconds, usecs/call, calls, [errors,] name
            if ((f.size() == 5 || f.size() == 6) && std::isdigit(static_cast<unsigned char>(f[3][0])) &&
                f.back() != "total")
                calls[f.back()] = std::atoll(f[3].c_str());
        }
        return calls;
    }

private:
    std::string m_out;
    pid_t m_tracer = -1;
};

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    raise_fd_limit();
    std::printf("== control channel: get-info replies through the gateway ==\n");
    std::printf("machine: %s\n", machine().c_str());
    std::printf("brokers: %u, replies per broker: %u, requests sent at once: %u\n", o.brokers, o.replies, o.batch);

    GatewayProcess::Options go;
    go.config = GatewayProcess::loopback_config();
    go.config.push_back("TCPControlMaxConnections=" + std::to_string(o.brokers + 8));
    go.config.insert(go.config.end(), o.config.begin(), o.config.end());
    GatewayProcess gw(go);
    if (!gw.wait_listening(gw.control_port())) {
        std::printf("the gateway did not start\n%s\n", gw.log().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its threads all started
    const std::size_t threads_before = tasks(gw.pid()).size();

    std::vector<std::unique_ptr<ControlBroker>> brokers;
    for (unsigned b = 0; b < o.brokers; ++b) {
        brokers.push_back(std::make_unique<ControlBroker>());
        // The first complete message makes a plain connection a broker's.
        if (!brokers.back()->connect(gw.control_port()) || !brokers.back()->command("get-info")) {
            std::printf("broker %u could not connect\n", b);
            return 1;
        }
    }
    const std::size_t threads_with = tasks(gw.pid()).size();
    std::printf("gateway threads:     %zu before any broker, %zu with %u brokers\n", threads_before, threads_with,
                o.brokers);

    std::unique_ptr<SyscallCount> count;
    if (o.strace)
        count = std::make_unique<SyscallCount>(gw.pid(), gw.dir().string() + "/strace.out");
    const long long switches_before = static_cast<long long>(context_switches(gw.pid()).total());
    std::atomic<unsigned> failed{0};
    std::vector<std::thread> workers;
    for (unsigned b = 0; b < o.brokers; ++b)
        workers.emplace_back([&, b] {
            ControlBroker& broker = *brokers[b];
            for (unsigned done = 0; done < o.replies;) {
                const unsigned n = std::min(o.batch, o.replies - done);
                std::string requests;
                for (unsigned i = 0; i < n; ++i)
                    requests += ControlBroker::request("get-info", {}, std::to_string(done + i));
                if (!broker.send(requests)) {
                    ++failed;
                    return;
                }
                for (unsigned i = 0; i < n; ++i)
                    if (!broker.read_message(std::chrono::seconds(10))) {
                        ++failed;
                        return;
                    }
                done += n;
            }
        });
    for (auto& w : workers)
        w.join();
    const long long switches = static_cast<long long>(context_switches(gw.pid()).total()) - switches_before;
    const double replies = static_cast<double>(o.brokers) * o.replies;
    if (failed) {
        std::printf("%u brokers failed\n", failed.load());
        return 1;
    }
    if (count) {
        auto calls = count->finish();
        std::printf("per reply (strace):  futex %.2f  epoll_wait %.2f  epoll_ctl %.2f  write %.2f  (%.0f replies)\n",
                    calls["futex"] / replies, calls["epoll_wait"] / replies, calls["epoll_ctl"] / replies,
                    calls["write"] / replies, replies);
        std::printf("every call per reply:");
        for (const auto& c : calls)
            if (c.second > 0)
                std::printf(" %s %.2f", c.first.c_str(), c.second / replies);
        std::printf("\n");
    } else {
        std::printf("per reply:           context switches %.2f  (%.0f replies)\n", switches / replies, replies);
    }
    return 0;
}
