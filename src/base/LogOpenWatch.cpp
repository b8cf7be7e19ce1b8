#include "LogOpenWatch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace vexa {

LogOpenWatch::LogOpenWatch(std::string file) : m_file(std::move(file))
{
    const std::string::size_type slash = m_file.rfind('/');
    m_dir = slash == std::string::npos ? "." : m_file.substr(0, slash + 1);
}

std::string LogOpenWatch::message(const std::string& reason) const
{
    return "Cannot open the log file " + m_file + ": " + reason +
           "; its records are dropped until it can be opened\n";
}

std::string LogOpenWatch::reason(int error) const
{
    // The access checks first: they say whether the directory or the file
    // is what cannot be written.
    if (::access(m_dir.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    if (::access(m_file.c_str(), F_OK) == 0 && ::access(m_file.c_str(), W_OK) != 0)
        return std::strerror(errno);
    if (error != 0)
        return std::strerror(error);
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return "unknown error";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

void LogOpenWatch::failed(int error)
{
    if (m_failing.exchange(true, std::memory_order_relaxed))
        return;
    const std::string line = message(reason(error));
    // One write, so that the line stays whole beside other output.
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    (void)written;
}

}  // namespace vexa
