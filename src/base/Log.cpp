#include "Log.h"

#include "Config.h"
#include "LogFile.h"
#include "LogSink.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

namespace vexa {

namespace logging = boost::log;

// No filter until one is set: everything passes.
std::atomic<long> detail::lowest_logged_severity{std::numeric_limits<long>::min()};

void set_lowest_logged_severity(long level)
{
    detail::lowest_logged_severity.store(level, std::memory_order_relaxed);
}

logger_t& session_logger()
{
    static logger_t* const shared = new logger_t();
    return *shared;
}

namespace {

// The line is written through a pointer into room made beforehand; each
// piece's room is bounded below.
const std::size_t TIME_ROOM = 32;      // 27, or a special value's text
const std::size_t LEVEL_ROOM = 11;     // a name, or a number's digits
const std::size_t ADDRESS_ROOM = 64;   // IPv6 text, "%" and an interface name or number
const std::size_t ENDPOINT_ROOM = 4 + ADDRESS_ROOM + 1 + 5 + 2;  // "[S: " address ":" port "] "
const char NO_SESSION_LOG_ID[] = " 00000000-0000-0000-0000-000000000000";

char* put(char* p, const char* text, std::size_t size)
{
    std::memcpy(p, text, size);
    return p + size;
}

template <std::size_t N>
char* put(char* p, const char (&literal)[N])
{
    return put(p, literal, N - 1);
}

// Two digits of v (below 100).
char* put2(char* p, unsigned v)
{
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// Decimal digits of v, no padding.
char* put_decimal(char* p, unsigned long v)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = digits[--n];
    return p;
}

// "address:port" as Asio's address text gives it: dotted decimal for IPv4,
// inet_ntop's text for IPv6, with "%" and the scope when the address has one
// (that rare case through Asio itself). At most ADDRESS_ROOM + 6 bytes.
template <class Endpoint>
char* put_endpoint(char* p, const Endpoint& ep)
{
    const auto address = ep.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i)
                *p++ = '.';
            p = put_decimal(p, bytes[i]);
        }
    } else if (address.to_v6().scope_id() == 0) {
        const auto bytes = address.to_v6().to_bytes();
        if (::inet_ntop(AF_INET6, bytes.data(), p, INET6_ADDRSTRLEN))
            p += std::strlen(p);
    } else {
        const std::string text = address.to_string();
        p = put(p, text.data(), std::min(text.size(), ADDRESS_ROOM));
    }
    *p++ = ':';
    return put_decimal(p, ep.port());
}

// "%Y-%m-%dT%H:%M:%S.%fZ": UTC with microseconds.
char* put_time(char* p, const boost::posix_time::ptime& t)
{
    if (t.is_special()) {
        const std::string text = boost::posix_time::to_simple_string(t);
        return put(p, text.data(), std::min(text.size(), TIME_ROOM));
    }
    const auto ymd = t.date().year_month_day();
    const auto tod = t.time_of_day();
    const unsigned year = ymd.year;
    const auto micros = static_cast<unsigned long>(
        tod.fractional_seconds() * 1000000 / boost::posix_time::time_duration::ticks_per_second());
    p = put2(put2(p, year / 100), year % 100);
    *p++ = '-';
    p = put2(p, ymd.month);
    *p++ = '-';
    p = put2(p, ymd.day);
    *p++ = 'T';
    p = put2(p, static_cast<unsigned>(tod.hours()));
    *p++ = ':';
    p = put2(p, static_cast<unsigned>(tod.minutes()));
    *p++ = ':';
    p = put2(p, static_cast<unsigned>(tod.seconds()));
    *p++ = '.';
    p = put2(p, static_cast<unsigned>(micros / 10000));
    p = put2(p, static_cast<unsigned>(micros / 100 % 100));
    p = put2(p, static_cast<unsigned>(micros % 100));
    *p++ = 'Z';
    return p;
}

