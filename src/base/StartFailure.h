// A failure to start whose cause is known by name: what() is the text of the
// fatal record, as the failing step gave it; cause() is the line that names
// the listener (address and port) or the file, written to the log as an
// error record where the failure happened. The service writes cause() to
// standard error on the line before the fatal text.
//
// Threads: a plain value, thrown on the start-up thread.
#pragma once

#include <stdexcept>
#include <string>

namespace vexa {

class StartFailure : public std::runtime_error {
public:
    StartFailure(const std::string& what, std::string cause)
        : std::runtime_error(what), m_cause(std::move(cause))
    {
    }

    const std::string& cause() const { return m_cause; }

private:
    std::string m_cause;
};

}  // namespace vexa
