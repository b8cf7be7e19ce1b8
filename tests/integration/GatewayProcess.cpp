/*
 * Starts the gateway binary as a child process in a fresh temporary directory, picks loopback
 * ports for it, and reads back what the child leaves there (log files, stdout.txt, stderr.txt). In
 * the listening mode the constructor spawns, then wait_started polls /proc/net/tcp until sockets
 * owned by the child listen on both TCP ports. If the child ended because a bind found its address
 * in use, the constructor kills it, removes the directory, rewrites the port lines and spawns
 * again. running() reaps the child without blocking and records its exit status or signal;
 * wait_exit, kill_now and the retry loop all depend on that record and on the reaped flag.
 */
#include "GatewayProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kavri_test {

namespace {

// Binds 127.0.0.1:port (0: any) for a moment; the port bound, or 0.
unsigned short try_bind(int type, unsigned short port)
{
    // A throwaway socket: closing it at once frees the port again, so the result only says nothing
    // held the port at that moment.
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // With port 0 the kernel chooses the port and getsockname reads it back into addr, so the
    // number returned is the one actually bound.
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    // 0 means the socket, bind or lookup failed, for instance because the port is taken; take() in
    // free_ports drops it.
    return ok ? ntohs(addr.sin_port) : 0;
}

// The lowest port the kernel hands out for outgoing connections.
unsigned ephemeral_low()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0, high = 0;
    // Falls back to 32768 when the file is missing or cannot be parsed.
    return (in >> low >> high) ? low : 32768;
}

}  // namespace

unsigned short free_port(int type)
{
    // free_ports throws rather than return fewer than count ports, so front() always exists.
    return free_ports(type, 1).front();
}

std::vector<unsigned short> free_ports(int type, std::size_t count)
{
    // Below the ephemeral range: the tests' own outgoing connections, and
    // other tests' port-0 binds, never take a port picked here before the
    // gateway binds it.
    static std::mutex mutex;
    // Seeded once per process and shared by every call; the mutex guards it.
    static std::mt19937 pick(std::random_device{}());
    const unsigned low = ephemeral_low();
    std::vector<unsigned short> ports;
    auto take = [&](unsigned short port) {
        // Skips failed binds (0) and repeats, so the result holds count distinct ports.
        if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    };
    // The random range is the 10000 ports just below the ephemeral range; requiring low above
    // 12000 keeps it above 2000, e.g. low 32768 gives 22768 to 32767.
    if (low > 12000) {
        std::lock_guard<std::mutex> lock(mutex);
        std::uniform_int_distribution<unsigned> in_range(low - 10000, low - 1);
        for (int attempt = 0; attempt < 400 && ports.size() < count; ++attempt)
            take(try_bind(type, static_cast<unsigned short>(in_range(pick))));
    }
    // Fallback to kernel-chosen ports, which may come from the ephemeral range; still short after
    // 100 tries, the call throws.
    for (int attempt = 0; attempt < 100 && ports.size() < count; ++attempt)
        take(try_bind(type, 0));
    if (ports.size() < count)
        throw std::runtime_error("free_ports failed");
    return ports;
}

bool is_listening(unsigned short port)
{
    // Receives the "ADDRESS:PORT" column, both in hexadecimal.
    char local[32];
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            // "  sl  local_address rem_address   st ..."; state 0A is LISTEN.
            unsigned slot = 0, state = 0;
            char remote[64];
            // Rows that do not parse, or are not in state 0A, are skipped.
            if (std::sscanf(line.c_str(), " %u: %31s %63s %x", &slot, local, remote, &state) != 4 ||
                state != 0x0A)
                continue;
            const std::string addr = local;
            const std::size_t colon = addr.rfind(':');
            // The port follows the last colon, in hexadecimal: "0100007F:1F90" is port 0x1F90,
            // 8080.
            if (colon == std::string::npos ||
                std::strtoul(addr.c_str() + colon + 1, nullptr, 16) != port)
                continue;
            const std::string host = addr.substr(0, colon);
            if (host == "0100007F" || host.find_first_not_of('0') == std::string::npos ||
                host == "0000000000000000FFFF00000100007F")
                return true;
        }
    }
    return false;
}

namespace {

// Same order as the ports array in port_lines: two UDP ports, then two TCP ports.
const char* const PORT_KEYS[] = {"ExternalUDPPort", "InternalUDPPort", "ExternalTCPPort", "TCPControlPort"};

// The four port lines, each port of a type different from the other.
std::vector<std::string> port_lines()
{
    // The two ports of one type always differ; the UDP and TCP picks are made independently of
    // each other.
    const std::vector<unsigned short> udp = free_ports(SOCK_DGRAM, 2);
    const std::vector<unsigned short> tcp = free_ports(SOCK_STREAM, 2);
    const unsigned short ports[] = {udp[0], udp[1], tcp[0], tcp[1]};
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i)
        lines.push_back(std::string(PORT_KEYS[i]) + "=" + std::to_string(ports[i]));
    return lines;
}