// The severity's name (or number) in a field of 7, then " : ".
char* put_level(char* p, const severity_level* severity)
{
    char* const start = p;
    if (severity) {
        if (const char* name = logging::trivial::to_string(*severity))
            p = put(p, name, std::min(std::strlen(name), LEVEL_ROOM));
        else {
            const std::string number = std::to_string(static_cast<int>(*severity));
            p = put(p, number.data(), std::min(number.size(), LEVEL_ROOM));
        }
    }
    while (p - start < 7)
        *p++ = ' ';
    return put(p, " : ");
}

template <class T>
const T* value_of(const logging::attribute_value& value)
{
    const logging::value_ref<T> ref = value.extract<T>();
    return ref ? &ref.get() : nullptr;
}

// What a line shows of a record: null where the record has no such
// attribute, or one of another type.
struct LineValues {
    const boost::posix_time::ptime* time = nullptr;
    const session_log_id_t* log_id = nullptr;
    const severity_level* severity = nullptr;
    const tcp_endpoint_t* server = nullptr;
    const tcp_endpoint_t* client = nullptr;
    const udp_endpoint_t* udp_server = nullptr;
    const udp_endpoint_t* udp_client = nullptr;
    const session_id_t* session = nullptr;
    const std::string* message = nullptr;
};

// One pass over the record's values, matching names by id, instead of a
// look-up per attribute shown.
LineValues line_values(const logging::attribute_value_set& values)
{
    using id_t = logging::attribute_name::id_type;
    struct Ids {
        id_t time, log_id, severity, server, client, udp_server, udp_client, session, message;
    };
    static const Ids ids = {
        logging::attribute_name(log_attr::TimeStamp).id(),
        logging::attribute_name(log_attr::SessionLogID).id(),
        logging::attribute_name(log_attr::Severity).id(),
        logging::attribute_name(log_attr::ServerEndPoint).id(),
        logging::attribute_name(log_attr::ClientEndPoint).id(),
        logging::attribute_name(log_attr::UdpServerEndPoint).id(),
        logging::attribute_name(log_attr::UdpClientEndPoint).id(),
        logging::attribute_name(log_attr::SessionID).id(),
        logging::expressions::tag::smessage::get_name().id(),
    };
    LineValues v;
    for (const auto& entry : values) {
        const id_t id = entry.first.id();
        if (id == ids.time)
            v.time = value_of<boost::posix_time::ptime>(entry.second);
        else if (id == ids.log_id)
            v.log_id = value_of<session_log_id_t>(entry.second);
        else if (id == ids.severity)
            v.severity = value_of<severity_level>(entry.second);
        else if (id == ids.server)
            v.server = value_of<tcp_endpoint_t>(entry.second);
        else if (id == ids.client)
            v.client = value_of<tcp_endpoint_t>(entry.second);
        else if (id == ids.udp_server)
            v.udp_server = value_of<udp_endpoint_t>(entry.second);
        else if (id == ids.udp_client)
            v.udp_client = value_of<udp_endpoint_t>(entry.second);
        else if (id == ids.session)
            v.session = value_of<session_id_t>(entry.second);
        else if (id == ids.message)
            v.message = value_of<std::string>(entry.second);
    }
    return v;
}

template <class Endpoint>
char* put_endpoint_field(char* p, const char (&prefix)[5], const Endpoint* ep)
{
    if (!ep)
        return p;
    return put(put_endpoint(put(p, prefix), *ep), "] ");
}

}  // namespace

std::string endpoint_text(const tcp_endpoint_t& ep)
{
    char buf[ENDPOINT_ROOM];
    return std::string(buf, put_endpoint(buf, ep));
}

std::string endpoint_text(const udp_endpoint_t& ep)
{
    char buf[ENDPOINT_ROOM];
    return std::string(buf, put_endpoint(buf, ep));
}

