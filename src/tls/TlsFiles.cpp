#include "TlsFiles.h"

#include "StartFailure.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace vexa {

namespace {

// The TLS library's own words for the error: its library and reason ("PEM
// routines: no start line", "system library: Permission denied"); the
// context's error text carries only the reason, and for a system error not
// even that.
std::string library_text(const boost::system::error_code& code)
{
    if (code.category() != boost::asio::error::get_ssl_category())
        return code.message();
    // The ssl category stores the packed OpenSSL code as an int; casting through unsigned int
    // keeps its bits without sign extension.
    const unsigned long e = static_cast<unsigned long>(static_cast<unsigned int>(code.value()));
    const char* library = ERR_lib_error_string(e);
    std::string reason;
    if (ERR_SYSTEM_ERROR(e)) {
        // A system error carries errno in its reason field, so strerror supplies the text.
        reason = std::strerror(ERR_GET_REASON(e));
    } else if (const char* r = ERR_reason_error_string(e)) {
        reason = r;
    } else {
        reason = code.message();
    }
    return library ? std::string(library) + ": " + reason : reason;
}

}  // namespace

std::string TlsFiles::missing_line(const std::string& owner) const
{
    // Stops at the first file stat fails on, so a missing key is reported only when the
    // certificate exists.
    for (const std::string* f : {&certificate, &key, &ca}) {
        struct stat st {};
        if (::stat(f->c_str(), &st) != 0)
            return owner + " " + *f + ": " + std::strerror(errno);
    }
    return "";
}

void TlsFiles::load_into(boost::asio::ssl::context& ctx, const std::string& owner, logger_t& lg) const
{
    using context = boost::asio::ssl::context;
    const auto step = [&](const std::string& file, const char* name, const std::function<void()>& load) {
        try {
            load();
        } catch (const boost::system::system_error& e) {
            const std::string line = owner + " " + file + ": " + name + ": " + library_text(e.code());
            BOOST_LOG_SEV(lg, boost::log::trivial::error) << line;
            // The exception text stays the context's own error; the logged line travels as the
            // cause.
            throw StartFailure(e.what(), line);
        }
    };
    step(certificate, "use_certificate_file", [&] { ctx.use_certificate_file(certificate, context::pem); });
    step(key, "use_rsa_private_key_file", [&] { ctx.use_rsa_private_key_file(key, context::pem); });
    step(ca, "load_verify_file", [&] { ctx.load_verify_file(ca); });
}

}  // namespace vexa
