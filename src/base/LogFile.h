// The active log file. It is opened for appending at the first line after
// start-up, after a rotation and after a failed write, and the open handler
// runs right after each opening (it renames the file). With rotation on, the
// file is closed before a line that would take it to the rotation size, and
// before the first line of a new local day. A line is one write(2) of the
// whole line: it is in the file when write() returns, and nothing is
// buffered in the process, so a crash loses no line already written.
//
// Threads: every thread that logs. m_mutex guards the open descriptor, the
// byte count and the day of the last rotation, and is held only to choose
// the descriptor a line goes to (opening one when there is none), so it
// spins briefly before it sleeps. The write itself runs outside it, on a descriptor kept open by the writer's
// reference until the write is done; O_APPEND makes each write land whole at
// the end of the file, so lines of several threads never mix and each
// thread's lines stay in its order. LogOpenWatch is called under m_mutex.
#pragma once

#include "AdaptiveMutex.h"
#include "LogOpenWatch.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace vexa {

class LogFile {
public:
    using Clock = std::function<std::time_t()>;

    // path: the active file's full name. rotation_size: bytes, 0 for no
    // size rotation; daily: also rotate at local midnight. opened: run
    // after each successful opening, under the lock. clock: the time the
    // daily rotation reads (std::time when empty).
    LogFile(std::string path, uint64_t rotation_size, bool daily, std::function<void()> opened,
            Clock clock = Clock());
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends line (its last byte the line break) with one write(2). A line
    // that finds no file that can be opened is dropped, and standard error
    // hears of it once per failure streak. False when it was not written.
    bool write(const char* line, std::size_t size);

    // Reports a record lost before it became a line (the exception in
    // flight gives the reason), as a failed opening does.
    void lost_record() { m_watch.failed(); }

private:
    class Descriptor;

    // The descriptor for a line of size bytes at time now: rotates and
    // opens as needed.
    std::shared_ptr<const Descriptor> file_for(std::size_t size, std::time_t now);
    void open();
    // True when the local date has moved past the one of the last daily
    // rotation (the first check only starts the day). Cheap within a second.
    bool new_day(std::time_t now);

    const std::string m_path;
    const std::string m_dir;
    const uint64_t m_rotation_size;  // the largest value when off
    const bool m_daily;
    const std::function<void()> m_opened;
    const Clock m_clock;
    LogOpenWatch m_watch;

    AdaptiveMutex m_mutex;
    std::shared_ptr<const Descriptor> m_file;  // null until opened
    bool m_failed = false;                     // a write to m_file failed
    uint64_t m_written = 0;                    // bytes given to m_file since it was opened
    long m_day = -1;                           // local date (yyyymmdd) rotation counts from
    std::time_t m_checked_second = -1;         // the last second new_day() looked at
};

}  // namespace vexa
