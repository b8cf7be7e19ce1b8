// The log's lines byte for byte against a reference: the formatter the log
// had as a Boost.Log stream formatter (snprintf for the time, Asio's address
// text, lookups by attribute name), kept here unchanged. Every combination
// of the optional attributes, with every severity, special and ordinary time
// stamps, IPv4, IPv6, scoped and mapped addresses, and attributes of the
// wrong type, goes through the real sink into a real file and through both
// formatting entry points.
#include "Config.h"
#include "Log.h"

#include "TempDir.h"

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace logging = boost::log;
namespace ip = boost::asio::ip;
namespace pt = boost::posix_time;

// ---- The reference: the formatter as it was, unchanged. ----

std::string reference_endpoint_text(const vexa::tcp_endpoint_t& ep)
{
    // The address's own text, a colon, then the decimal port, with no brackets for IPv6: "::1"
    // with port 80 gives "::1:80".
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Same text as the TCP overload; it exists only because the endpoint type differs.
std::string reference_endpoint_text(const vexa::udp_endpoint_t& ep)
{
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// extract yields nothing for a missing value and for one of another type, so a UDP endpoint stored
// under a TCP name prints no bracket at all.
template <class Endpoint>
void reference_endpoint(const logging::record_view& rec, const char* name, const char* prefix,
                        logging::formatting_ostream& strm)
{
    if (auto ep = logging::extract<Endpoint>(name, rec))
        strm << prefix << reference_endpoint_text(ep.get()) << "] ";
}

// Special values print as Boost's simple string, such as "not-a-date-time" or "+infinity", never
// through the numeric layout.
void reference_time(const pt::ptime& t, logging::formatting_ostream& strm)
{
    if (t.is_special()) {
        strm << pt::to_simple_string(t);
        return;
    }
    const auto d = t.date();
    const auto tod = t.time_of_day();
    char buf[96];
    // Fractional ticks are scaled to microseconds whatever the clock's resolution: 42000
    // microseconds prints as ".042000". %04d keeps the year at four digits, so 1400 prints as
    // "1400".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                  static_cast<int>(d.year()), static_cast<int>(d.month()),
                  static_cast<int>(d.day()), static_cast<int>(tod.hours()),
                  static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                  static_cast<int>(tod.fractional_seconds() * 1000000 /
                                   pt::time_duration::ticks_per_second()));
    strm << buf;
}

// Builds one line without its line break: time stamp, session log id or the zero id, "> ", the
// level padded to seven, " : ", the four endpoints, the session, then the message.
std::string reference_line(const logging::record_view& rec)
{
    std::string out;
    logging::formatting_ostream strm(out);
    // A missing time stamp, or one of the wrong type such as the int 42, writes nothing, so the
    // line then starts with the space before the id.
    if (auto ts = logging::extract<pt::ptime>("TimeStamp", rec))
        reference_time(ts.get(), strm);

    // Only a std::string value counts; an int id, as in the wrong-types record, falls back to the
    // all-zero id.
    if (auto id = logging::extract<std::string>("SessionLogID", rec))
        strm << " " << id.get();
    else
        strm << " 00000000-0000-0000-0000-000000000000";
    strm << "> ";

    std::string level;
    if (auto sev = logging::extract<vexa::severity_level>("Severity", rec)) {
        // to_string gives null for a value outside the named levels, so severity 7 prints as "7".
        // A record without a Severity attribute leaves the level empty.
        const char* name = logging::trivial::to_string(sev.get());
        level = name ? name : std::to_string(static_cast<int>(sev.get()));
    }
    // Pads to seven, the length of "warning". A longer text would not be cut, and an empty level
    // becomes seven spaces.
    if (level.size() < 7)
        level.resize(7, ' ');
    strm << level << " " << ": ";

    // The UDP endpoints reuse the "[S: " and "[C: " prefixes, so only their position tells them
    // apart from the TCP ones.
    reference_endpoint<vexa::tcp_endpoint_t>(rec, "ServerEndPoint", "[S: ", strm);
    reference_endpoint<vexa::tcp_endpoint_t>(rec, "ClientEndPoint", "[C: ", strm);
    reference_endpoint<vexa::udp_endpoint_t>(rec, "UdpServerEndPoint", "[S: ", strm);
    reference_endpoint<vexa::udp_endpoint_t>(rec, "UdpClientEndPoint", "[C: ", strm);
    if (auto sess = logging::extract<std::string>("SessionID", rec))
        strm << "[Sess: " << sess.get() << "] ";

    strm << rec[logging::expressions::smessage];
    // formatting_ostream writes into out through a buffer, so it must flush before out is
    // returned.
    strm.flush();
    return out;
}

// ---- Records. ----

// Formats each record as it arrives (values such as the severity read the
// logging thread's state, so they are read at once), with the reference
// and with both entry points of the log's own formatter.
class Formats : public logging::sinks::sink {
public:
    // Constructed with false, so consume runs on the logging thread itself.
    Formats() : sink(false) {}
    // Accepts every record, with no filter of its own.
    bool will_consume(const logging::attribute_value_set&) override { return true; }
    void consume(const logging::record_view& rec) override
    {
        // Starting from a non-empty string checks that append_log_line adds to what is there
        // rather than replacing it.
        std::string appended = "prefix kept|";
        vexa::append_log_line(rec, appended);
        std::string streamed;
        {
            // Scoped so the stream is flushed and destroyed before the string is stored.
            logging::formatting_ostream strm(streamed);
            vexa::format_log_record(rec, strm);
            strm.flush();
        }
        // Records may come from several threads; one lock keeps the three vectors index-aligned,
        // so entry i of each belongs to the same record.
        std::lock_guard<std::mutex> lock(mutex);
        reference.push_back(reference_line(rec));
        this->appended.push_back(appended);
        this->streamed.push_back(streamed);
    }
    void flush() override {}

    std::mutex mutex;
    std::vector<std::string> reference, appended, streamed;
};

// Covers an ordinary stamp, the epoch, the last representable microsecond, a leap day, a
// four-digit year before 1900 and the three special values.
const std::vector<pt::ptime> TIMES = {
    pt::ptime(boost::gregorian::date(2017, 11, 10), pt::time_duration(16, 54, 53) + pt::microseconds(42000)),
    pt::ptime(boost::gregorian::date(1970, 1, 1)),
    pt::ptime(boost::gregorian::date(9999, 12, 31), pt::time_duration(23, 59, 59) + pt::microseconds(999999)),
    pt::ptime(boost::gregorian::date(2000, 2, 29), pt::microseconds(1)),
    pt::ptime(boost::gregorian::date(1400, 1, 1), pt::time_duration(9, 5, 7) + pt::microseconds(100)),
    pt::ptime(pt::not_a_date_time),
    pt::ptime(pt::pos_infin),
    pt::ptime(pt::neg_infin),
};

// IPv4 extremes, IPv6 loopback and unspecified, a documentation address, an IPv4-mapped one and a
// scoped link-local one.
const std::vector<ip::address> ADDRESSES = {
    ip::make_address("10.20.30.40"),      ip::make_address("0.0.0.0"),
    ip::make_address("255.255.255.255"),  ip::make_address("::1"),
    ip::make_address("2001:db8::8:800:200c:417a"), ip::make_address("::ffff:192.0.2.128"),
    ip::make_address("fe80::1%1"),        ip::make_address("::"),
};
const std::vector<unsigned short> PORTS = {4172, 0, 65535, 1, 50000};

const std::vector<std::string> LOG_IDS = {"6f1c2a4e-1111-2222-3333-444455556666", "", "x"};
const std::vector<std::string> SESSION_IDS = {"AAAAAAAAAAAA", "", "Q2xpZW50U2Vzc2lvbklkZW50aWZpZXI="};
// Includes an empty message, an embedded newline, raw non-ASCII and control bytes with printf
// specifiers that must pass through untouched, and a 5000-character line.
const std::vector<std::string> MESSAGES = {
    "Sending KAVRI_INVITE_OK message to the client ...", "", "two\nlines", "bytes \xef\xbb\xbf\x01 %s %d",
    std::string(5000, 'm'),
};

// The time stamp: one of TIMES, the global clock (index TIMES.size()), or an
// attribute of the wrong type, which shows as none.
template <class Logger>
void stamp(Logger& lg, std::size_t which)
{
    // Index TIMES.size() adds nothing, leaving the global clock Config installed. Index
    // TIMES.size()+1 adds an int, which the formatter treats as no stamp.
    if (which < TIMES.size())
        lg.add_attribute(vexa::log_attr::TimeStamp, logging::attributes::make_constant(TIMES[which]));
    else if (which == TIMES.size() + 1)
        lg.add_attribute(vexa::log_attr::TimeStamp, logging::attributes::make_constant(42));
}

// One record: severity index 0-5 a level, 6 a number without a name (7,
// still inside the type's range), 7 a logger without severity; mask bits
// 0-5 the optional attributes.
void log_one(std::size_t k, unsigned severity, unsigned mask)
{
    auto add = [k, mask](logging::record_ostream& strm) {
        const auto ep = [k](std::size_t shift) {
            return std::make_pair(ADDRESSES[(k + shift) % ADDRESSES.size()], PORTS[(k + shift) % PORTS.size()]);
        };
        if (mask & 1)
            strm << VEXA_LOG_SESSION_LOG_ID(LOG_IDS[k % LOG_IDS.size()]);
        if (mask & 2) {
            const auto e = ep(0);
            strm << logging::add_value(vexa::log_attr::ServerEndPoint, vexa::tcp_endpoint_t(e.first, e.second));
        }
        if (mask & 4) {
            const auto e = ep(1);
            strm << logging::add_value(vexa::log_attr::ClientEndPoint, vexa::tcp_endpoint_t(e.first, e.second));
        }
        if (mask & 8) {
            const auto e = ep(2);
            strm << logging::add_value(vexa::log_attr::UdpServerEndPoint, vexa::udp_endpoint_t(e.first, e.second));
        }
        if (mask & 16) {
            const auto e = ep(3);
            strm << logging::add_value(vexa::log_attr::UdpClientEndPoint, vexa::udp_endpoint_t(e.first, e.second));
        }
        if (mask & 32)
            strm << VEXA_LOG_SESSION_ID(SESSION_IDS[k % SESSION_IDS.size()]);
        strm << MESSAGES[k % MESSAGES.size()];
    };
    // Ten time choices: the eight TIMES, the global clock and the wrong type.
    const std::size_t time = k % (TIMES.size() + 2);
    if (severity == 7) {
        // A plain logger_mt carries no Severity attribute, which exercises the padded empty level.
        logging::sources::logger_mt lg;
        stamp(lg, time);
        auto rec = lg.open_record();
        ASSERT_TRUE(rec);
        logging::record_ostream strm(rec);
        add(strm);
        strm.flush();
        lg.push_record(std::move(rec));
        return;
    }
    vexa::logger_t lg;
    stamp(lg, time);
    // Severities 0 to 5 are the named trivial levels, and 6 becomes the unnamed value 7.
    const auto level = severity == 6 ? static_cast<vexa::severity_level>(7) : static_cast<vexa::severity_level>(severity);
    // open_record is empty if the core filters the record out; the assertion then ends this record
    // alone.
    auto rec = lg.open_record(logging::keywords::severity = level);
    ASSERT_TRUE(rec);
    logging::record_ostream strm(rec);
    add(strm);
    strm.flush();
    lg.push_record(std::move(rec));
}

TEST(LogLine, SameBytesAsTheReferenceForEveryAttributeCombination)
{
    TempDir tmp;
    vexa::Config config;  // the global UTC clock, as at start-up
    config.set("EnableLogRotation", "1");
    auto file_sink = config.init_log_file(tmp.slash() + vexa::Config::DEFAULT_LOG_FILE_NAME_FORMAT);
    auto formats = boost::make_shared<Formats>();
    // Added after the file sink, so both sinks see every record logged below.
    logging::core::get()->add_sink(formats);

    std::size_t k = 0;
    // 8 severities times 64 masks gives 512 records, with k running from 0 to 511.
    for (unsigned severity = 0; severity < 8; ++severity)
        for (unsigned mask = 0; mask < 64; ++mask)
            log_one(k++, severity, mask);

    // Records with attributes of the wrong type show those fields as absent.
    vexa::logger_t lg;
    BOOST_LOG_SEV(lg, logging::trivial::info)
        << logging::add_value(vexa::log_attr::ServerEndPoint, vexa::udp_endpoint_t(ADDRESSES[0], 1))
        << logging::add_value(vexa::log_attr::UdpClientEndPoint, vexa::tcp_endpoint_t(ADDRESSES[3], 2))
        << logging::add_value(vexa::log_attr::SessionID, 17) << logging::add_value(vexa::log_attr::SessionLogID, 5)
        << "wrong types";
    BOOST_LOG_SEV(lg, logging::trivial::warning)
        << logging::add_value(vexa::log_attr::SessionLogID, "literal-id") << "a literal id";

    // Both sinks leave the core before checking, so no later record reaches either of them.
    logging::core::get()->remove_sink(formats);
    logging::core::get()->remove_sink(file_sink);

    ASSERT_EQ(formats->reference.size(), formats->appended.size());
    std::string expected_file;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < formats->reference.size(); ++i) {
        const std::string& ref = formats->reference[i];
        // A record counts once even if both entry points differ. Only the first five are printed,
        // which keeps the output bounded.
        if ("prefix kept|" + ref != formats->appended[i] || ref != formats->streamed[i]) {
            if (++differ <= 5)
                ADD_FAILURE() << "record " << i << "\nreference: " << ref
                              << "\nappended:  " << formats->appended[i]
                              << "\nstreamed:  " << formats->streamed[i];
        }
        // The file sink ends each line with a break, so the expected file is the reference lines
        // each followed by "\n".
        expected_file += ref + "\n";
    }
    EXPECT_EQ(0u, differ);
    // Each shape is there: the bare record, every field, wrong types dropped.
    EXPECT_NE(std::string::npos, expected_file.find(" 00000000-0000-0000-0000-000000000000> info    : wrong types\n"));
    EXPECT_NE(std::string::npos, expected_file.find("[S: fe80::1%"));
    EXPECT_NE(std::string::npos, expected_file.find("[C: ::ffff:192.0.2.128:"));
    EXPECT_NE(std::string::npos, expected_file.find("not-a-date-time 6f1c2a4e"));
    EXPECT_NE(std::string::npos, expected_file.find("9999-12-31T23:59:59.999999Z"));
    EXPECT_NE(std::string::npos, expected_file.find("> 7       : "));
    EXPECT_NE(std::string::npos, expected_file.find(" literal-id> warning : a literal id\n"));

    const auto files = tmp.files("VevareviDiravad_");
    // Rotation is on, yet all these records must end up in one file.
    ASSERT_EQ(1u, files.size());
    const std::string written = TempDir::read(files[0]);
    // Sizes are compared first for a readable mismatch; the full comparison then avoids dumping
    // the whole text.
    EXPECT_EQ(expected_file.size(), written.size());
    EXPECT_TRUE(expected_file == written) << "the file differs from the reference lines";
}

}  // namespace
