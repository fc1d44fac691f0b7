// One client connection over a transport (plain TCP, or TLS): reads requests
// within the limits, has the router answer them and keeps the connection
// alive between them. The request handling is the same over either; what
// differs (a handshake first, how bytes go in and out) is the transport's.
//
// A transport provides:
//   kTls          whether it is TLS (a handshake first, replies said to be secure)
//   socket()      the TCP socket underneath (waits, options, the close)
//   stream()      what requests are read from and replies written to
// and, for plain TCP, ReadNow and SendNow (one system call each that never
// waits), or, for TLS, AsyncHandshake, AsyncCloseNotify, IsPlainHttp and IsTlsError.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "http/deadline_timer.h"
#include "http/error_replies.h"
#include "http/proxy_protocol.h"
#include "http/reply.h"
#include "http/request_handler.h"
#include "http/request_head.h"
#include "http/server_observer.h"
#include "http/session.h"

namespace corvane::server {
namespace sessions {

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
inline bool WouldWait(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// What a plain transport's ReadNow found.
enum class ReadNowResult { kData, kNothing, kClosed };

template <class Transport>
class BasicSession : public std::enable_shared_from_this<BasicSession<Transport>>, public IdleConnection {
public:
    // `transport_args` follow the socket into the transport's constructor.
    template <class... TransportArgs>
    BasicSession(SharedState& shared, ConnectionOrigin origin, std::string client_key, tcp::socket socket,
                 TransportArgs&&... transport_args)
        : transport_(std::move(socket), std::forward<TransportArgs>(transport_args)...),
          deadline_(transport_.socket().get_executor(), [this] { OnDeadline(); }),
          shared_(shared),
          origin_(std::move(origin)),
          ticket_(shared.limiter, std::move(client_key)),
          head_scanner_(kHeadLimits),
          buffer_(kMaxHeadBytes + kReadChunk) {
        shared_.observer.OnConnectionOpened();
    }

    ~BasicSession() {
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
        asio::post(socket().get_executor(), [self = this->shared_from_this()] {
            if (!self->origin_.awaits_proxy_header) return self->FirstRead();
            self->SetDeadline(Clock::now(), self->shared_.options.header_timeout);
            self->ReadProxyHeader();
        });
    }

    bool Evict() override {
        auto self = this->weak_from_this().lock();
        if (!self) return false;
        asio::post(socket().get_executor(), [self = std::move(self)] { self->OnEvicted(); });
        return true;
    }

private:
    using Clock = DeadlineTimer::Clock;
    using Socket = tcp::socket;

    Socket& socket() { return transport_.socket(); }

    // Deadlines count from a time the caller has just read: the clock is read
    // about twice per request, not at every step.
    void SetDeadline(Clock::time_point now, Clock::duration duration) { deadline_.Set(now + duration); }

    // What is already there, without waiting (plain TCP only).
    ReadNowResult ReadNow() {
        std::size_t n = 0;
        const ReadNowResult result = transport_.ReadNow(buffer_.prepare(kReadChunk), &n);
        if (result == ReadNowResult::kData) buffer_.commit(n);
        return result;
    }

    // A balancer's connection begins with a PROXY header naming its client.
    // Exactly the header's bytes are taken from the socket, never what
    // follows it (the request, or the TLS handshake): the bytes are looked at
    // first (MSG_PEEK), and only as many as the header holds are read. A
    // connection without a valid header is closed, with nothing said: the
    // peer speaks no HTTP yet.
    void ReadProxyHeader() {
        if (shared_.stopping) return Close();
        const int fd = socket().native_handle();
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
            // Over TLS nothing can be said before the handshake.
            if constexpr (Transport::kTls) return Close();
            return SendAndClose(OverloadedReply());
        }
        FirstRead();
    }

    void WaitForProxyHeader() {
        deadline_.Watch(*this);
        socket().async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code ec) {
            if (ec) return self->Close();  // the deadline passed, or the server stops
            self->ReadProxyHeader();
        });
    }

