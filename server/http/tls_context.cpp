#include "http/tls_context.h"

#include <boost/asio/ssl/context.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace corvane::server {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2's suites with forward secrecy and authenticated encryption only,
// as current server guides recommend; TLS 1.3 has nothing else.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// The one application protocol spoken, in ALPN's wire form.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// A certificate's own size is a few KiB: a larger file is not one.
constexpr std::streamsize kMaxPemBytes = 1 << 20;

// Picks http/1.1 from the client's list. A client offering only protocols
// this server does not speak (h2 alone, say) is refused with
// no_application_protocol, as RFC 7301 asks, rather than misunderstood.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
               unsigned offered_length, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, kAlpnHttp11, sizeof kAlpnHttp11, offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

bool ReadPem(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad() || static_cast<std::streamsize>(text->size()) > kMaxPemBytes) {
        *error = "cannot read " + path + ": not a PEM file of a certificate or key";
        return false;
    }
    return true;
}

// OpenSSL's reason for the last failure, and the queue left empty.
std::string OpenSslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "unknown error";
}

std::string Timestamp(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// What is served, for the log; a warning when no client would accept it now.
std::string Describe(SSL_CTX* context) {
    X509* certificate = SSL_CTX_get0_certificate(context);
    if (certificate == nullptr) return {};
    char subject[256] = "";
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
    std::string note = std::string("certificate ") + subject + ", valid until " + Timestamp(not_after);
    if (X509_cmp_current_time(not_after) < 0) note += " (EXPIRED: clients will refuse it)";
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0) {
        note += " (not valid before " + Timestamp(X509_get0_notBefore(certificate)) + ": clients will refuse it)";
    }
    return note;
}

std::shared_ptr<ssl::context> Build(const TlsFiles& files, std::string* note, std::string* error) {
    std::string chain, key;
    if (!ReadPem(files.certificate_chain, &chain, error) || !ReadPem(files.private_key, &key, error)) return nullptr;

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* const native = context->native_handle();
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // Renegotiation costs the server a handshake at the client's wish, and
    // compression leaks secrets (CRIME): neither is offered.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1) {
        *error = "TLS cipher settings refused: " + OpenSslReason();
        return nullptr;
    }
    SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);

    boost::system::error_code ec;
    context->use_certificate_chain(boost::asio::buffer(chain), ec);
    if (ec) {
        *error = files.certificate_chain + ": no usable certificate (" + ec.message() + ")";
        return nullptr;
    }
    context->use_private_key(boost::asio::buffer(key), ssl::context::pem, ec);
    if (ec) {
        *error = files.private_key + ": no usable private key (" + ec.message() + ")";
        return nullptr;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        *error = "the key in " + files.private_key + " is not the certificate's in " + files.certificate_chain;
        return nullptr;
    }
    *note = Describe(native);
    return context;
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::Load(const TlsFiles& files, std::string* note, std::string* error) {
    std::unique_ptr<TlsContext> tls(new TlsContext(files));
    if (!tls->Reload(note, error)) return nullptr;
    return tls;
}

bool TlsContext::Reload(std::string* note, std::string* error) {
    auto context = Build(files_, note, error);
    if (!context) return false;
    std::lock_guard lock(mutex_);
    current_ = std::move(context);
    return true;
}

std::shared_ptr<boost::asio::ssl::context> TlsContext::Current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

}  // namespace corvane::server
