#include "http/session.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <string_view>

#include "http/deadline_timer.h"
#include "http/reply.h"
#include "http/error_replies.h"
#include "http/proxy_protocol.h"
#include "http/request_handler.h"
#include "http/request_head.h"
#include "http/server_observer.h"

namespace corvane::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Limits in the spirit of nginx's defaults.
constexpr std::size_t kMaxRequestLine = 8 * 1024;   // longer: 414
constexpr std::size_t kMaxHeadBytes = 16 * 1024;    // request line and header fields: 431
constexpr HeadLimits kHeadLimits{kMaxRequestLine, kMaxHeadBytes};
constexpr std::size_t kMaxHeaderFields = 100;       // more: 431
constexpr std::size_t kMaxBodyBytes = 4 * 1024;     // more: 413
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// After a reply that closes the connection, what the client still sends is
// read and dropped for this long: closing with unread data would reset the
// connection and could destroy the reply before the client reads it.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 4 * 1024;

// A call with MSG_DONTWAIT that failed only because it would have had to wait
// (or was interrupted): nothing is wrong with the connection.
bool WouldWait(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

class Session : public std::enable_shared_from_this<Session>, public IdleConnection {
public:
    Session(tcp::socket socket, SharedState& shared, ConnectionOrigin origin, std::string client_key)
        : socket_(std::move(socket)),
          deadline_(socket_.get_executor(), [this] { OnDeadline(); }),
          shared_(shared),
          origin_(std::move(origin)),
          ticket_(shared.limiter, std::move(client_key)),
          head_scanner_(kHeadLimits),
          buffer_(kMaxHeadBytes + kReadChunk) {
        shared_.observer.OnConnectionOpened();
    }

    ~Session() {
        shared_.idle.Leave(*this);
        SettleReply();
        shared_.observer.OnConnectionClosed();
    }

    // A new connection's request has usually arrived with it: it is read at
    // once, with no timer armed and no trip through the loop. Otherwise the
    // connection waits for its first byte as a kept-alive one waits for its
    // next request: listed as idle, so that a full or stopping server may
    // close it, but within the head's deadline.
    void Start() {
        // After the other connections the loop has ready: the request then
        // has more time to arrive.
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (!self->origin_.awaits_proxy_header) return self->FirstRead();
            self->SetDeadline(Clock::now(), self->shared_.options.header_timeout);
            self->ReadProxyHeader();
        });
    }

    bool Evict() override {
        auto self = weak_from_this().lock();
        if (!self) return false;
        asio::post(socket_.get_executor(), [self = std::move(self)] { self->OnEvicted(); });
        return true;
    }

