/*
 * Arm starts the single outstanding wait, creating the timer on first use. It records the deadline
 * being waited for and bumps the generation so that handlers of older waits do nothing.
 */
#include "http/deadline_timer.h"

#include <utility>

namespace corvane::server {

DeadlineTimer::DeadlineTimer(const boost::asio::any_io_executor& executor, std::function<void()> on_expired)
    : executor_(executor), on_expired_(std::move(on_expired)) {}

void DeadlineTimer::Cancel() {
    cancelled_ = true;
    // The timer may not exist yet, and with no wait outstanding there is nothing to cancel.
    if (armed_) timer_->cancel();
}

void DeadlineTimer::Arm(std::shared_ptr<void> owner) {
    armed_ = true;
    armed_until_ = deadline_;
    const unsigned generation = ++generation_;
    if (!timer_) timer_.emplace(executor_);
    timer_->expires_at(deadline_);
    timer_->async_wait([this, owner = std::move(owner), generation](boost::system::error_code ec) mutable {
        if (generation != generation_) return;  // re-armed meanwhile
        armed_ = false;
        if (ec || cancelled_) return;
        // Set moved the deadline later meanwhile, so wait again, keeping the owner alive.
        if (Clock::now() < deadline_) return Arm(std::move(owner));
        expired_ = true;
        on_expired_();
    });
}

}  // namespace corvane::server
