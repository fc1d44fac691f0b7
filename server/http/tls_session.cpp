#include "http/tls_session.h"

#include <boost/asio/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/basic_session.h"
#include "http/tls_context.h"

namespace corvane::server {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class TlsTransport {
public:
    static constexpr bool kTls = true;

    TlsTransport(tcp::socket socket, std::shared_ptr<ssl::context> context)
        : context_(std::move(context)), stream_(std::move(socket), *context_) {}

    tcp::socket& socket() { return stream_.next_layer(); }
    ssl::stream<tcp::socket>& stream() { return stream_; }

    template <class Handler>
    void AsyncHandshake(Handler&& handler) {
        stream_.async_handshake(ssl::stream_base::server, std::forward<Handler>(handler));
    }

    // Sends this side's close_notify and completes once it is written: the
    // client's own is not waited for (the connection closes either way), so
    // OpenSSL is told it has come.
    template <class Handler>
    void AsyncCloseNotify(Handler&& handler) {
        SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
        stream_.async_shutdown(std::forward<Handler>(handler));
    }

    // OpenSSL recognises a plain HTTP request where a client hello should be.
    static bool IsPlainHttp(const error_code& ec) {
        return ec.category() == asio::error::get_ssl_category() && ERR_GET_REASON(ec.value()) == SSL_R_HTTP_REQUEST;
    }

    // A failure of TLS itself (a record that does not decrypt, a close
    // without close_notify) rather than of the request it carries.
    static bool IsTlsError(const error_code& ec) {
        return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
    }

private:
    std::shared_ptr<ssl::context> context_;  // outlives the stream made from it
    ssl::stream<tcp::socket> stream_;
};

}  // namespace

void StartTlsSession(tcp::socket socket, SharedState& shared, ConnectionOrigin origin,
                     std::string client_key) {
    std::make_shared<BasicSession<TlsTransport>>(shared, std::move(origin), std::move(client_key), std::move(socket),
                                                 shared.options.tls->Current())
        ->Start();
}

}  // namespace corvane::server
