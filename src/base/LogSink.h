// The log's sink in the logging core: each record becomes one line in the
// log's layout, formatted in a buffer of the calling thread, and goes to the
// log file in one write. Nothing is filtered here (the core filter is the
// only filter) and nothing waits here: the record is in the file when the
// logging call returns.
//
// Threads: every thread that logs; the line buffers are per thread and the
// file has its own lock.
#pragma once

#include "LogFile.h"

#include <boost/log/sinks/sink.hpp>

#include <memory>

namespace vexa {

class LogSink : public boost::log::sinks::sink {
public:
    explicit LogSink(std::shared_ptr<LogFile> file);

    bool will_consume(const boost::log::attribute_value_set&) override { return true; }
    void consume(const boost::log::record_view& rec) override;
    bool try_consume(const boost::log::record_view& rec) override;
    // Every line is written when it is logged; nothing is held back.
    void flush() override {}

private:
    const std::shared_ptr<LogFile> m_file;
};

}  // namespace vexa