// The socket inodes of a process's descriptors.
std::vector<unsigned long> socket_inodes(pid_t pid)
{
    std::vector<unsigned long> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
    if (DIR* d = ::opendir(fd_dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            char target[64];
            // readlink does not terminate the text; reading one byte less leaves room for the
            // terminator written below.
            const ssize_t n = ::readlink((fd_dir + e->d_name).c_str(), target, sizeof target - 1);
            unsigned long inode = 0;
            // Only links of the form "socket:[inode]" count; other descriptors are ignored.
            if (n > 0 && (target[n] = '\0', std::sscanf(target, "socket:[%lu]", &inode) == 1))
                inodes.push_back(inode);
        }
        ::closedir(d);
    }
    return inodes;
}

// True when a socket of pid listens on the TCP port (any local address).
bool listens(pid_t pid, unsigned short port)
{
    std::vector<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            unsigned slot = 0, state = 0, local_port = 0;
            unsigned long inode = 0;
            char local[64], remote[64], queues[64], timer[64], retransmits[16], uid[16], timeout[16];
            // Splits address and port in the pattern itself and reads through the inode column;
            // all 11 fields must convert.
            if (std::sscanf(line.c_str(), " %u: %63[0-9A-Fa-f]:%x %63s %x %63s %63s %15s %15s %15s %lu", &slot,
                            local, &local_port, remote, &state, queues, timer, retransmits, uid, timeout,
                            &inode) != 11 ||
                state != 0x0A || local_port != port)
                continue;
            // The child's descriptors are listed lazily, only once a listening row for the port
            // has been found.
            if (inodes.empty())
                inodes = socket_inodes(pid);
            // Matching the inode ties the listener to this process, so another process listening
            // on the same port does not count.
            if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
                return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> GatewayProcess::loopback_config()
{
    std::vector<std::string> lines = {
        "ExternalBindIP=127.0.0.1",
        "InternalBindIP=127.0.0.1",
        "TCPControlBindIP=127.0.0.1",
    };
    for (auto& l : port_lines())
        lines.push_back(std::move(l));
    lines.push_back("SSLCertMinKeyLength=2048");
    // A relative path, resolved against the child's working directory that spawn sets.
    lines.push_back("SSLCertPath=./certs/");
    return lines;
}

namespace {

std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The stored copy is what setting() and port() read, so it must follow any port rewrite made
// below.
GatewayProcess::GatewayProcess(Options options) : config(options.config)
{
    // spawn mode: no waiting for listeners and no retry.
    if (options.start == Options::Start::spawn) {
        spawn(options);
        return;
    }
    for (int attempt = 1;; ++attempt) {
        spawn(options);
        const std::string failure = wait_started();
        if (failure.empty())
            return;
        // Retries only while attempts remain, the child has already ended, and its output names an
        // address-in-use bind; a child that timed out while still running is not retried.
        const bool retry = attempt < START_ATTEMPTS && !running() && port_was_taken();
        // Built before kill_now and remove_dir, because log() and output_text() read files in the
        // directory that remove_dir deletes.
        const std::string why = "the gateway did not start (attempt " + std::to_string(attempt) + "): " +
                                failure + "\n--- log ---\n" + log() + "--- output ---\n" + output_text();
        kill_now();
        remove_dir();
        if (!retry)
            throw std::runtime_error(why);
        // Fresh ports for every key the harness picks; the rest stays.
        std::vector<std::string> fresh = port_lines();
        // Each line starting with a picked key plus "=" gets the fresh value, e.g.
        // "ExternalTCPPort=40001" becomes the new ExternalTCPPort line; repeated lines of one key
        // are all replaced, other lines stay.
        for (auto& line : config)
            for (const auto& f : fresh)
                if (line.rfind(f.substr(0, f.find('=') + 1), 0) == 0)
                    line = f;
        options.config = config;
        // Clears the previous child's record so running() looks at the new child rather than the
        // reaped one.
        child = -1;
        reaped = false;
        exit_status = -1;
        term_signal = 0;
    }
}

std::string GatewayProcess::wait_started()
{
    // Generous: a loaded machine under a sanitizer generates the key and
    // starts the listeners in seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // A port that is 0, such as an absent key, counts as listening.
    const unsigned short signalling = external_tcp_port(), control = control_port();
    for (;;) {
        if ((signalling == 0 || listens(child, signalling)) && (control == 0 || listens(child, control)))
            return "";
        if (!running())
            return "the process ended";
        if (std::chrono::steady_clock::now() > deadline)
            return "no listener within 90 s";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool GatewayProcess::port_was_taken() const
{
    const char* taken = ": bind: Address already in use";
    return log().find(taken) != std::string::npos || output_text().find(taken) != std::string::npos;
}

void GatewayProcess::remove_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
}

void GatewayProcess::spawn(const Options& given)
{
    Options options = given;
    // mkdtemp replaces the trailing XXXXXX in place, inside tmpl's buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavri-gw-XXXXXX").string();
    if (!::mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp failed");
    tmp = tmpl;

    bool has_log_path = false;
    for (const auto& l : options.config)
        has_log_path = has_log_path || l.rfind("LogPath", 0) == 0;
    const std::string conf = (tmp / "gateway.conf").string();
    {
        std::ofstream out(conf);
        for (const auto& l : options.config)
            out << l << "\n";
        // Without this line the child's logs would not land in tmp, where log() looks for them.
        if (!has_log_path)
            out << "LogPath=" << tmp.string() << "\n";
    }
    if (!options.env.count("TMPDIR"))
        options.env["TMPDIR"] = tmp.string();

    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are made.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!options.env.count(entry.substr(0, entry.find('='))))
            env_strings.push_back(entry);
    }
    for (const auto& kv : options.env)
        env_strings.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    // envp points into env_strings, which stays alive through fork until execve in the child.
    for (auto& e : env_strings)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    const std::string binary = options.binary.empty() ? std::string(VEVAREVIDIRAVAD_BINARY) : options.binary;
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    // argument takes precedence over pass_config; with neither, the binary gets no argument.
    if (options.argument)
        argv.push_back(const_cast<char*>(options.argument->c_str()));
    else if (options.pass_config)
        argv.push_back(const_cast<char*>(conf.c_str()));
    argv.push_back(nullptr);
    rlimit lim {};
    if (options.nofile) {
        lim.rlim_cur = options.nofile->first;
        lim.rlim_max = options.nofile->second;
    }
    const std::string out_path = (tmp / "stdout.txt").string();
    const std::string err_path = (tmp / "stderr.txt").string();
    const std::string dir = options.cwd.empty() ? tmp.string() : options.cwd.string();

    // Computed before fork as the bound of the fallback close loop, capped at 1 << 20.
    const int max_fd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20));
    child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // If either file fails to open, the child keeps the test process's standard output and
        // error.
        if (out >= 0 && err >= 0) {
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::close(out);
            ::close(err);
        }
        // Nothing of the test process goes with it: an inherited listener
        // would look like the gateway's own, and an inherited connection
        // would keep a peer from seeing the test close its end.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < max_fd; ++fd)
                ::close(fd);
        // Distinct exit codes tell a failed chdir (126), setrlimit (125) and execve (127) apart
        // through wait_exit.
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        if (options.nofile && ::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            ::_exit(125);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

GatewayProcess::~GatewayProcess()
{
    kill_now();
    remove_dir();
}

std::string GatewayProcess::log() const
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code overload turns a missing directory into an empty log instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(tmp, ec))
        if (e.path().filename().string().rfind("VevareviDiravad_", 0) == 0)
            files.push_back(e.path());
    // Sorted by path, so files are joined in the lexical order of their names.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files)
        text += read_file(f);
    return text;
}

