/*
 * Builds the TLS server contexts for the signalling connection from configuration, during
 * construction. The certificate comes from one of three sources, chosen by SSLCertType: files on
 * disk, a generated self-signed certificate, or the files with a generated fallback. build()
 * parses and logs the settings, loads or generates the certificates, then picks one as the
 * default: m_gateway_ctx points at its context and m_default_cert holds an owned copy. It then
 * reads that certificate's subject and keeps its DER bytes. Any failure throws out of the
 * constructor, so a constructed object has a default certificate, a subject and DER bytes.
 * Afterwards it answers queries for the default private key and for SNI matches against the
 * subject.
 */
#include "SSIGServerSSL.h"

#include "Config.h"
#include "SSLContext.h"
#include "StartFailure.h"
#include "TlsFiles.h"
#include "vexa_certificate_util_self_signed.h"

#include <boost/filesystem/operations.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

namespace vexa {

// build() indexes this with the parsed type in its log before rejecting an invalid one, so every
// value parse_cert_type returns must fall inside these four entries.
const char* const evexa_ssl_cert_req_type_strings[4] = {
    "Use external certificate; if failed generate/use a self-signed certificate",
    "Use external certificate",
    "Generate and use a self-signed certificate",
    "max -- error!",
};

namespace {

using boost::log::trivial::error;
using boost::log::trivial::info;
using boost::log::trivial::warning;

// The owner named in the records of the gateway's certificate files.
constexpr const char* OWNER = "gateway certificate";

// Passed to the self-signed generator as the entity name, alongside the SNI.
constexpr const char* kEntityName = "VevareviDiravad";
constexpr const char* kIncompatible =
    "SSIGServerSSL failed to set up certificate compatible with the certificate configuration!";
// Bounds that parse_min_key_length clamps the configured key length into.
constexpr uint32_t kMinKeyLength = 1024;
constexpr uint32_t kMaxKeyLength = 4096;

// The error_code overload makes a path that cannot be checked count as absent instead of throwing.
bool file_exists(const std::string& path)
{
    boost::system::error_code ec;
    return boost::filesystem::exists(path, ec);
}

}  // namespace

std::string get_ssig_linux_ext_passphrase(std::size_t max_length,
                                          boost::asio::ssl::context_base::password_purpose)
{
    // Password callback for the external private key. It returns the configured passphrase cut to
    // the length OpenSSL allows; the purpose argument is ignored.
    return Config::get_instance()->get("SSLLinuxExtCertPhrase").substr(0, max_length);
}

int SSIGServerSSL::parse_cert_type(const std::string& value)
{
    // Only a single character '0', '1' or '2' is accepted: "1" gives 1, while "", "01", "3" and "
    // 1" all give eVEXA_SSL_CERT_MAX.
    if (value.size() == 1 && value[0] >= '0' && value[0] <= '2')
        return value[0] - '0';
    return eVEXA_SSL_CERT_MAX;
}

uint32_t SSIGServerSSL::parse_min_key_length(const std::string& value)
{
    // strtol gives 0 for empty or non-numeric text, which clamps up to 1024. "2048" stays 2048,
    // and "8192" becomes 4096.
    const uint32_t bits = static_cast<uint32_t>(std::strtol(value.c_str(), nullptr, 10));
    if (bits > kMaxKeyLength)
        return kMaxKeyLength;
    if (bits < kMinKeyLength)
        return kMinKeyLength;
    return bits;
}

SSIGServerSSL::SSIGServerSSL(boost::asio::io_context& main_io, boost::asio::io_context& aux_io,
                             const std::string& sni)
    : m_self_signed_ctx(boost::asio::ssl::context::sslv23),
      m_self_signed_ready(false),
      m_external_ctx(boost::asio::ssl::context::sslv23),
      m_external_loaded(false),
      m_gateway_ctx(nullptr),
      m_default_kind(-1),
      m_main_io(main_io),
      m_aux_io(aux_io),
      m_sni(sni),
      m_subject{},
      m_min_key_length(kMinKeyLength),
      m_validity_seconds(SELF_SIGNED_VALIDITY_SECONDS),
      m_der_length(0)
{
    try {
        // Failures are logged once here and rethrown unchanged to the caller.
        build();
    } catch (const std::exception& e) {
        BOOST_LOG_SEV(m_lg, error)
            << "*** SSIGServerSSL failed to construct the necessary SSIG TLS components: "
            << e.what();
        throw;
    }
}

SSIGServerSSL::~SSIGServerSSL() = default;

void SSIGServerSSL::build()
{
    Config* config = Config::get_instance();
    const int type = parse_cert_type(config->get("SSLCertType"));
    m_min_key_length = parse_min_key_length(config->get("SSLCertMinKeyLength"));

    BOOST_LOG_SEV(m_lg, info) << "Cert config parameters:";
    BOOST_LOG_SEV(m_lg, info) << "  - Certificate Type = " << type << " = "
                              << evexa_ssl_cert_req_type_strings[type];
    BOOST_LOG_SEV(m_lg, info) << "  - Min key length = " << m_min_key_length;
    BOOST_LOG_SEV(m_lg, info) << "  - SG SNI = " << m_sni;

    // Rejected only after the settings are logged, so the record shows the value that failed.
    if (type == eVEXA_SSL_CERT_MAX)
        throw std::runtime_error(kIncompatible);
    // Type 0 tries the files first; the self-signed step below runs for it only when that attempt
    // left m_external_loaded false.
    if (type == eVEXA_SSL_CERT_EXTERNAL_OR_SELF_SIGNED || type == eVEXA_SSL_CERT_EXTERNAL)
        load_external_certificate(type);
    if (type == eVEXA_SSL_CERT_SELF_SIGNED ||
        (type == eVEXA_SSL_CERT_EXTERNAL_OR_SELF_SIGNED && !m_external_loaded))
        make_self_signed_certificate();
    // Must follow both loading steps, since it reads m_external_loaded and m_self_signed_ready.
    choose_default_certificate(type);

    // Writes into the fixed m_subject buffer, truncating to its size; a null return is a failure.
    if (!X509_NAME_oneline(X509_get_subject_name(m_default_cert.get()), m_subject,
                           sizeof m_subject))
        throw std::runtime_error("SSIGServerSSL failed to read the default certificate's subject!");
    keep_der_bytes();

    BOOST_LOG_SEV(m_lg, info) << "Default certificate is "
                              << (m_default_kind == DEFAULT_CERT_EXTERNAL ? "external"
                                                                          : "self-signed");
    BOOST_LOG_SEV(m_lg, info) << "; certificate has subject name: " << m_subject;
}

void SSIGServerSSL::load_external_certificate(int type)
{
    set_server_ssl_context_options("SSIGServerSSL", m_lg, m_external_ctx);

    Config* config = Config::get_instance();
    const std::string dir = config->get_as_path("SSLCertPath");
    // Each file name is appended to the configured directory as is; no separator is added here.
    const TlsFiles files{dir + config->get("SSLLinuxExtCert"), dir + config->get("SSLLinuxExtPriv"),
                         dir + config->get("SSLLinuxExtCA")};
    const std::string& cert_file = files.certificate;

    // All three files must exist; otherwise nothing is loaded, and the code below logs and, for
    // type 1, throws.
    if (file_exists(cert_file) && file_exists(files.key) && file_exists(files.ca)) {
        // Each step throws the TLS library's error named after it, the file
        // named in the record before.
        m_external_ctx.set_password_callback(get_ssig_linux_ext_passphrase);
        files.load_into(m_external_ctx, OWNER, m_lg);

        // Reads the certificate file again with the PEM reader to get an X509 of its own, which
        // choose_default_certificate later copies; BIO_free accepts a null BIO.
        BIO* bio = BIO_new_file(cert_file.c_str(), "r");
        if (bio)
            m_external_cert.reset(PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        if (!m_external_cert)
            throw std::runtime_error("SSIGServerSSL failed to read the external certificate (" +
                                     cert_file + ")!");
        m_external_loaded = true;
        BOOST_LOG_SEV(m_lg, info) << "Using the external certificate (" << cert_file
                                  << ") for the SSIG TLS connection to the Kavri Client ...";
        return;
    }

    // Type 1 cannot go on without the file, which is named first; type 0
    // falls back to a generated key, which no client can check: a warning.
    std::string missing;
    // Only type 1 builds the missing-file line, because it becomes the StartFailure's cause; for
    // type 0 it stays empty.
    if (type == eVEXA_SSL_CERT_EXTERNAL) {
        missing = files.missing_line(OWNER);
        BOOST_LOG_SEV(m_lg, error) << missing;
    }
    // Type 1 logs this summary at info because the error record above already names the file; type
    // 0 warns because it falls back to a generated certificate.
    const severity_level level = type == eVEXA_SSL_CERT_EXTERNAL ? info : warning;
    // The certificate exists, so the key or the CA file is the one missing.
    if (file_exists(cert_file))
        BOOST_LOG_SEV(m_lg, level) << "One or more required certificate files not found at " << dir << ".";
    else
        BOOST_LOG_SEV(m_lg, level) << "External certificate (" << cert_file << ") not found.";

    // Type 0 returns without throwing, leaving m_external_loaded false so build() generates a
    // self-signed certificate.
    if (type == eVEXA_SSL_CERT_EXTERNAL)
        throw StartFailure("SSIGServerSSL failed to set Linux external/installed certificate/context!", missing);
}

void SSIGServerSSL::make_self_signed_certificate()
{
    BOOST_LOG_SEV(m_lg, info) << "Generating and using a self-signed certificate for the SSIG SSL "
                                 "connection to the Kavri Client ...";
    set_server_ssl_context_options("SSIGServerSSL (self-signed context)", m_lg, m_self_signed_ctx);

    // nothrow new, so an allocation failure surfaces as the runtime_error below rather than as
    // bad_alloc.
    m_self_signed.reset(new (std::nothrow) cVEXA_CERT_UTIL_SELF_SIGNED(
        m_min_key_length, m_validity_seconds, kEntityName, m_sni.c_str()));
    if (!m_self_signed)
        throw std::runtime_error("SSIGServerSSL failed to create self-signed cert!");
    // The generator's calls report success as 0.
    if (m_self_signed->setup_server_certificate_and_keys() != 0)
        throw std::runtime_error("SSIGServerSSL failed to set up self-signed cert and keys!");
    if (m_self_signed->use_cert_for_ctx(m_self_signed_ctx.native_handle()) != 0)
        throw std::runtime_error("SSIGServerSSL failed to set self-signed context!");
    // Keeps OpenSSL's default verification callback.
    m_self_signed_ctx.set_verify_mode(boost::asio::ssl::verify_peer);

    // Set only after every step has succeeded; choose_default_certificate relies on it for type 0.
    m_self_signed_ready = true;
    BOOST_LOG_SEV(m_lg, info) << "Self-signed certificate has been loaded";
    cVEXA_CERT_UTIL::util_print_x509_cert(m_self_signed->get_x509_cert(),
                                          "self-signed x509 certificate");
}

void SSIGServerSSL::choose_default_certificate(int type)
{
    X509* chosen = nullptr;
    // For type 1 this branch is the only outcome, because load_external_certificate threw unless
    // the files loaded.
    if (type == eVEXA_SSL_CERT_EXTERNAL ||
        (type == eVEXA_SSL_CERT_EXTERNAL_OR_SELF_SIGNED && m_external_loaded)) {
        m_gateway_ctx = &m_external_ctx;
        chosen = m_external_cert.get();
        m_default_kind = DEFAULT_CERT_EXTERNAL;
    } else if (type == eVEXA_SSL_CERT_SELF_SIGNED ||
               (type == eVEXA_SSL_CERT_EXTERNAL_OR_SELF_SIGNED && m_self_signed_ready)) {
        m_gateway_ctx = &m_self_signed_ctx;
        chosen = m_self_signed->get_x509_cert();
        m_default_kind = DEFAULT_CERT_SELF_SIGNED;
    } else {
        throw std::runtime_error(kIncompatible);
    }
    // An owned duplicate, so m_default_cert does not depend on the lifetime of the generator or of
    // m_external_cert; a null source ends in the throw below.
    m_default_cert.reset(chosen ? X509_dup(chosen) : nullptr);
    if (!m_default_cert)
        throw std::runtime_error("SSIGServerSSL failed to copy the default certificate!");
}

void SSIGServerSSL::keep_der_bytes()
{
    unsigned char* der = nullptr;
    // With *der null, i2d_X509 allocates the buffer itself and returns the encoded length.
    const int length = i2d_X509(m_default_cert.get(), &der);
    if (length <= 0 || !der) {
        OPENSSL_free(der);
        throw std::runtime_error("SSIGServerSSL failed to get cert bytes for thumbprint hash!");
    }
    // Copied into an array the object owns, so OpenSSL's buffer can be freed on every path.
    m_der.reset(new (std::nothrow) unsigned char[length]);
    if (!m_der) {
        OPENSSL_free(der);
        throw std::runtime_error("SSIGServerSSL failed to mallocate cert bytes for thumbprint hash!");
    }
    std::memcpy(m_der.get(), der, static_cast<std::size_t>(length));
    m_der_length = length;
    OPENSSL_free(der);
}

EVP_PKEY* SSIGServerSSL::get_default_private_key() const
{
    // The key installed in the chosen context, or null when none was chosen. The context keeps
    // ownership, so the caller must not free it.
    return m_gateway_ctx ? SSL_CTX_get0_privatekey(m_gateway_ctx->native_handle()) : nullptr;
}

bool SSIGServerSSL::does_sni_match_cert(const std::string& sni) const
{
    // An empty SNI matches any certificate. Otherwise this is a plain substring search of the
    // one-line subject: "node" matches "/CN=node1".
    return sni.empty() || std::string_view(m_subject).find(sni) != std::string_view::npos;
}

}  // namespace vexa
