// Tells standard error that the log file cannot be opened: once when an
// opening fails, and not again until an opening succeeds. The log file is
// tried again at every record while it has none, so one line per failure
// streak, not one per dropped record.
//
// Threads: every thread that logs (the log file calls it under its own
// lock); the streak flag is atomic, nothing is locked here.
#pragma once

#include <atomic>
#include <string>

namespace vexa {

class LogOpenWatch {
public:
    // file: the active log file's full path.
    explicit LogOpenWatch(std::string file);

    // When an opening failed with error (an errno value), or a record was
    // lost to an exception (error 0: the exception in flight, if any, gives
    // the reason when the access checks find none).
    void failed(int error = 0);
    // When an opening succeeded.
    void opened() { m_failing.store(false, std::memory_order_relaxed); }

    // The line failed() writes, with its reason.
    std::string message(const std::string& reason) const;

private:
    // Why the file cannot be opened: the directory's or the file's access
    // error, else error's text, else the exception in flight.
    std::string reason(int error) const;

    std::string m_file;
    std::string m_dir;
    std::atomic<bool> m_failing{false};
};

}  // namespace vexa
