// A connection's one deadline. Moving the deadline for each request costs no
// system call: one timer wait stays outstanding and is re-armed only when it
// fires before the current deadline or when the deadline moves earlier. And
// no wait is armed until the connection waits for its socket: a request read
// and answered at once (a new connection's, usually) never arms one.
//
// Not Beast's tcp_stream expiry: that arms a timer wait around every read
// and write (a timer-queue update each, and a timerfd change whenever it is
// the earliest), while one deadline here spans many reads: a whole head, and
// on a kept-alive connection the wait for the next request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvane::server {

class DeadlineTimer {
public:
    using Clock = std::chrono::steady_clock;

    // `on_expired` runs on the timer's executor when a deadline passes.
    DeadlineTimer(const boost::asio::any_io_executor& executor, std::function<void()> on_expired);

    // The deadline is `deadline`, watched from the next Watch on.
    void Set(Clock::time_point deadline) {
        expired_ = false;
        deadline_ = deadline;
    }
    // Before the connection waits for its socket: a timer wait is armed for
    // the deadline unless an outstanding one ends no later. `owner` (shared,
    // as with std::enable_shared_from_this) is kept alive while a wait is
    // outstanding; its count is only touched when a wait is armed.
    template <class Owner>
    void Watch(Owner& owner) {
        if (!armed_ || deadline_ < armed_until_) Arm(owner.shared_from_this());
    }
    // No deadline until the next Set.
    void Clear() { deadline_ = Clock::time_point::max(); }
    // For good: no further expiry is reported.
    void Cancel();
    // Whether the last deadline set has passed.
    bool expired() const { return expired_; }

private:
    void Arm(std::shared_ptr<void> owner);

    boost::asio::any_io_executor executor_;
    // Made at the first wait: a connection answered at once never needs one.
    std::optional<boost::asio::steady_timer> timer_;
    std::function<void()> on_expired_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_until_;
    unsigned generation_ = 0;
    bool armed_ = false;
    bool expired_ = false;
    bool cancelled_ = false;
};

}  // namespace corvane::server
