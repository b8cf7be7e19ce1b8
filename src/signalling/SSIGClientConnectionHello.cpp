// The client leg's handling of the client's stanzas: the first HELLO checked,
// rewritten and forwarded to the server leg, a REJECT answered, FAILs sent.
#include "SSIGClientConnection.h"
#include "SSIGClientConnectionLog.h"

#include "CommonUtil.h"
#include "MergeXML.h"
#include "PeerText.h"
#include "SSIGLegHost.h"
#include "safe_lib.h"
#include "vexa_tags.h"
#include "vexa_xml_fail.h"
#include "vexa_xml_frame.h"
#include "vexa_xml_hello.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstring>
#include <sstream>

namespace vexa {

using ssig::SSIGHttp;

namespace {

std::string content_text(const SSIGHttp& packet)
{
    return std::string(packet.content());
}

}  // namespace

// --- stanzas from the client -------------------------------------------------

void SSIGClientConnection::handle_client_xml(const SSIGHttp& packet)
{
    eVEXA_XML_TYPE type = VEXA_XML_TYPE_UNKNOWN;
    vexa_xml_header_get_type(packet.content(), packet.content_length(), nullptr, &type, nullptr);
    // Only a stanza the leg acts on ends the first-frame deadline: one it
    // drops (no answer, no further read) would otherwise hold the
    // connection until the idle sweep.
    if (type == VEXA_XML_TYPE_HELLO ? m_last_xml_sent == -99 : type == VEXA_XML_TYPE_REJECT)
        end_first_frame_deadline();
    if (type == VEXA_XML_TYPE_HELLO && m_last_xml_sent == -99) {
        handle_client_xml_hello(packet);
        return;
    }
    if (type == VEXA_XML_TYPE_REJECT && m_last_xml_sent == -99) {
        handle_client_xml_reject(packet);
        return;
    }
    // A client's repeated HELLO is still good for a replay: its signature is masked.
    CLIENT_LOG(error) << "Unexpected XML (type " << static_cast<int>(type) << ") received from Kavri client. "
                      << "Last sent XML type: " << m_last_xml_sent.load() << "; Received XML: "
                      << peer_text(ssig::sanitize_xml(content_text(packet), "<SIGNATURE>", "</SIGNATURE>"));
    if (type == VEXA_XML_TYPE_REJECT) {
        CLIENT_LOG(error) << "handle_client_xml" << ": Responding to unexpected KAVRI_REJECT with KAVRI_FAIL";
        handle_client_xml_reject(packet);
    }
}

void SSIGClientConnection::handle_client_xml_reject(const SSIGHttp& packet)
{
    CLIENT_LOG(error) << "Received a KAVRI_REJECT from the client. Sending KAVRI_FAIL to the client.";
    CLIENT_LOG(trace) << "Received XML: " << peer_text(content_text(packet));
    send_client_xml_fail(1033, "Kavri Security Gateway received KAVRI_REJECT", 0);
}

void SSIGClientConnection::handle_client_xml_hello(const SSIGHttp& packet)
{
    const std::string content = content_text(packet);
    if (!m_hello)
        m_hello.reset(new sVEXA_XML_HELLO());
    std::memset(m_hello.get(), 0, sizeof *m_hello);
    if (vexa_xml_parse_hello(packet.content(), packet.content_length(), nullptr, m_hello.get()) != 0) {
        CLIENT_LOG(trace) << "Received a KAVRI_HELLO message: " << peer_text(content);
        CLIENT_LOG(error) << "Failed to parse KAVRI_HELLO XML from Kavri client, xml=" << peer_text(content);
        send_client_xml_fail(1034, "Received invalid HELLO. SG could not parse the received HELLO message.", 0);
        return;
    }
    m_hello_text = content;

    // The session id and its log id are the signalling server's to give,
    // once the HELLO verified: until then the leg's records carry the zero
    // log id, and its endpoint ties them together.
    const std::string id = get_session_id_b64(m_hello->session_id);
    CLIENT_LOG(info) << "Received a KAVRI_HELLO message: session-id = " << id;
    CLIENT_LOG(trace) << "Received a KAVRI_HELLO message: "
                      << peer_text(ssig::sanitize_xml(content, "<SIGNATURE>", "</SIGNATURE>"));

    // Nothing of the session is touched for a HELLO that does not verify
    // against the session's own tags: anyone can send one.
    switch (m_host->admit_client_hello(id, *m_hello, shared_from_this())) {
    case HelloAdmission::ADMITTED:
        break;
    case HelloAdmission::UNKNOWN_SESSION:
        CLIENT_LOG(error) << "Failed to find a tagged/established/resumable session with the specified session-id ("
                          << id << ")";
        send_client_xml_fail(1043, "SG received an invalid session-id in a KAVRI_HELLO", 0);
        return;
    case HelloAdmission::NOT_VERSION_1:
        CLIENT_LOG(info)
            << "Failed - the received session-tag is not a version 1 tag. Closing the client connection.";
        stop();
        remove();
        return;
    case HelloAdmission::INVALID: {
        CLIENT_LOG(info) << "failed to validate KAVRI_HELLO XML";
        // The hops a FAIL of the later validation carries: all but the last
        // once the gateway's own hop is added, which it is below ten.
        const unsigned char count = m_hello->mitm_hellos.count;
        send_client_xml_fail(1034, "Security Gateway received invalid KAVRI_HELLO (HELLO validation failed)",
                             count < VEXA_XML_MAX_MITM ? count : static_cast<unsigned char>(count - 1));
        return;
    }
    case HelloAdmission::STOPPED:
        return;
    }

    CLIENT_LOG(trace) << "Handle KAVRI_HELLO XML from client";
    CLIENT_LOG(trace) << "Received XML: " << peer_text(ssig::sanitize_xml(content, "<SIGNATURE>", "</SIGNATURE>"));

    sVEXA_XML_MITM_HELLOS& hops = m_hello->mitm_hellos;
    if (hops.count < VEXA_XML_MAX_MITM) {
        sVEXA_XML_MITM_HELLO& own = hops.mitm[hops.count];
        std::memset(&own, 0, sizeof own);
        kavri_strncpy_s(own.name, sizeof own.name, m_host->get_gateway_sni().c_str(), sizeof own.name - 1);
        kavri_sprintf_s(own.version, sizeof own.version, "%s", vexa_xml_get_api_version());
        own.spi = 0;
        ++hops.count;
        m_gateway_added = true;
    } else {
        CLIENT_LOG(info)
            << "Cannot add itself to the MITM XML array as the max allowed MITM has been reached";
    }

    ssig::MitmInfoVector list;
    for (unsigned i = 0; i < hops.count && i < unsigned(VEXA_XML_MAX_MITM); ++i) {
        sVEXA_XML_MITM_HELLO hop{};
        kavri_strncpy_s(hop.version, sizeof hop.version, hops.mitm[i].version, sizeof hop.version - 1);
        kavri_strncpy_s(hop.name, sizeof hop.name, hops.mitm[i].name, sizeof hop.name - 1);
        hop.spi = hops.mitm[i].spi;
        list.push_back(hop);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mitm_info = list;
    }

    // The preference goes only into the gateway's own hop; upstream hops
    // keep what their owners signed.
    const uint64_t spi = parse_spi_preference(m_hello->spi);
    if (spi != 0 && m_gateway_added)
        hops.mitm[hops.count - 1].spi = spi;

    // From here on the session's two legs answer each other at every step:
    // on one loop they do so without waking another thread.
    settle_then_wait(id);
}

void SSIGClientConnection::wait_for_server(const std::string& id, bool next_handshake)
{
    // The timer is armed before the callback is registered, so that an
    // "already connected" call finds it to cancel.
    m_waiting_for_server = true;
    auto self = shared_from_this();
    m_wait_timer->expires_from_now(m_timings.hello_wait);
    m_wait_timer->async_wait(
        counted([self](const boost::system::error_code& ec) { self->handle_wait_for_server_connection(ec); }));
    std::weak_ptr<SSIGClientConnection> weak = self;
    auto callback = [weak](bool connected) {
        if (auto leg = weak.lock())
            leg->server_connected_cback(connected);
    };
    if (next_handshake)
        m_host->set_server_reconnected_callback(id, weak, std::move(callback));
    else
        m_host->set_server_connected_callback(id, weak, std::move(callback));
}

uint64_t SSIGClientConnection::parse_spi_preference(uint64_t own_spi)
{
    ssig::MitmInfoVector list;
    get_mitm_info(&list);
    for (std::size_t i = list.size() >= 2 ? list.size() - 1 : 0; i-- > 0;) {
        if (list[i].spi != 0) {
            std::ostringstream hex;
            hex << std::hex << list[i].spi;
            CLIENT_LOG(info) << "Detected MITM SPI preference in the KAVRI_HELLO - name=\"" << peer_text(list[i].name)
                             << "\", version=" << peer_text(list[i].version) << " spi=" << hex.str();
            return list[i].spi;
        }
    }
    if (own_spi != 0) {
        CLIENT_LOG(info) << "Client SPI preference in the KAVRI_HELLO - spi=" << own_spi;
        return own_spi;
    }
    return 0;
}

void SSIGClientConnection::server_connected_cback(bool connected)
{
    // Called under the signalling server's mutex: only hand over to the strand.
    auto self = shared_from_this();
    post_to_leg([self, connected] {
        if (connected)
            LEG_LOG(self, info) << "server_connected_cback: Server connected (SSIG SSL completed)";
        else
            LEG_LOG(self, info) << "server_connected_cback: Failed to connect to the server";
        if (self->m_waiting_for_server) {
            self->m_waiting_for_server = connected;
            LEG_LOG(self, info) << "server_connected_cback: cancelling the async_wait (SSIG SSL completed)";
            self->m_wait_timer->cancel();
        }
    });
}

void SSIGClientConnection::handle_wait_for_server_connection(const boost::system::error_code& ec)
{
    // This wait's registration goes first: the validation below may make
    // the next one (the wait for a reconnection after a REJECT).
    m_host->clear_server_connected_callback(get_session_id(), shared_from_this());
    if (is_stopped())
        return;
    if (ec == boost::asio::error::operation_aborted) {
        if (m_waiting_for_server) {
            m_waiting_for_server = false;
            CLIENT_LOG(info) << "handle_wait_for_server_connection: Detected a server connection";
            validate_client_xml_hello();
        }
    } else if (!ec) {
        CLIENT_LOG(error) << "handle_wait_for_server_connection: No server connection detected (timeout) "
                             "while processing KAVRI_HELLO XML. Closing client-side connection";
        stop();
        remove();
    } else {
        CLIENT_LOG(error) << "handle_wait_for_server_connection: No server connection detected while "
                             "processing KAVRI_HELLO XML (exception occured). Closing client-side connection.";
        stop();
        remove();
    }
}

unsigned char SSIGClientConnection::validation_fail_hops() const
{
    const unsigned char count = m_hello ? m_hello->mitm_hellos.count : 0;
    return count == 0 ? 0 : static_cast<unsigned char>(count - 1);
}

void SSIGClientConnection::validate_client_xml_hello()
{
    // A HELLO already forwarded is not checked again.
    if (is_stopped() || !m_hello)
        return;
    auto self = shared_from_this();
    const std::string id = get_session_id();
    const unsigned char fail_hops = validation_fail_hops();

    SessionTag ctag("");
    std::string rtag, server_sni;
    x509_ref cert;
    unsigned char hash[32] = {0};
    if (!m_host->get_server_connection_info(id, &ctag, &rtag, &server_sni, &cert, &hash)) {
        CLIENT_LOG(info) << "Failed to find a connection with the specified session-id in the received HELLO "
                            "message. "
                         << "Closing the client connection. Received session-id = " << id;
        stop();
        remove();
        return;
    }
    if (!ctag.is_version_1_tag()) {
        CLIENT_LOG(info)
            << "Failed - the received session-tag is not a version 1 tag. Closing the client connection.";
        stop();
        remove();
        return;
    }
    if (get_sni() == NO_SNI_VALUE)
        CLIENT_LOG(debug) << "No server name (SNI) was provided by the Client. Continuing with connection.";

    if (vexa_xml_validate_hello(m_hello.get(), rtag.c_str()) != 0) {
        CLIENT_LOG(info) << "failed to validate KAVRI_HELLO XML";
        send_client_xml_fail(1034, "Security Gateway received invalid KAVRI_HELLO (HELLO validation failed)",
                             fail_hops);
        return;
    }
    CLIENT_LOG(trace) << "KAVRI_HELLO XML validated";

    if (validate_server_thumbprint_hash(cert.get(), hash) != 0) {
        CLIENT_LOG(error) << "Kavri server thumbprint hash and certificate validation failed; sending REJECT to "
                             "server";
        char reject[VEXA_XML_BUFFER_SIZE] = {0};
        if (vexa_xml_create_reject(reject, nullptr) != 0) {
            CLIENT_LOG(info) << "failed to create KAVRI_REJECT XML";
            send_client_xml_fail(1034, "Invalid KAVRI_HELLO. SG failed to create KAVRI_REJECT message", fail_hops);
            return;
        }
        if (!m_host->set_xml_forwarders(ctag.get_session_id(), self)) {
            CLIENT_LOG(info) << "failed to set XML forwarders";
            send_client_xml_fail(
                1034, "Invalid KAVRI_HELLO. SG detected an internal error (while setting the SSIG forwarders)",
                fail_hops);
            return;
        }
        m_last_xml_sent = VEXA_XML_TYPE_REJECT;
        // The server answers REJECTED and the server leg connects again:
        // that handshake brings a new certificate to check, and this HELLO
        // or a REJECT goes out again. Registered before the REJECT leaves.
        wait_for_server(get_session_id(), true);
        forward_xml(reject, VEXA_XML_TYPE_REJECT);
        return;
    }

    CLIENT_LOG(trace) << "Kavri server thumbprint hash and certificate validated";
    kavri_strncpy_s(m_hello->server_name, sizeof m_hello->server_name, server_sni.c_str(),
                    sizeof m_hello->server_name - 1);
    std::memcpy(m_hello->thumbprint_hash, hash, sizeof m_hello->thumbprint_hash);
    char created[VEXA_XML_BUFFER_SIZE] = {0};
    if (vexa_xml_create_hello(m_hello.get(), ctag.text().c_str(), created, nullptr) != 0) {
        CLIENT_LOG(info) << "failed to rewrite KAVRI_HELLO XML, xml="
                         << peer_text(ssig::sanitize_xml(m_hello_text, "<SIGNATURE>", "</SIGNATURE>"));
        send_client_xml_fail(1034, "Invalid KAVRI_HELLO.  SG failed to create HELLO to be forwarded to the server",
                             fail_hops);
        return;
    }
    // The merge refuses a result the 4096-byte frame buffer cannot hold: a
    // cut stanza would not match its own Content-Length.
    std::string merged;
    if (merge_xml::merge_hello(m_hello_text, created, merged, m_gateway_added) == 0) {
        CLIENT_LOG(error) << "failed to merge rewritten XML KAVRI_HELLO for Kavri server, xml_in="
                          << peer_text(ssig::sanitize_xml(m_hello_text, "<SIGNATURE>", "</SIGNATURE>"));
        CLIENT_LOG(error) << "failed to merge rewritten XML KAVRI_HELLO for Kavri server, http_xml="
                          << peer_text(created);
        send_client_xml_fail(
            1034, "Invalid KAVRI_HELLO. SG failed to rewrite the KAVRI_HELLO being forwarded to the server",
            fail_hops);
        return;
    }
    if (!m_host->set_xml_forwarders(ctag.get_session_id(), self)) {
        CLIENT_LOG(info) << "failed to set XML forwarders";
        send_client_xml_fail(
            1034, "Invalid KAVRI_HELLO. SG detected an internal error (while setting the SSIG forwarders)",
            fail_hops);
        return;
    }
    m_last_xml_sent = VEXA_XML_TYPE_HELLO;
    forward_xml(merged.c_str(), VEXA_XML_TYPE_HELLO);
    // Nothing is checked or rewritten from this HELLO any more, and a FAIL
    // of this leg from here on names no hop: an idle session keeps neither.
    m_hello.reset();
    std::string().swap(m_hello_text);
}

int SSIGClientConnection::validate_server_thumbprint_hash(const X509* cert, const unsigned char (&hash)[32])
{
    if (!cert)
        return -500;
    unsigned char* der = nullptr;
    const int der_length = i2d_X509(cert, &der);
    if (der_length <= 0 || !der) {
        OPENSSL_free(der);
        return -500;
    }
    uint8_t sid[9] = {0};
    unsigned char computed[32] = {0};
    int result = -500;
    if (convert_from_base64(get_session_id(), sid, sizeof sid) == 1 &&
        vexa_calculate_thumbprint_hash(sid, der, der_length, computed) == 0 &&
        std::memcmp(computed, hash, sizeof computed) == 0)
        result = 0;
    OPENSSL_free(der);
    return result;
}

void SSIGClientConnection::forward_xml(const char* xml, eVEXA_XML_TYPE type)
{
    ssig_xml_forwarder_t forwarder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return;
        forwarder = m_xml_forwarder;
    }
    if (!forwarder)
        return;
    auto self = shared_from_this();
    forwarder(xml, type, [self](const boost::system::error_code& ec) { self->handle_ssig(ec); });
}

void SSIGClientConnection::send_client_xml_fail(unsigned code, const std::string& reason, unsigned char hop_count)
{
    send_client_xml_fail(ssig::populate_fail_xml(code, reason, hop_count, m_hello ? m_hello->mitm_hellos.mitm : nullptr));
}

void SSIGClientConnection::send_client_xml_fail(const sVEXA_XML_FAIL& fail)
{
    char text[VEXA_XML_BUFFER_SIZE] = {0};
    vexa_xml_create_fail(&fail, 1, text, nullptr);
    m_last_xml_sent = VEXA_XML_TYPE_FAIL;
    // No completion: the leg reads no more from this client.
    write_xml(text, VEXA_XML_TYPE_FAIL, ssig_complete_handler_t(), true);
}

}  // namespace vexa
