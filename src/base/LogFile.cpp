#include "LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>

namespace vexa {

// An open file, closed when the last line written through it is done.
class LogFile::Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { ::close(m_fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // The whole of data, or false. A short write is continued (it happens
    // only as the disk or a limit fills up, when the rest fails as well).
    bool write_all(const char* data, std::size_t size) const
    {
        while (size > 0) {
            const ssize_t n = ::write(m_fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    const int m_fd;
};

namespace {

std::string directory_of(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

LogFile::LogFile(std::string path, uint64_t rotation_size, bool daily, std::function<void()> opened,
                 Clock clock)
    : m_path(std::move(path)),
      m_dir(directory_of(m_path)),
      m_rotation_size(rotation_size ? rotation_size : std::numeric_limits<uint64_t>::max()),
      m_daily(daily),
      m_opened(std::move(opened)),
      m_clock(clock ? std::move(clock) : Clock([] { return std::time(nullptr); })),
      m_watch(m_path)
{
}

LogFile::~LogFile() = default;

bool LogFile::write(const char* line, std::size_t size)
{
    const std::time_t now = m_daily ? m_clock() : 0;
    std::shared_ptr<const Descriptor> file;
    {
        std::lock_guard<AdaptiveMutex> lock(m_mutex);
        file = file_for(size, now);
        if (!file)
            return false;
        m_written += size;
    }
    if (file->write_all(line, size))
        return true;
    std::lock_guard<AdaptiveMutex> lock(m_mutex);
    if (m_file == file)
        m_failed = true;  // the next line opens the file again
    return false;
}

std::shared_ptr<const LogFile::Descriptor> LogFile::file_for(std::size_t size, std::time_t now)
{
    if (m_file) {
        // The size limit counts the line without its line break; the day is
        // looked at only when the size does not already rotate.
        if (m_failed || m_written + (size ? size - 1 : 0) >= m_rotation_size ||
            (m_daily && new_day(now)))
            m_file.reset();  // closed once the lines still being written are done
    }
    if (!m_file)
        open();
    return m_file;
}

void LogFile::open()
{
    // A missing directory is made, as far as it can be; when it cannot, the
    // opening says why.
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(m_dir, ignored);
    }
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        m_watch.failed(errno);
        return;
    }
    m_file = std::make_shared<const Descriptor>(fd);
    m_failed = false;
    m_written = 0;
    m_watch.opened();
    if (m_opened)
        m_opened();
}

bool LogFile::new_day(std::time_t now)
{
    // A second look within the same second finds no new day (the first one
    // found none, or rotated): skip the local-time conversion and the C
    // library's time-zone lock it takes.
    if (now == m_checked_second)
        return false;
    m_checked_second = now;
    std::tm local {};
    ::localtime_r(&now, &local);
    const long day = (local.tm_year + 1900L) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    if (m_day < 0 || day <= m_day) {
        if (m_day < 0)
            m_day = day;
        return false;
    }
    m_day = day;
    return true;
}

}  // namespace vexa
