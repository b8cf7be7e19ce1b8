// The certificate, private key and CA files a TLS context is built from, for
// the gateway certificate and the control channel alike, and the lines that
// name one of them when it cannot be used: "<owner> <file>: <reason>", the
// owner being "gateway certificate" or "control channel". Such a line is
// logged at error where the failure happens and travels to standard error
// in a StartFailure.
//
// Threads: called on the start-up thread while a context is built.
#pragma once

#include "Log.h"

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace vexa {

struct TlsFiles {
    std::string certificate;
    std::string key;
    std::string ca;

    // For the first of the three, in that order, that is not there (or
    // cannot be looked at): "<owner> <file>: <the system's reason>"; "" when
    // all three are there.
    std::string missing_line(const std::string& owner) const;

    // Loads the certificate (PEM), the RSA private key (PEM) and the CA file
    // into ctx, in that order. A step that fails is named in an error record,
    // and a StartFailure is thrown whose text is the context's own error
    // ("use_rsa_private_key_file: ...") and whose cause is that record.
    void load_into(boost::asio::ssl::context& ctx, const std::string& owner, logger_t& lg) const;
};

}  // namespace vexa
