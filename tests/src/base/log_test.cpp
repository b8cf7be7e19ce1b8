/*
 * Tests the log as Config sets it up. The file is named in UTC and created only at its first
 * record. A taken rotated name moves on by a millisecond. An unwritable path is reported once on
 * standard error through LogOpenWatch. Rotation happens only when EnableLogRotation is exactly
 * "1". Lines are laid out with padded severities and attributes in a fixed order. The LogFile
 * fixture gives each test its own directory, Config, sink and logger, and removes the sink in
 * TearDown because the Boost.Log core is global and shared by every test.
 */
#include "Config.h"
#include "Log.h"
#include "LogOpenWatch.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <boost/asio/ip/address.hpp>
#include <boost/log/core.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using boost::log::trivial::debug;
using boost::log::trivial::error;
using boost::log::trivial::info;
using boost::log::trivial::warning;
namespace ip = boost::asio::ip;

// Matches a rotated file's full name: the prefix, the UTC date and time with underscores for
// separators, a literal Z, then exactly three millisecond digits.
const char* const FILE_NAME = R"(VevareviDiravad_\d{4}_\d\d_\d\dT\d\d_\d\d_\d\dZ\d{3}\.log)";

// A log sink of its own store writing into a temporary directory.
class LogFile : public ::testing::Test {
protected:
    TempDir tmp;
    vexa::Config config;
    boost::shared_ptr<vexa::Config::sink_t> sink;
    vexa::logger_t lg;

    // The rotation setting is passed on unchanged as text, and the file path is built from LogPath
    // as Config reads it back, not from tmp directly.
    void open(const std::string& rotation)
    {
        config.set("LogPath", tmp.str());
        config.set("EnableLogRotation", rotation);
        sink = config.init_log_file(config.get_as_path("LogPath") +
                                    vexa::Config::DEFAULT_LOG_FILE_NAME_FORMAT);
    }
    // Without this the sink would stay in the global core, and records from later tests would
    // still land in this test's deleted directory.
    void TearDown() override
    {
        if (sink)
            boost::log::core::get()->remove_sink(sink);
    }
    std::vector<std::filesystem::path> log_files()
    {
        // Flushes first so that the listing, and any later read of the files, sees every record
        // logged so far.
        sink->flush();
        return tmp.files("VevareviDiravad_");
    }
};

