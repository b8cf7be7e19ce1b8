// The service unit with the built binary in its ExecStart: systemd accepts
// it and rates its exposure at 2.5 or lower, and every system call the
// binary makes over a whole session (strace -f -c, the session driven by the
// example program) is one the unit's system-call filter admits.
#include "CertTestTools.h"
#include "GatewayProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kavri_test::CertTestDir;
using kavri_test::GatewayProcess;
using namespace std::chrono_literals;

const std::string SOURCE_DIR = KAVRI_SOURCE_DIR;
const std::string BINARY = VEVAREVIDIRAVAD_BINARY;
const std::string DEMO = SESSION_DEMO_BINARY;

// The tools come with the test build's packages (scripts/install-deps.sh):
// a missing one is a failure, not a reason to skip.
bool have(const std::string& tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The repository's unit with the built binary in place of the installed one.
std::string unit_with_built_binary()
{
    std::string unit = kavri_test::read_file(SOURCE_DIR + "/packaging/VevareviDiravad.service");
    const std::string exec = "ExecStart=/usr/sbin/VevareviDiravad ";
    const std::size_t at = unit.find(exec);
    EXPECT_NE(std::string::npos, at) << unit;
    if (at != std::string::npos)
        unit.replace(at, exec.size(), "ExecStart=" + BINARY + " ");
    return unit;
}

TEST(ServiceUnit, SystemdVerifiesItAndRatesItsExposureAtMostTwoAndAHalf)
{
    ASSERT_TRUE(have("systemd-analyze")) << "systemd-analyze is missing: install the systemd package (make deps)";
    CertTestDir dir;
    const std::string path = dir.file("VevareviDiravad.service");
    kavri_test::write_file(path, unit_with_built_binary());

    const auto verify = kavri_test::run_command("systemd-analyze verify " + path);
    EXPECT_EQ(0, verify.status) << verify.output;
    EXPECT_EQ("", verify.output);

    const auto security = kavri_test::run_command("systemd-analyze security --offline=true " + path);
    const std::string overall = "Overall exposure level for VevareviDiravad.service: ";
    const std::size_t at = security.output.find(overall);
    ASSERT_NE(std::string::npos, at) << security.output;
    const double exposure = std::strtod(security.output.c_str() + at + overall.size(), nullptr);
    EXPECT_GT(exposure, 0.0) << security.output;
    EXPECT_LE(exposure, 2.5) << security.output;
}

// Every group of `systemd-analyze syscall-filter`, by name ("@default"),
// with its members as listed (calls and "@group" references).
std::map<std::string, std::vector<std::string>> syscall_groups()
{
    const auto r = kavri_test::run_command("systemd-analyze syscall-filter");
    EXPECT_EQ(0, r.status) << r.output;
    std::map<std::string, std::vector<std::string>> groups;
    std::istringstream lines(r.output);
    std::string line, current;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '@') {
            current = line;
        } else if (!current.empty() && line.rfind("    ", 0) == 0 && line.size() > 4 && line[4] != '#') {
            groups[current].push_back(line.substr(4));
        } else if (line.empty()) {
            current.clear();
        }
    }
    return groups;
}

void expand(const std::map<std::string, std::vector<std::string>>& groups, const std::string& item,
            std::set<std::string>& out)
{
    if (item.empty() || item[0] != '@') {
        out.insert(item);
        return;
    }
    const auto g = groups.find(item);
    EXPECT_NE(groups.end(), g) << "no such group: " << item;
    if (g != groups.end())
        for (const auto& member : g->second)
            expand(groups, member, out);
}

// The calls the unit's SystemCallFilter= lines admit: the first line sets
// the allow list, each "~" line takes calls out of it, others add to it.
std::set<std::string> admitted_calls(const std::string& unit)
{
    const auto groups = syscall_groups();
    std::set<std::string> admitted;
    std::istringstream lines(unit);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        const std::string key = "SystemCallFilter=";
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(key.size());
        const bool deny = !value.empty() && value[0] == '~';
        EXPECT_FALSE(first && deny) << "the first filter line must be an allow list: " << line;
        if (deny)
            value.erase(0, 1);
        std::istringstream items(value);
        std::set<std::string> calls;
        for (std::string item; items >> item;)
            expand(groups, item, calls);
        for (const auto& c : calls) {
            if (deny)
                admitted.erase(c);
            else
                admitted.insert(c);
        }
        first = false;
    }
    return admitted;
}

// The system call names of a `strace -c` summary.
std::set<std::string> traced_calls(const std::string& summary)
{
    std::set<std::string> calls;
    std::istringstream lines(summary);
    std::string line;
    int rules = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("------", 0) == 0) {
            ++rules;
            continue;
        }
        if (rules != 1)
            continue;
        std::istringstream fields(line);
        std::string field, last;
        while (fields >> field)
            last = field;
        if (!last.empty())
            calls.insert(last);
    }
    return calls;
}

