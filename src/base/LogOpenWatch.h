// Tells standard error that the log file cannot be opened: once when an
// opening fails, and not again until an opening succeeds. The file sink
// tries to open the file at every record while it has none, so one line per
// failure streak, not one per dropped record.
//
// Threads: every thread that logs (the sink's exception handler) and the
// thread that opens the file (its open handler); the streak flag is atomic,
// nothing is locked.
#pragma once

#include <atomic>
#include <string>

namespace vexa {

class LogOpenWatch {
public:
    // file: the active log file's full path.
    explicit LogOpenWatch(std::string file);

    // From the sink's exception handler (the exception in flight, if any,
    // gives the reason when the access checks find none).
    void failed();
    // From the sink's open handler.
    void opened() { m_failing.store(false, std::memory_order_relaxed); }

    // The line failed() writes, with its reason.
    std::string message(const std::string& reason) const;

private:
    // Why the file cannot be opened: the directory's or the file's access
    // error, else what the sink threw.
    std::string reason() const;

    std::string m_file;
    std::string m_dir;
    std::atomic<bool> m_failing{false};
};

}  // namespace vexa
