/*
 * Answers a connection the server cannot take with a prebuilt 503, then lingers. A Refusal owns
 * the socket, writes the reply, shuts down its write side, and reads until the client closes, for
 * at most two seconds or 64 KiB. Each async handler holds a shared_ptr to it, so it lives until
 * its last handler ends, and its destructor returns the budget slot that RefuseConnection took.
 */
#include "http/refusal.h"

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "http/error_replies.h"
#include "http/reply.h"

namespace corvane::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kMaxDrainBytes = 64 * 1024;
constexpr std::size_t kDrainChunk = 4 * 1024;

const std::string& RefusalBytes() {
    // Built once with Connection: close; static storage keeps the buffer valid through every
    // async_write.
    static const std::string bytes = SerializeReply(OverloadedReply(), false);
    return bytes;
}

class Refusal : public std::enable_shared_from_this<Refusal> {
public:
    Refusal(tcp::socket socket, RefusalBudget& budget)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), budget_(budget) {}
    ~Refusal() { budget_.Give(); }

    void Start() {
        timer_.expires_after(kLingerTime);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            // Close cancels this timer, so the wait then completes with an error and does nothing.
            // Only a real expiry closes the socket, which ends any pending read.
            if (!ec) self->Close();
        });
        asio::async_write(socket_, asio::buffer(RefusalBytes()), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->socket_.shutdown(tcp::socket::shutdown_send, ec);
            self->Drain();
        });
    }

private:
    void Drain() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->drained_ += n;
            // The client's close arrives as an end-of-file error and ends the drain like any other
            // error.
            if (ec || self->drained_ > kMaxDrainBytes) return self->Close();
            self->Drain();
        });
    }

    void Close() {
        error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    RefusalBudget& budget_;
    std::array<char, kDrainChunk> chunk_{};
    std::size_t drained_ = 0;
};

}  // namespace

bool RefusalBudget::Take() {
    // Incrementing first means two racing callers cannot both claim the last slot; the loser
    // undoes its own increment.
    if (++open_ <= limit_) return true;
    --open_;
    return false;
}

void RefuseConnection(tcp::socket socket, RefusalBudget& budget) {
    if (!budget.Take()) {
        // Over the budget: the reply still goes out, but the close may reset it.
        error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(asio::buffer(RefusalBytes()), ignored);
        socket.close(ignored);
        return;
    }
    std::make_shared<Refusal>(std::move(socket), budget)->Start();
}

}  // namespace corvane::server