private:
    using Clock = DeadlineTimer::Clock;

    // Deadlines count from a time the caller has just read: the clock is read
    // about twice per request, not at every step.
    void SetDeadline(Clock::time_point now, Clock::duration duration) { deadline_.Set(now + duration); }

    // What is already there, without waiting: one recv with MSG_DONTWAIT, as
    // the socket is left blocking until Asio's first wait on it.
    enum class ReadNowResult { kData, kNothing, kClosed };
    ReadNowResult ReadNow() {
        const auto space = buffer_.prepare(kReadChunk);
        const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) {
            buffer_.commit(static_cast<std::size_t>(n));
            return ReadNowResult::kData;
        }
        if (n < 0 && WouldWait(errno)) return ReadNowResult::kNothing;
        return ReadNowResult::kClosed;  // the peer closed, or the connection failed
    }

    // A balancer's connection begins with a PROXY header naming its client.
    // Exactly the header's bytes are taken from the socket, never what
    // follows it (the request, or a TLS handshake that is not this code's to
    // read): the bytes are looked at first (MSG_PEEK), and only as many as
    // the header holds are read. A connection without a valid header is
    // closed, with nothing said: the peer speaks no HTTP yet.
    void ReadProxyHeader() {
        if (shared_.stopping) return Close();
        const int fd = socket_.native_handle();
        const std::size_t had = buffer_.size();  // header bytes read already
        const auto space = buffer_.prepare(kMaxProxyHeader - had);
        const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && WouldWait(errno)) return WaitForProxyHeader();
        if (n <= 0) return Close();
        const auto* start = static_cast<const char*>(buffer_.data().data());
        const ProxyHeaderScan scan = ScanProxyHeader({start, had + static_cast<std::size_t>(n)});
        if (scan.state == ProxyHeaderState::kInvalid) return Close();
        // What was looked at is all header so far, or the header's rest is in it.
        const std::size_t take = scan.state == ProxyHeaderState::kComplete ? scan.size - had : std::size_t(n);
        if (::recv(fd, space.data(), take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) return Close();
        buffer_.commit(take);
        if (scan.state == ProxyHeaderState::kIncomplete) return WaitForProxyHeader();
        buffer_.clear();
        TakeProxyHeader(scan.client, shared_.options.proxies, &origin_);
        // The connection now counts as its client's.
        if (!ticket_.MoveTo(CapKey(origin_))) {
            shared_.observer.OnConnectionRefused();
            return SendAndClose(OverloadedReply());
        }
        FirstRead();
    }

    void WaitForProxyHeader() {
        deadline_.Watch(*this);
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec) return self->Close();  // the deadline passed, or the server stops
            self->ReadProxyHeader();
        });
    }

    void FirstRead() {
        if (!shared_.stopping) {
            switch (ReadNow()) {
                case ReadNowResult::kData: return ReadHead();
                case ReadNowResult::kClosed: return Close();
                case ReadNowResult::kNothing: break;
            }
        }
        WaitForRequest(Clock::now(), shared_.options.header_timeout);
    }

    // Before a request: wait idle for its first byte, then give the whole head
    // its own deadline.
    void WaitForRequest(Clock::time_point now, Clock::duration idle_limit) {
        if (buffer_.size() > 0) return ReadHead();
        if (shared_.stopping) {
            // Stopping: only a request the client has already begun is answered.
            error_code ec;
            if (socket_.available(ec) == 0 || ec) return Close();
            return ReadHead();
        }
        if (!shared_.idle.Enter(*this, now)) return Close();  // the server is stopping
        idle_ = true;
        SetDeadline(now, idle_limit);
        deadline_.Watch(*this);
        socket_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->idle_ = false;
                                    self->shared_.idle.Leave(*self);
                                    if (ec) return self->Close();  // idle timeout, eviction or peer gone
                                    self->buffer_.commit(n);
                                    self->ReadHead();
                                });
    }

    // Closed to make room, or because the server stops; a request the client
    // has already begun is read and answered instead.
    void OnEvicted() {
        if (!idle_) return;
        error_code ec;
        if (socket_.available(ec) > 0 && !ec) return;
        Close();
    }

    void ReadHead() {
        parser_.emplace();
        request_client_ = origin_.client;
        started_ = Clock::now();
        head_waited_ = false;
        parser_->header_limit(kMaxHeadBytes);
        parser_->body_limit(kMaxBodyBytes);
        head_scanner_.Reset();
        head_only_ = false;
        SetDeadline(started_, shared_.options.header_timeout);
        ContinueHead();
    }

    // The whole head is gathered before it is parsed, so that its limits hold
    // however its bytes are split into packets.
    void ContinueHead() {
        const auto data = buffer_.data();
        const HeadScan scan = head_scanner_.Scan({static_cast<const char*>(data.data()), data.size()});
        switch (scan.state) {
            case HeadState::kLineTooLong: return SendAndClose(UriTooLongReply());
            case HeadState::kHeadTooLarge: return SendAndClose(HeadersTooLargeReply());
            case HeadState::kMalformed: return SendAndClose(BadRequestReply());
            case HeadState::kComplete: return ParseHead(scan.size);
            case HeadState::kIncomplete: break;
        }
        deadline_.Watch(*this);
        socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return self->OnReadError(ec);
            self->head_waited_ = true;
            self->buffer_.commit(n);
            self->ContinueHead();
        });
    }

    void ParseHead(std::size_t size) {
        error_code ec;
        const std::size_t parsed = parser_->put(asio::buffer(buffer_.data().data(), size), ec);
        if (ec) return OnReadError(ec);
        if (parsed != size || !parser_->is_header_done()) return SendAndClose(BadRequestReply());
        buffer_.consume(size);
        // A head that came in one piece was read just now: its start is when it arrived.
        if (head_waited_) started_ = Clock::now();
        const auto& request = parser_->get();
        head_only_ = request.method() == http::verb::head;
        if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) > kMaxHeaderFields) {
            return SendAndClose(HeadersTooLargeReply());
        }
        if (origin_.reads_forwarding && !FindRequestClient()) {
            return SendAndClose(BadForwardingReply(HeaderName(shared_.options.proxies.header)));
        }
        if (parser_->is_done()) return Dispatch();
        deadline_.Watch(*this);
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->OnReadError(ec);
            self->Dispatch();
        });
    }

    // From a trusted proxy: the request's client as the proxy names it.
    bool FindRequestClient() {
        const auto& request = parser_->get();
        std::vector<std::string_view> fields;
        for (auto [field, end] = request.equal_range(HeaderName(shared_.options.proxies.header)); field != end; ++field) {
            fields.push_back(field->value());
        }
        return RequestClient(origin_, fields, shared_.options.proxies, &request_client_);
    }

    void OnReadError(error_code ec) {
        if (deadline_.expired()) return SendAndClose(TimeoutReply());
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
            return Close();
        }
        if (ec == http::error::body_limit) return SendAndClose(BodyTooLargeReply());
        SendAndClose(BadRequestReply());
    }

    // The deadline passed: the pending read or write ends with an error.
    void OnDeadline() {
        if (closed_) return;
        error_code ignored;
        socket_.cancel(ignored);
    }

    void Dispatch() {
        deadline_.Clear();
        const auto& message = parser_->get();
        keep_alive_ = message.keep_alive() && ++served_ < shared_.options.keepalive_requests && !shared_.stopping;
        // A pipelined request behind one that closes the connection.
        unread_ = buffer_.size() > 0;
        owes_reply_ = true;
        ++shared_.owed_replies;
        if (message.method() == http::verb::post) {
            // Off the event loop (see SharedState::blocking_pool).
            asio::post(shared_.blocking_pool, [self = shared_from_this()] {
                if (!self->shared_.grace_over) return self->Route();
                asio::post(self->socket_.get_executor(), [self] { self->Send(StoppingReply()); });
            });
            return;
        }
        Route();
    }

    // The reply may come from another thread: it is sent from this connection's loop.
    void Route() {
        const auto& message = parser_->get();
        Request request;
        request.method = message.method_string();
        request.target = message.target();
        request.accept = message[http::field::accept];
        request.origin = {message[http::field::host], message[http::field::origin], message[http::field::referer],
                          message["Sec-Fetch-Site"]};
        request.client = request_client_;
        shared_.handler.Handle(request, [self = shared_from_this()](Reply reply) {
            asio::dispatch(self->socket_.get_executor(),
                           [self, reply = std::move(reply)]() mutable { self->Send(std::move(reply)); });
        });
    }

    void Send(Reply reply) {
        keep_alive_ = keep_alive_ && !shared_.stopping;
        head_.clear();
        AppendReplyHead(reply, keep_alive_, &head_);
        // HEAD: the headers of the GET reply, Content-Length included, and no
        // body, so no answer: its lookups are neither counted nor charged (the
        // reply's undo runs as it goes here).
        if (head_only_) {
            reply.body.clear();
            reply.lookups = 0;
            reply.if_unsent = {};
        }
        written_ = {reply.status, reply.route, reply.outcome, reply.lookups};
        body_ = std::move(reply.body);
        if_unsent_ = std::move(reply.if_unsent);
        std::array<asio::const_buffer, 2> out{asio::buffer(head_), asio::buffer(body_)};
        // A reply nearly always fits the socket's send buffer: it leaves in
        // this one call, and the connection goes on without a trip through the
        // loop's queue. What does not fit is written as room comes.
        std::size_t sent = 0;
        const error_code ec = SendNow(out, &sent);
        if (ec || sent == asio::buffer_size(out)) return OnWritten(ec, WriteEnd::kAtOnce);
        for (auto& buffer : out) {
            const std::size_t done = std::min(sent, buffer.size());
            buffer += done;
            sent -= done;
        }
        SetDeadline(Clock::now(), kWriteTimeout);
        deadline_.Watch(*this);
        asio::async_write(socket_, out, [self = shared_from_this()](error_code ec, std::size_t) {
            self->OnWritten(ec, WriteEnd::kLater);
        });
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

    // Written at once, the wait for the next request goes to the back of the
    // loop's queue: by the time the loop has served the other connections
    // ready with it, the client has usually sent its next request, so the
    // first read finds it instead of coming back empty (a system call for
    // nothing). And a request pipelined behind this one is not read deeper in
    // this stack, while the handler that answered it still refers to it.
    enum class WriteEnd { kAtOnce, kLater };

    void OnWritten(error_code ec, WriteEnd when) {
        SettleReply();
        if (!ec) if_unsent_.Delivered();
        if_unsent_ = {};
        if (ec) return Close();
        const Clock::time_point now = Clock::now();
        // A connection refused before any request (see ReadProxyHeader) is not one.
        if (parser_) Report(now);
        if (!keep_alive_) return unread_ ? Linger(now) : Close();
        DisableNagle();
        if (when == WriteEnd::kAtOnce) {
            asio::post(socket_.get_executor(), [self = shared_from_this(), now] {
                self->WaitForRequest(now, self->shared_.options.keepalive_timeout);
            });
            return;
        }
        WaitForRequest(now, shared_.options.keepalive_timeout);
    }

    // For a request that was not read to its end: what the client still
    // sends is drained before the close (see kLingerTimeout).
    void SendAndClose(Reply reply) {
        keep_alive_ = false;
        unread_ = true;
        buffer_.consume(buffer_.size());
        Send(std::move(reply));
    }

    void SettleReply() {
        if (!owes_reply_) return;
        owes_reply_ = false;
        --shared_.owed_replies;
    }

    // Tells the observer about the reply just written.
    void Report(Clock::time_point now) const {
        RequestRecord record;
        if (parser_ && parser_->is_header_done()) {
            const auto& message = parser_->get();
            record.method = message.method_string();
            record.target = message.target();
            record.version = message.version();
            record.user_agent = message[http::field::user_agent];
            record.referer = message[http::field::referer];
        }
        record.client = request_client_;
        record.status = written_.status;
        record.body_bytes = body_.size();
        record.route = written_.route;
        record.outcome = written_.outcome;
        record.lookups = written_.lookups;
        record.elapsed = now - started_;
        shared_.observer.OnRequestDone(record);
    }

    void Linger(Clock::time_point now) {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        SetDeadline(now, kLingerTimeout);
        DrainUntilClosed();
    }

    // What is drained goes through the read buffer and is dropped: no buffer
    // of its own in every session for the few connections that linger.
    void DrainUntilClosed() {
        buffer_.clear();
        deadline_.Watch(*this);
        socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->DrainUntilClosed();
        });
    }

    // Nagle's algorithm holds a write back only while an earlier one is
    // unacknowledged, so a connection that closes after its first reply never
    // meets it: the option is set once the connection is kept alive, which
    // saves a system call on every connection that is not.
    void DisableNagle() {
        if (nagle_off_) return;
        nagle_off_ = true;
        error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    // close() alone sends the FIN (or the reset, when unread data is left),
    // as a shutdown first would.
    void Close() {
        closed_ = true;
        deadline_.Cancel();
        error_code ignored;
        socket_.close(ignored);
    }

    tcp::socket socket_;
    DeadlineTimer deadline_;
    SharedState& shared_;
    ConnectionOrigin origin_;
    std::optional<IpAddress> request_client_;  // the request's: the connection's, or one its proxy names
    ConnectionTicket ticket_;
    RequestHeadScanner head_scanner_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string head_;  // kept between requests, so its memory is reused
    std::string body_;
    IfUnsent if_unsent_;  // of the reply being written
    // What the observer hears of the reply being written (its body is body_).
    struct Written {
        int status = 0;
        std::string_view route, outcome;
        std::uint32_t lookups = 0;
    } written_;
    Clock::time_point started_;
    unsigned served_ = 0;
    bool keep_alive_ = false;
    bool idle_ = false;
    bool owes_reply_ = false;  // counted in shared_.owed_replies  // waiting for the next request, listed in shared_.idle
    bool head_waited_ = false;  // the head took more than the read that began it
    bool head_only_ = false;  // a HEAD request: the reply's headers without its body
    bool unread_ = false;
    bool nagle_off_ = false;
    bool closed_ = false;
};

}  // namespace

void StartSession(tcp::socket socket, SharedState& shared, ConnectionOrigin origin, std::string client_key) {
    std::make_shared<Session>(std::move(socket), shared, std::move(origin), std::move(client_key))->Start();
}

}  // namespace corvane::server