std::string GatewayProcess::setting(const std::string& key) const
{
    std::string value;
    for (const auto& l : config)
        if (l.rfind(key + "=", 0) == 0)
            value = l.substr(key.size() + 1);
    return value;
}

unsigned short GatewayProcess::port(const std::string& key) const
{
    const std::string v = setting(key);
    const unsigned long n = std::strtoul(v.c_str(), nullptr, 10);
    // A missing or non-numeric value parses as 0; values above 65535 also give 0.
    return n <= 65535 ? static_cast<unsigned short>(n) : 0;
}

bool GatewayProcess::wait_listening(unsigned short port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (listens(child, port))
            return true;
        if (!running() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::chrono::milliseconds GatewayProcess::cpu_time() const
{
    // Fields 14 and 15 of /proc/<pid>/stat, after the parenthesised name.
    const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    // The last ')' is used because the process name inside the parentheses may itself contain ')'
    // or spaces.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return std::chrono::milliseconds(0);
    // Skipping ") " starts the stream at field 3; the loop drops fields 3 to 13, leaving utime and
    // stime, fields 14 and 15.
    std::istringstream fields(stat.substr(end + 2));
    std::string skip;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    fields >> utime >> stime;
    const long hz = ::sysconf(_SC_CLK_TCK);
    // Clock ticks to milliseconds: with hz 100, 250 ticks give 2500 ms.
    return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(hz));
}

std::size_t GatewayProcess::open_descriptors() const
{
    std::size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(child) + "/fd").c_str())) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

std::string GatewayProcess::stdout_text() const
{
    return read_file(tmp / "stdout.txt");
}

std::string GatewayProcess::stderr_text() const
{
    return read_file(tmp / "stderr.txt");
}

std::string GatewayProcess::output_text() const
{
    return stdout_text() + stderr_text();
}

bool GatewayProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (log().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool GatewayProcess::running()
{
    if (reaped)
        return false;
    int status = 0;
    // WNOHANG: 0 means still running; -1 returns false without marking the child reaped.
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
        reaped = true;
        if (WIFEXITED(status))
            exit_status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            term_signal = WTERMSIG(status);
        return false;
    }
    return r == 0;
}

std::optional<int> GatewayProcess::wait_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // exit_status stays -1 when the child ended by a signal, so this yields nothing then.
    if (exit_status < 0)
        return std::nullopt;
    return exit_status;
}

void GatewayProcess::kill_now()
{
    // child > 0 keeps kill away from 0 and -1, which would signal a process group or every
    // process.
    if (child > 0 && running()) {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        reaped = true;
        term_signal = SIGKILL;
    }
}

}  // namespace kavri_test
