// The cost of one log record as a session writes it: the log set up as the
// program sets it up (the file sink with rotation and
// LogLevel 2), each thread with its own logger, like a connection, writing
// records that carry a session's log id and id and an endpoint into a real
// file. Printed per record: wall time (noisy on a shared machine; count
// instructions with callgrind instead, see below) and allocations (malloc,
// calloc and realloc, which the log library uses directly, and operator new).
// System calls per record: run it under strace -f -c.
//
//   bench_log [--threads 1] [--records 100000] [--dir DIR]
//
// Instructions per record: the difference of two callgrind runs, e.g.
//   valgrind --tool=callgrind bench_log --records 2000, and --records 12000,
//   (total Ir of the second minus the first) / (10000 * threads).
//
// With the replacements below in view, optimising GCC pairs every inlined
// delete with malloc and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "Config.h"
#include "Log.h"
#include "Startup.h"

#include <boost/asio/ip/address.hpp>
#include <boost/log/core.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);

void* malloc(size_t size) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
}

void* operator new(std::size_t size)
{
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

namespace trivial = boost::log::trivial;
namespace ip = boost::asio::ip;

struct Options {
    unsigned threads = 1;
    unsigned records = 100000;  // per thread
    std::string dir;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--threads")
            o.threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
        else if (a == "--records")
            o.records = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
        else if (a == "--dir")
            o.dir = argv[i + 1];
    }
    return o;
}

// One connection's records, in the three shapes a session writes most: a
// leg's (its endpoint and log id), the negotiation's (session id and log
// id), and one with all three.
void write_records(unsigned thread, unsigned records)
{
    vexa::logger_t lg;
    const std::string log_id = "6f1c2a4e-1111-2222-3333-4444555566" + std::to_string(10 + thread);
    const std::string session_id = "Q2xpZW50U2Vzc2lvbg" + std::to_string(thread);
    const vexa::tcp_endpoint_t server(ip::make_address("10.20.30.40"), 4172);
    const vexa::tcp_endpoint_t client(ip::make_address("192.0.2.17"), static_cast<unsigned short>(50000 + thread));
    for (unsigned i = 0; i < records; ++i) {
        switch (i % 3) {
        case 0:
            BOOST_LOG_SEV(lg, trivial::info)
                << boost::log::add_value(vexa::log_attr::ServerEndPoint, server)
                << VEXA_LOG_SESSION_LOG_ID(log_id) << "Sending KAVRI_INVITE_OK message to the client ...";
            break;
        case 1:
            BOOST_LOG_SEV(lg, trivial::info)
                << VEXA_LOG_SESSION_ID(session_id) << VEXA_LOG_SESSION_LOG_ID(log_id)
                << "Session " << session_id << " established, tunnel " << i;
            break;
        default:
            BOOST_LOG_SEV(lg, trivial::info)
                << boost::log::add_value(vexa::log_attr::ClientEndPoint, client)
                << VEXA_LOG_SESSION_ID(session_id) << VEXA_LOG_SESSION_LOG_ID(log_id)
                << "Received a KAVRI_HELLO message: session-id = " << session_id;
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    std::string dir = o.dir;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        dir = std::string(tmp ? tmp : "/tmp") + "/bench_log." + std::to_string(::getpid());
    }
    std::filesystem::create_directories(dir);

    // As the program's entry sets the log up.
    vexa::Config& config = *vexa::Config::get_instance();
    config.set("LogPath", dir);
    config.set("EnableLogRotation", "1");
    config.cache_backend_sink(
        config.init_log_file(config.get_as_path("LogPath") + vexa::Config::DEFAULT_LOG_FILE_NAME_FORMAT));
    vexa::set_log_filter("2");

    // The file is opened (and renamed) at the first record; not measured.
    write_records(0, 1);

    const uint64_t allocations_before = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < o.threads; ++t)
        threads.emplace_back(write_records, t, o.records);
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t allocated = allocations.load() - allocations_before;

    const double total = static_cast<double>(o.threads) * o.records;
    std::printf("threads %u, records %.0f: %.0f ns per record (wall), %.2f allocations per record\n",
                o.threads, total, seconds * 1e9 / total, static_cast<double>(allocated) / total);

    uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        bytes += entry.file_size();
    std::printf("log files in %s: %ju bytes\n", dir.c_str(), bytes);
    if (o.dir.empty())
        std::filesystem::remove_all(dir);
    return 0;
}
