#include "http/session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include "http/basic_session.h"

namespace corvane::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using sessions::ReadNowResult;
using sessions::WouldWait;

// Plain TCP: requests and replies go straight through the socket, and what
// can be done at once is done by one system call that never waits.
class PlainTransport {
public:
    static constexpr bool kTls = false;

    explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}

    tcp::socket& socket() { return socket_; }
    tcp::socket& stream() { return socket_; }

    // What is already there: one recv with MSG_DONTWAIT, as the socket is
    // left blocking until Asio's first wait on it.
    ReadNowResult ReadNow(asio::mutable_buffer space, std::size_t* n) {
        const ssize_t got = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (got > 0) {
            *n = static_cast<std::size_t>(got);
            return ReadNowResult::kData;
        }
        if (got < 0 && WouldWait(errno)) return ReadNowResult::kNothing;
        return ReadNowResult::kClosed;  // the peer closed, or the connection failed
    }

    // One sendmsg of what fits, never waiting (MSG_DONTWAIT): Asio's own
    // synchronous send would wait for room on the loop's thread.
    error_code SendNow(const std::array<asio::const_buffer, 2>& out, std::size_t* sent) {
        std::array<iovec, 2> parts{};
        for (std::size_t i = 0; i < out.size(); ++i) {
            parts[i].iov_base = const_cast<void*>(out[i].data());
            parts[i].iov_len = out[i].size();
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = parts.size();
        const ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *sent = static_cast<std::size_t>(n);
            return {};
        }
        if (WouldWait(errno)) return {};
        return {errno, boost::system::system_category()};
    }

private:
    tcp::socket socket_;
};

}  // namespace

void StartSession(tcp::socket socket, SharedState& shared, ConnectionOrigin origin, std::string client_key) {
    std::make_shared<BasicSession<PlainTransport>>(shared, std::move(origin), std::move(client_key), std::move(socket))
        ->Start();
}

}  // namespace corvane::server