void append_log_line(const logging::record_view& rec, std::string& line)
{
    const LineValues v = line_values(rec.attribute_values());
    const std::size_t endpoints = (v.server ? 1 : 0) + (v.client ? 1 : 0) + (v.udp_server ? 1 : 0) +
                                  (v.udp_client ? 1 : 0);
    const std::size_t room = TIME_ROOM + 1 +
                             std::max(v.log_id ? v.log_id->size() : 0, sizeof NO_SESSION_LOG_ID) + 2 +
                             LEVEL_ROOM + 3 + endpoints * ENDPOINT_ROOM +
                             (v.session ? v.session->size() + 9 : 0) + (v.message ? v.message->size() : 0);
    const std::size_t start = line.size();
    line.resize(start + room);
    char* p = &line[start];

    if (v.time)
        p = put_time(p, *v.time);
    if (v.log_id)
        p = put(put(p, " "), v.log_id->data(), v.log_id->size());
    else
        p = put(p, NO_SESSION_LOG_ID);
    p = put_level(put(p, "> "), v.severity);
    p = put_endpoint_field(p, "[S: ", v.server);
    p = put_endpoint_field(p, "[C: ", v.client);
    p = put_endpoint_field(p, "[S: ", v.udp_server);
    p = put_endpoint_field(p, "[C: ", v.udp_client);
    if (v.session)
        p = put(put(put(p, "[Sess: "), v.session->data(), v.session->size()), "] ");
    if (v.message)
        p = put(p, v.message->data(), v.message->size());
    line.resize(static_cast<std::size_t>(p - line.data()));
}

void format_log_record(const logging::record_view& rec, logging::formatting_ostream& strm)
{
    thread_local std::string line;
    line.clear();
    append_log_line(rec, line);
    strm.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void rename_log_file(const std::string& dir)
{
    timeval now {};
    ::gettimeofday(&now, nullptr);
    rename_log_file(dir, now);
}

namespace {

std::string rotated_log_name(const std::string& dir, const timeval& at)
{
    std::tm utc {};
    ::gmtime_r(&at.tv_sec, &utc);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y_%m_%dT%H_%M_%SZ", &utc);
    char millis[8];
    std::snprintf(millis, sizeof millis, "%3.3d", static_cast<int>(at.tv_usec / 1000));
    return dir + "VevareviDiravad_" + stamp + millis + ".log";
}

}  // namespace

void rename_log_file(const std::string& dir, const timeval& now)
{
    const std::string active = dir + Config::DEFAULT_LOG_FILE_NAME_FORMAT;
    // Files opened within one millisecond (a burst of failed writes
    // reopening the file) would share a name, and a plain rename would put
    // the later over the earlier: a taken name moves on by a millisecond,
    // which keeps the names in the order the files were opened.
    timeval at = now;
    for (int tries = 0; tries < 1000; ++tries) {
        const std::string named = rotated_log_name(dir, at);
        if (::renameat2(AT_FDCWD, active.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) == 0)
            return;
        if (errno != EEXIST)
            break;
        at.tv_usec = at.tv_usec / 1000 * 1000 + 1000;
        if (at.tv_usec >= 1000000) {
            at.tv_usec -= 1000000;
            ++at.tv_sec;
        }
    }
    // A file system without the no-replace flag gets the plain rename. An
    // unrenamed file keeps its active name; nothing to report.
    if (errno == EINVAL || errno == ENOSYS)
        (void)std::rename(active.c_str(), rotated_log_name(dir, at).c_str());
}

boost::shared_ptr<Config::sink_t> Config::init_log_file(const std::string& file_name)
{
    // Rotation at 2 MiB and at local midnight only when enabled exactly.
    const bool rotation = get("EnableLogRotation") == "1";
    // The handler renames the file it was opened under; the file lives in
    // the directory of file_name.
    const std::string::size_type slash = file_name.rfind('/');
    const std::string dir = slash == std::string::npos ? "./" : file_name.substr(0, slash + 1);
    auto file = std::make_shared<LogFile>(file_name, rotation ? 2097152 : 0, rotation,
                                          [dir] { rename_log_file(dir); });
    auto new_sink = boost::make_shared<sink_t>(std::move(file));
    logging::core::get()->add_sink(new_sink);
    return new_sink;
}

}  // namespace vexa
