// The log file on its own: where rotation falls (size and local midnight),
// reopening after a failed write or a failed opening, lines from many
// threads across rotations, and a record that survives the process
// aborting right after it was logged.
#include "Config.h"
#include "Log.h"
#include "LogFile.h"

#include "TempDir.h"

#include <boost/log/core.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Renames the active file to "<n>.log" at each opening, n counting up, so
// that every file of a run survives.
class Numbered {
public:
    explicit Numbered(const TempDir& dir) : m_dir(dir.slash()) {}
    std::function<void()> handler()
    {
        return [this] {
            const int n = ++m_opened;
            std::filesystem::rename(m_dir + "active.log", m_dir + std::to_string(n) + ".log");
        };
    }
    int opened() const { return m_opened; }
    std::string read(int n) const { return TempDir::read(m_dir + std::to_string(n) + ".log"); }
    std::string active() const { return m_dir + "active.log"; }

private:
    std::string m_dir;
    std::atomic<int> m_opened{0};
};

bool write_line(vexa::LogFile& file, const std::string& text)
{
    const std::string line = text + "\n";
    return file.write(line.data(), line.size());
}

// A file is closed before the line that would take it, without its line
// break, to the rotation size; so a file reaches the size exactly at most.
TEST(LogFileRotation, BySizeBeforeTheLineThatReachesIt)
{
    TempDir tmp;
    Numbered names(tmp);
    vexa::LogFile file(names.active(), 100, false, names.handler());
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(write_line(file, "line " + std::to_string(i) + "xxx"));  // 10 bytes each
    // In the file as soon as written: nothing is buffered.
    EXPECT_EQ(100u, names.read(1).size());
    EXPECT_EQ(1, names.opened());
    ASSERT_TRUE(write_line(file, "123456789"));
    EXPECT_EQ(2, names.opened());
    EXPECT_EQ("123456789\n", names.read(2));
    // A line longer than the size goes whole into a file of its own.
    ASSERT_TRUE(write_line(file, std::string(300, 'x')));
    EXPECT_EQ(3, names.opened());
    EXPECT_EQ(301u, names.read(3).size());
    ASSERT_TRUE(write_line(file, "after"));
    EXPECT_EQ("after\n", names.read(4));
}

// Local midnight, by the clock handed in: the first look only starts the
// day, the first line of a later day opens a new file, and a clock that
// goes back does not rotate.
TEST(LogFileRotation, DailyAtLocalMidnight)
{
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "XST-5:30", 1);  // UTC+05:30 without daylight saving, no zone files needed
    ::tzset();
    TempDir tmp;
    Numbered names(tmp);
    std::time_t now = 0;
    // 2021-03-01 23:59:58 local is 18:29:58 UTC.
    const std::time_t day_one_end = 1614623398;
    vexa::LogFile file(names.active(), 0, true, names.handler(), [&now] { return now; });
    const std::vector<std::pair<std::time_t, const char*>> lines = {
        {day_one_end, "opens"},             // no look: the file was not open
        {day_one_end + 1, "starts the day"},
        {day_one_end + 1, "same second"},
        {day_one_end + 2, "midnight"},       // 2021-03-02 00:00:00 local
        {day_one_end + 3600, "later"},
        {day_one_end - 86400, "clock back"},
        {day_one_end + 86400 + 3, "next midnight"},
    };
    for (const auto& l : lines) {
        now = l.first;
        ASSERT_TRUE(write_line(file, l.second));
    }
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    ASSERT_EQ(3, names.opened());
    EXPECT_EQ("opens\nstarts the day\nsame second\n", names.read(1));
    EXPECT_EQ("midnight\nlater\nclock back\n", names.read(2));
    EXPECT_EQ("next midnight\n", names.read(3));
}

// A write that fails leaves the file to be opened again by the next line.
TEST(LogFileFailure, FailedWriteOpensTheFileAgain)
{
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    int opened = 0;
    vexa::LogFile file("/dev/full", 0, false, [&opened] { ++opened; });
    EXPECT_FALSE(write_line(file, "lost"));
    EXPECT_EQ(1, opened);
    EXPECT_FALSE(write_line(file, "lost too"));
    EXPECT_EQ(2, opened);
}

// An active name that cannot be opened drops lines, says why once (the
// opening's own error), and the first line after it can be opened is written.
TEST(LogFileFailure, UnopenableUntilItIsNot)
{
    TempDir tmp;
    Numbered names(tmp);
    std::filesystem::create_directory(names.active());
    vexa::LogFile file(names.active(), 0, false, names.handler());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(write_line(file, "dropped"));
    EXPECT_FALSE(write_line(file, "dropped too"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("Cannot open the log file " + names.active() +
                  ": Is a directory; its records are dropped until it can be opened\n",
              said);
    std::filesystem::remove(names.active());
    EXPECT_TRUE(write_line(file, "written"));
    EXPECT_EQ("written\n", names.read(1));
}

// Many threads across many rotations: every line once, whole, each thread's
// lines in its order, no file past the size.
TEST(LogFileThreads, LinesStayWholeAndInOrderAcrossRotations)
{
    TempDir tmp;
    Numbered names(tmp);
    const uint64_t size = 16 * 1024;
    vexa::LogFile file(names.active(), size, false, names.handler());
    const int threads = 8, per_thread = 3000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&file, t] {
            for (int i = 0; i < per_thread; ++i)
                write_line(file, "T" + std::to_string(t) + " " + std::to_string(i) + " " +
                                     std::string(static_cast<std::size_t>(20 + (i * 7 + t) % 60), 'p'));
        });
    for (auto& w : workers)
        w.join();

    std::map<int, int> next;  // thread -> the sequence number expected next
    for (int n = 1; n <= names.opened(); ++n) {
        const std::string text = names.read(n);
        EXPECT_LE(text.size(), size) << n << ".log";
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            int t = -1, i = -1;
            std::size_t pad = 0;
            char tag = 0;
            std::istringstream fields(line);
            std::string padding;
            fields >> tag >> t >> i >> padding;
            pad = padding.size();
            ASSERT_TRUE(tag == 'T' && t >= 0 && t < threads && fields.eof() &&
                        pad == static_cast<std::size_t>(20 + (i * 7 + t) % 60) &&
                        padding.find_first_not_of('p') == std::string::npos)
                << "broken line in " << n << ".log: " << line;
            ASSERT_EQ(next[t], i) << "thread " << t << " in " << n << ".log";
            ++next[t];
        }
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(per_thread, next[t]) << "thread " << t;
    EXPECT_GT(names.opened(), 10);
}

// A record is in the file when the logging call returns: the process that
// logged it aborts right after, and the line is there.
TEST(LogFileCrash, RecordSurvivesAnAbortRightAfterIt)
{
    TempDir tmp;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vexa::Config config;
        config.set("EnableLogRotation", "1");
        config.init_log_file(tmp.slash() + vexa::Config::DEFAULT_LOG_FILE_NAME_FORMAT);
        vexa::logger_t lg;
        BOOST_LOG_SEV(lg, boost::log::trivial::error) << VEXA_LOG_SESSION_LOG_ID("6f1c2a4e-1111-2222-3333-444455556666")
                                                      << "the last words";
        std::abort();
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    const auto files = tmp.files("VevareviDiravad_");
    ASSERT_EQ(1u, files.size());
    const std::string text = TempDir::read(files[0]);
    const std::string last = " 6f1c2a4e-1111-2222-3333-444455556666> error   : the last words\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(last, text.substr(text.size() - last.size())) << text;
}

}  // namespace