    void FirstRead() {
        if constexpr (Transport::kTls) {
            return AwaitHandshake();
        } else {
            if (!shared_.stopping) {
                switch (ReadNow()) {
                    case ReadNowResult::kData: return ReadHead();
                    case ReadNowResult::kClosed: return Close();
                    case ReadNowResult::kNothing: break;
                }
            }
            WaitForRequest(Clock::now(), shared_.options.header_timeout);
        }
    }

    // TLS: the client's hello is awaited as a first request is (listed as
    // idle, within the head's deadline); the handshake then has a deadline
    // of its own, and the first request another after it.
    void AwaitHandshake() {
        const Clock::time_point now = Clock::now();
        if (shared_.stopping || !shared_.idle.Enter(*this, now)) return Close();
        idle_ = true;
        SetDeadline(now, shared_.options.header_timeout);
        deadline_.Watch(*this);
        socket().async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code ec) {
            self->idle_ = false;
            self->shared_.idle.Leave(*self);
            if (self->EvictedWithNothingBegun(ec)) return self->Close();
            self->Handshake();
        });
    }

    void Handshake() {
        SetDeadline(Clock::now(), shared_.options.header_timeout);
        deadline_.Watch(*this);
        transport_.AsyncHandshake([self = this->shared_from_this()](error_code ec) {
            if (!ec) return self->WaitForRequest(Clock::now(), self->shared_.options.header_timeout);
            // A browser or script that spoke plain HTTP to this port is told
            // so, in plain HTTP; any other failure has nobody to tell.
            if (!self->deadline_.expired() && Transport::IsPlainHttp(ec)) return self->SendPlainAndClose();
            self->Close();
        });
    }

    // Before a request: wait idle for its first byte, then give the whole head
    // its own deadline.
    void WaitForRequest(Clock::time_point now, Clock::duration idle_limit) {
        if (buffer_.size() > 0) return ReadHead();
        // Stopping: only a request the client has already begun is answered.
        if (shared_.stopping || !shared_.idle.Enter(*this, now)) return ClientHasBegun() ? ReadHead() : Close();
        idle_ = true;
        SetDeadline(now, idle_limit);
        deadline_.Watch(*this);
        transport_.stream().async_read_some(buffer_.prepare(kReadChunk),
                                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                                self->idle_ = false;
                                                self->shared_.idle.Leave(*self);
                                                if (self->EvictedWithNothingBegun(ec)) return self->Close();
                                                self->buffer_.commit(n);
                                                self->ReadHead();
                                            });
    }

    // Closed to make room, or because the server stops; a request the client
    // has already begun is read and answered instead. The idle wait is
    // cancelled rather than the socket closed here: the wait may already
    // have read the request off the socket, its handler queued behind this
    // one, and only that handler can tell.
    void OnEvicted() {
        if (!idle_) return;
        evicted_ = true;
        error_code ignored;
        socket().cancel(ignored);
    }

    // How an idle wait that did not bring a request ended: true when the
    // connection is to close (a timeout, the peer gone, or an eviction with
    // nothing sent); false after an eviction of a connection whose client has
    // begun a request.
    bool EvictedWithNothingBegun(error_code ec) {
        const bool evicted = std::exchange(evicted_, false);
        if (!ec) return false;
        return !(evicted && ec == asio::error::operation_aborted && !deadline_.expired() && ClientHasBegun());
    }

    bool ClientHasBegun() {
        error_code ec;
        return socket().available(ec) > 0 && !ec;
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
        transport_.stream().async_read_some(buffer_.prepare(kReadChunk),
                                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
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
        http::async_read(transport_.stream(), buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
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
        // A TLS record that does not decrypt, or a close without TLS's own
        // end: nothing more can be said on this connection.
        if constexpr (Transport::kTls) {
            if (Transport::IsTlsError(ec)) return Close();
        }
        if (ec == http::error::body_limit) return SendAndClose(BodyTooLargeReply());
        SendAndClose(BadRequestReply());
    }

    // The deadline passed: the pending read or write ends with an error.
    void OnDeadline() {
        if (closed_) return;
        error_code ignored;
        socket().cancel(ignored);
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
            asio::post(shared_.blocking_pool, [self = this->shared_from_this()] {
                if (!self->shared_.grace_over) return self->Route();
                asio::post(self->socket().get_executor(), [self] { self->Send(StoppingReply()); });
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
        request.secure = Transport::kTls;
        shared_.handler.Handle(request, [self = this->shared_from_this()](Reply reply) {
            asio::dispatch(self->socket().get_executor(),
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
        if constexpr (!Transport::kTls) {
            // A reply nearly always fits the socket's send buffer: it leaves in
            // this one call, and the connection goes on without a trip through
            // the loop's queue. What does not fit is written as room comes.
            std::size_t sent = 0;
            const error_code ec = transport_.SendNow(out, &sent);
            if (ec || sent == asio::buffer_size(out)) return OnWritten(ec, WriteEnd::kAtOnce);
            for (auto& buffer : out) {
                const std::size_t done = std::min(sent, buffer.size());
                buffer += done;
                sent -= done;
            }
        }
        SetDeadline(Clock::now(), kWriteTimeout);
        deadline_.Watch(*this);
        asio::async_write(transport_.stream(), out, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->OnWritten(ec, WriteEnd::kLater);
        });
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
        if (!keep_alive_) return EndAfterReply(now);
        DisableNagle();
        if (when == WriteEnd::kAtOnce) {
            asio::post(socket().get_executor(), [self = this->shared_from_this(), now] {
                self->WaitForRequest(now, self->shared_.options.keepalive_timeout);
            });
            return;
        }
        WaitForRequest(now, shared_.options.keepalive_timeout);
    }

    // The connection ends after its reply. Over TLS the client is first told
    // that the stream ends here (close_notify), so that it can tell the end
    // of the reply from a cut connection.
    void EndAfterReply(Clock::time_point now) {
        if constexpr (Transport::kTls) {
            SetDeadline(now, kLingerTimeout);
            deadline_.Watch(*this);
            transport_.AsyncCloseNotify([self = this->shared_from_this(), now](error_code ec) {
                if (ec) return self->Close();
                self->unread_ ? self->Linger(now) : self->Close();
            });
        } else {
            unread_ ? Linger(now) : Close();
        }
    }

    // For a request that was not read to its end: what the client still
    // sends is drained before the close (see kLingerTimeout).
    void SendAndClose(Reply reply) {
        keep_alive_ = false;
        unread_ = true;
        buffer_.consume(buffer_.size());
        Send(std::move(reply));
    }

    // The answer to plain HTTP on a TLS port, written on the socket itself.
    void SendPlainAndClose() {
        head_ = SerializeReply(PlainHttpOnTlsPortReply(), false);
        SetDeadline(Clock::now(), kWriteTimeout);
        deadline_.Watch(*this);
        asio::async_write(socket(), asio::buffer(head_), [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->Linger(Clock::now());
        });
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
        socket().shutdown(Socket::shutdown_send, ignored);
        SetDeadline(now, kLingerTimeout);
        DrainUntilClosed();
    }

    // What is drained goes through the read buffer and is dropped: no buffer
    // of its own in every session for the few connections that linger. It is
    // read from the socket itself: over TLS too there is nothing left to decrypt.
    void DrainUntilClosed() {
        buffer_.clear();
        deadline_.Watch(*this);
        socket().async_read_some(buffer_.prepare(kReadChunk),
                                 [self = this->shared_from_this()](error_code ec, std::size_t) {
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
        socket().set_option(tcp::no_delay(true), ignored);
    }

    // close() alone sends the FIN (or the reset, when unread data is left),
    // as a shutdown first would.
    void Close() {
        closed_ = true;
        deadline_.Cancel();
        error_code ignored;
        socket().close(ignored);
    }

    Transport transport_;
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
    bool idle_ = false;  // waiting for the next request, listed in shared_.idle
    bool evicted_ = false;  // the idle wait was cancelled to close the connection
    bool owes_reply_ = false;  // counted in shared_.owed_replies
    bool head_waited_ = false;  // the head took more than the read that began it
    bool head_only_ = false;  // a HEAD request: the reply's headers without its body
    bool unread_ = false;
    bool nagle_off_ = false;
    bool closed_ = false;
};

}  // namespace sessions

using sessions::BasicSession;

}  // namespace corvane::server
