#include "LogSink.h"

#include "Log.h"

#include <string>
#include <utility>

namespace vexa {

namespace {

// A thread's line buffer keeps its capacity from record to record, unless
// one huge record grew it.
const std::size_t KEPT_CAPACITY = 64 * 1024;

}  // namespace

LogSink::LogSink(std::shared_ptr<LogFile> file) : sink(false), m_file(std::move(file))
{
}

void LogSink::consume(const boost::log::record_view& rec)
{
    thread_local std::string line;
    try {
        line.clear();
        append_log_line(rec, line);
        line.push_back('\n');
    } catch (...) {
        // Out of memory: the record cannot be written, which the log file
        // reports as it reports a file it cannot open.
        m_file->lost_record();
        return;
    }
    m_file->write(line.data(), line.size());
    if (line.capacity() > KEPT_CAPACITY) {
        line.clear();
        line.shrink_to_fit();
    }
}

bool LogSink::try_consume(const boost::log::record_view& rec)
{
    consume(rec);
    return true;
}

}  // namespace vexa