// The gateway under `strace -f -c`, started on config in dir; the trace
// ends when the gateway is ended by SIGTERM, and strace writes its summary.
class TracedGateway {
public:
    TracedGateway(const CertTestDir& dir, const std::string& config) : m_summary(dir.file("strace.txt"))
    {
        const std::string out = dir.file("gateway-output.txt");
        const std::string cwd = dir.path();
        std::vector<std::string> args = {"strace", "-f", "-c", "-o", m_summary, "--", BINARY, config};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        m_strace = ::fork();
        if (m_strace == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
            if (::chdir(cwd.c_str()) != 0)
                ::_exit(126);
            ::execvp("strace", argv.data());
            ::_exit(127);
        }
    }
    ~TracedGateway()
    {
        if (m_strace > 0 && !m_done) {
            if (const pid_t g = gateway())
                ::kill(g, SIGKILL);
            ::kill(m_strace, SIGKILL);
            ::waitpid(m_strace, nullptr, 0);
        }
    }
    TracedGateway(const TracedGateway&) = delete;
    TracedGateway& operator=(const TracedGateway&) = delete;

    // The traced process (strace's child), 0 while there is none.
    pid_t gateway() const
    {
        std::ifstream children("/proc/" + std::to_string(m_strace) + "/task/" + std::to_string(m_strace) +
                               "/children");
        pid_t pid = 0;
        children >> pid;
        return pid;
    }

    // Whether strace (and so the gateway) still runs.
    bool running()
    {
        if (!m_done && ::waitpid(m_strace, nullptr, WNOHANG) == m_strace)
            m_done = true;
        return !m_done;
    }

    // Ends the gateway and waits for strace's summary; false on timeout.
    bool stop(std::chrono::seconds timeout = 30s)
    {
        const pid_t g = gateway();
        if (g > 0)
            ::kill(g, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(m_strace, nullptr, WNOHANG) == m_strace) {
                m_done = true;
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string summary() const { return kavri_test::read_file(m_summary); }

private:
    std::string m_summary;
    pid_t m_strace = -1;
    bool m_done = false;
};

// Waits until the port listens; false on timeout or once the gateway ended.
bool wait_listening(TracedGateway& gw, unsigned short port, std::chrono::seconds timeout = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!kavri_test::is_listening(port)) {
        if (!gw.running() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The text of every file in dir.
std::string files_in(const std::string& dir)
{
    std::string text;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        text += kavri_test::read_file(e.path().string());
    return text;
}

unsigned short port_in(const std::vector<std::string>& config, const std::string& key)
{
    unsigned short port = 0;
    for (const auto& l : config)
        if (l.rfind(key + "=", 0) == 0)
            port = static_cast<unsigned short>(std::stoi(l.substr(key.size() + 1)));
    return port;
}

TEST(ServiceUnit, ItsSystemCallFilterAdmitsEveryCallOfAWholeSession)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime makes calls of its own, which the shipped binary does not";
#endif
    ASSERT_TRUE(have("systemd-analyze")) << "systemd-analyze is missing: install the systemd package (make deps)";
    ASSERT_TRUE(have("strace")) << "strace is missing: install the strace package (make deps)";
    const std::set<std::string> admitted = admitted_calls(unit_with_built_binary());
    ASSERT_GT(admitted.size(), 100u);

    // Picked ports that another process took before the gateway bound them
    // mean new ports, at most three times; any other failed start fails.
    CertTestDir dir;
    std::unique_ptr<TracedGateway> gw;
    std::string path;
    for (int attempt = 1; attempt <= 3 && !gw; ++attempt) {
        const std::string log_dir = dir.file("log-" + std::to_string(attempt));
        std::filesystem::create_directories(log_dir);
        std::vector<std::string> config = GatewayProcess::loopback_config();
        config.push_back("LogPath=" + log_dir);
        path = dir.file("gateway-" + std::to_string(attempt) + ".conf");
        {
            std::ofstream out(path);
            for (const auto& l : config)
                out << l << "\n";
        }
        auto started = std::make_unique<TracedGateway>(dir, path);
        if (wait_listening(*started, port_in(config, "TCPControlPort")) &&
            wait_listening(*started, port_in(config, "ExternalTCPPort"))) {
            gw = std::move(started);
            break;
        }
        const std::string log = files_in(log_dir);
        ASSERT_FALSE(started->running()) << "the gateway did not listen in time\n" << log;
        ASSERT_NE(std::string::npos, log.find(": bind: Address already in use\n"))
            << log << kavri_test::read_file(dir.file("gateway-output.txt"));
    }
    ASSERT_TRUE(gw) << "three starts found a picked port taken";

    const auto session = kavri_test::run_command(DEMO + " " + path);
    ASSERT_EQ(0, session.status) << session.output;
    ASSERT_TRUE(gw->stop()) << "strace did not end";

    const std::set<std::string> traced = traced_calls(gw->summary());
    ASSERT_GT(traced.size(), 20u) << gw->summary();
    for (const char* expected : {"accept", "recvfrom", "sendto", "epoll_wait"})
        EXPECT_EQ(1u, traced.count(expected)) << expected << "\n" << gw->summary();
    for (const auto& call : traced)
        EXPECT_EQ(1u, admitted.count(call)) << call << " is not admitted by the unit's filter";
}

}  // namespace
