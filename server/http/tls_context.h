// The TLS ports' settings and certificate: TLS 1.2 and 1.3 only, forward-
// secret AEAD ciphers, ALPN http/1.1. The certificate and key are read again
// on request (SIGHUP); a pair that cannot be used then leaves the one in use
// in place, so a mistake while renewing never takes the TLS ports down.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace corvane::server {

struct TlsFiles {
    std::string certificate_chain;  // PEM: the server's certificate, then its intermediates
    std::string private_key;        // PEM
};

class TlsContext {
public:
    // Reads the pair; nullptr and *error when it cannot be served. *note says
    // what is served (the certificate's subject and end of validity), or warns.
    static std::unique_ptr<TlsContext> Load(const TlsFiles& files, std::string* note, std::string* error);

    // Reads the files again. False and *error when the new pair cannot be
    // served: connections from then on still get the old one.
    bool Reload(std::string* note, std::string* error);

    // For a new connection's handshake; from any thread.
    std::shared_ptr<boost::asio::ssl::context> Current() const;

private:
    explicit TlsContext(TlsFiles files) : files_(std::move(files)) {}

    const TlsFiles files_;
    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace corvane::server