TEST_F(LogFile, FileIsNamedAtItsFirstRecord)
{
    open("1");
    // No file exists until a record arrives, because the file is opened lazily.
    EXPECT_TRUE(log_files().empty());  // opened lazily
    BOOST_LOG_SEV(lg, info) << "m";
    const auto files = log_files();
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(boost::regex_match(files[0].filename().string(), boost::regex(FILE_NAME)))
        << files[0];
    // A record with no session log id shows the all-zero id, and "info" is padded to seven
    // characters.
    EXPECT_TRUE(boost::regex_match(
        TempDir::read(files[0]),
        boost::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z 0{8}-0{4}-0{4}-0{4}-0{12}> info    : m\n)")))
        << TempDir::read(files[0]);
}

TEST_F(LogFile, NamesAndStampsAreUtc)
{
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    open("0");
    const auto before = std::chrono::system_clock::now();
    BOOST_LOG_SEV(lg, info) << "m";
    const auto files = log_files();
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    ASSERT_EQ(1u, files.size());
    // The expected hour comes from a time just before the record, converted with gmtime_r, as
    // "T%H_" for the name and "T%H:" for the line.
    std::time_t t = std::chrono::system_clock::to_time_t(before);
    std::tm utc {};
    ::gmtime_r(&t, &utc);
    char hour[8];
    std::strftime(hour, sizeof hour, "T%H_", &utc);
    char line_hour[8];
    std::strftime(line_hour, sizeof line_hour, "T%H:", &utc);
    // (A run across an hour boundary is not worth guarding against.)
    EXPECT_NE(std::string::npos, files[0].filename().string().find(hour)) << files[0];
    EXPECT_NE(std::string::npos, TempDir::read(files[0]).find(line_hour));
}

// Files opened within one millisecond keep their contents each: a taken
// name moves on by a millisecond, carrying into the next second.
TEST(LogFileName, ATakenNameMovesOnAndNothingIsReplaced)
{
    TempDir tmp;
    const std::string dir = tmp.slash();
    const std::string active = dir + vexa::Config::DEFAULT_LOG_FILE_NAME_FORMAT;
    timeval at {};
    at.tv_sec = 1700000000;  // 2023-11-14T22:13:20Z
    // Millisecond 998, the same for all three renames: the first name takes 998, the second moves
    // to 999, and the third carries into the next second as 000.
    at.tv_usec = 998500;
    for (const char* text : {"first", "second", "third"}) {
        // Recreates the active file each round, so every rename has a fresh file to move.
        tmp.write(vexa::Config::DEFAULT_LOG_FILE_NAME_FORMAT, text);
        vexa::rename_log_file(dir, at);
    }
    EXPECT_FALSE(std::filesystem::exists(active));
    auto files = tmp.files("VevareviDiravad_");
    ASSERT_EQ(3u, files.size());
    // The date fields are zero-padded, so sorting by path puts the names in time order, matching
    // the expected arrays.
    std::sort(files.begin(), files.end());
    const char* expected_names[] = {"VevareviDiravad_2023_11_14T22_13_20Z998.log",
                                    "VevareviDiravad_2023_11_14T22_13_20Z999.log",
                                    "VevareviDiravad_2023_11_14T22_13_21Z000.log"};
    const char* expected_texts[] = {"first", "second", "third"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(expected_names[i], files[i].filename().string());
        EXPECT_EQ(expected_texts[i], TempDir::read(files[i]));
    }
}

// Records are dropped; standard error hears of it once, naming the file and
// the reason, however many records are lost.
TEST_F(LogFile, UnwritableDirectoryDoesNotThrowAndIsSaidOnce)
{
    config.set("EnableLogRotation", "1");
    // tmp.write creates a regular file, so a path beneath it can never be opened and fails with
    // "Not a directory".
    const std::string file = tmp.write("not-a-directory", "") + "/VevareviDiravad_.log";
    sink = config.init_log_file(file);
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(BOOST_LOG_SEV(lg, error) << "lost");
    EXPECT_NO_THROW(BOOST_LOG_SEV(lg, error) << "lost again");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("Cannot open the log file " + file +
                  ": Not a directory; its records are dropped until it can be opened\n",
              said);
}

// Once per failure streak: again only after an opening succeeded.
TEST(LogOpenWatch, SaysEachFailureStreakOnce)
{
    // failed() prints on the first failure of a streak and stays silent after it, until opened()
    // ends the streak. Here failed, failed, opened, opened, failed, failed prints exactly two
    // lines.
    vexa::LogOpenWatch watch("/nowhere/VevareviDiravad_.log");
    ::testing::internal::CaptureStderr();
    watch.failed();
    watch.failed();
    watch.opened();
    watch.opened();
    watch.failed();
    watch.failed();
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The expected line is built by message() with the reason text, so only the count and
    // placement of lines are checked here.
    const std::string line = watch.message("No such file or directory");
    EXPECT_EQ(line + line, said);
}

TEST_F(LogFile, RotationOnlyWhenEnabledExactly)
{
    const std::string line(200, 'x');
    // Neither "true" nor an empty value turns rotation on: only the exact text "1" does.
    for (const char* setting : {"0", "true", "", "1"}) {
        SCOPED_TRACE(std::string("EnableLogRotation=\"") + setting + "\"");
        TempDir dir;
        vexa::Config c;
        c.set("EnableLogRotation", setting);
        auto s = c.init_log_file(dir.slash() + vexa::Config::DEFAULT_LOG_FILE_NAME_FORMAT);
        // About 2.4 MiB; the millisecond in the name keeps the second file apart.
        for (int i = 0; i < 10500; ++i) {
            BOOST_LOG_SEV(lg, info) << line;
            if (i == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        s->flush();
        // Removing and dropping the sink before listing keeps this round's records apart from the
        // next setting's directory.
        boost::log::core::get()->remove_sink(s);
        s.reset();
        const auto files = dir.files("VevareviDiravad_");
        const size_t expected = std::string(setting) == "1" ? 2 : 1;
        ASSERT_EQ(expected, files.size());
        for (const auto& f : files)
            EXPECT_TRUE(boost::regex_match(f.filename().string(), boost::regex(FILE_NAME))) << f;
        if (expected == 2) {
            // The first listed file must stay within 2097152 bytes, that is 2 MiB, once rotation
            // has split the output.
            EXPECT_LE(std::filesystem::file_size(files[0]), 2097152u);
        }
    }
}

// Layout of one line, against a capture in the same formatter.
TEST(LogLayout, SeveritiesArePadded)
{
    LogCapture cap;
    vexa::logger_t lg;
    BOOST_LOG_SEV(lg, warning) << "w";
    BOOST_LOG_SEV(lg, info) << "i";
    BOOST_LOG_SEV(lg, debug) << "d";
    BOOST_LOG_SEV(lg, boost::log::trivial::trace) << "t";
    BOOST_LOG_SEV(lg, boost::log::trivial::fatal) << "f";
    // Captured lines come back in logging order, one per record.
    const auto lines = cap.lines();
    ASSERT_EQ(5u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("> warning : w"));
    EXPECT_NE(std::string::npos, lines[1].find("> info    : i"));
    EXPECT_NE(std::string::npos, lines[2].find("> debug   : d"));
    EXPECT_NE(std::string::npos, lines[3].find("> trace   : t"));
    EXPECT_NE(std::string::npos, lines[4].find("> fatal   : f"));
}

TEST(LogLayout, AttributesInFixedOrder)
{
    vexa::Config config;  // adds the UTC time stamp, as at start-up
    LogCapture cap;
    vexa::logger_t lg;
    const vexa::tcp_endpoint_t server(ip::make_address("10.0.0.5"), 4172);
    const vexa::tcp_endpoint_t client(ip::make_address("192.0.2.1"), 50000);
    const vexa::udp_endpoint_t userver(ip::make_address("::1"), 55000);
    const vexa::udp_endpoint_t uclient(ip::make_address("10.1.1.1"), 4172);
    // Added in another order than they print.
    BOOST_LOG_SEV(lg, debug) << VEXA_LOG_SESSION_ID("AAAAAAAAAAAA")
                             << boost::log::add_value(vexa::log_attr::UdpClientEndPoint, uclient)
                             << boost::log::add_value(vexa::log_attr::ClientEndPoint, client)
                             << VEXA_LOG_SESSION_LOG_ID("6f1c2a4e-1111-2222-3333-444455556666")
                             << boost::log::add_value(vexa::log_attr::UdpServerEndPoint, userver)
                             << boost::log::add_value(vexa::log_attr::ServerEndPoint, server)
                             << "msg";
    BOOST_LOG_SEV(lg, info) << VEXA_LOG_SESSION_ID("BBBBBBBBBBBB") << "only session";
    const auto lines = cap.lines();
    ASSERT_EQ(2u, lines.size());
    // regex_match must match the whole line. The fields print in a fixed order (TCP server, TCP
    // client, UDP server, UDP client, then session), whatever order they were added in.
    EXPECT_TRUE(boost::regex_match(
        lines[0],
        boost::regex(R"(\S+Z 6f1c2a4e-1111-2222-3333-444455556666> debug   : )"
                     R"(\[S: 10\.0\.0\.5:4172\] \[C: 192\.0\.2\.1:50000\] \[S: ::1:55000\] )"
                     R"(\[C: 10\.1\.1\.1:4172\] \[Sess: AAAAAAAAAAAA\] msg)")))
        << lines[0];
    // With no session log id the zero id appears, and the session field is the only bracket before
    // the message.
    EXPECT_NE(std::string::npos,
              lines[1].find(" 00000000-0000-0000-0000-000000000000> info    : [Sess: BBBBBBBBBBBB] "
                            "only session"))
        << lines[1];
}

TEST(LogLayout, EndpointText)
{
    // IPv6 addresses get no brackets, and port 0 is still written.
    EXPECT_EQ("::1:80", vexa::endpoint_text(vexa::tcp_endpoint_t(ip::make_address("::1"), 80)));
    EXPECT_EQ("127.0.0.1:0",
              vexa::endpoint_text(vexa::udp_endpoint_t(ip::make_address("127.0.0.1"), 0)));
}

}  // namespace
