/*
 * Each request gets a Waiting, and the worker's Claim races the deadline thread's Expire for it.
 * The atomic exchange on claimed_ lets only the first caller win. Add stamps each entry with now
 * plus the fixed wait_, so the deque stays sorted by deadline and Serve sleeps only until the
 * front entry is due.
 */
#include "keys/answer_deadlines.h"

#include <utility>
#include <vector>

namespace corvane::keys {

bool AnswerDeadlines::Waiting::Claim() {
    // exchange returns the old value, so a second Claim, or a Claim after Expire, gets false.
    if (claimed_.exchange(true)) return false;
    // The captures are released as soon as the worker answers, not when the deadline comes.
    expire_ = nullptr;
    return true;
}

bool AnswerDeadlines::Waiting::Expire() {
    if (claimed_.exchange(true)) return false;
    const std::function<void()> expire = std::move(expire_);
    expire();
    return true;
}

AnswerDeadlines::AnswerDeadlines(Clock::duration wait) : wait_(wait) {
    thread_ = std::thread([this] { Serve(); });
}

AnswerDeadlines::~AnswerDeadlines() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Once the thread has joined, nothing else pops waiting_, so entries that are not yet due are
    // expired here too.
    AnswerAll();
}

std::shared_ptr<AnswerDeadlines::Waiting> AnswerDeadlines::Add(std::function<void()> expire) {
    auto waiting = std::make_shared<Waiting>(std::move(expire));
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = waiting_.empty();
        waiting_.emplace_back(Clock::now() + wait_, waiting);
    }
    // A wake is needed only when the deque goes from empty to non-empty. Otherwise the thread is
    // already waiting for an earlier deadline.
    if (first) wake_.notify_one();
    return waiting;
}

void AnswerDeadlines::AnswerAll() {
    std::deque<std::pair<Clock::time_point, std::shared_ptr<Waiting>>> all;
    {
        std::lock_guard lock(mutex_);
        // The entries are taken under the lock and expired outside it, so a slow callback never
        // blocks Add.
        all.swap(waiting_);
    }
    for (auto& [deadline, waiting] : all) {
        if (waiting->Expire()) ++expired_;
    }
}

void AnswerDeadlines::Serve() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (waiting_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const Clock::time_point deadline = waiting_.front().first;
        if (Clock::now() < deadline) {
            wake_.wait_until(lock, deadline);
            continue;
        }
        // Those due, answered outside the lock (an answer may take a while).
        std::vector<std::shared_ptr<Waiting>> due;
        const Clock::time_point now = Clock::now();
        while (!waiting_.empty() && waiting_.front().first <= now) {
            due.push_back(std::move(waiting_.front().second));
            waiting_.pop_front();
        }
        lock.unlock();
        for (const auto& waiting : due) {
            if (waiting->Expire()) ++expired_;
        }
        lock.lock();
    }
}

}  // namespace corvane::keys
