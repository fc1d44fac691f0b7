// Requests waiting for the key store, each answered once: by its worker, or
// as "unavailable" when its deadline passes first. A store that does not
// answer (a lost network, a row held locked, a frozen server) costs a request
// a 503 at its deadline, never a wait without end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::keys {

class AnswerDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    // One request's claim to be answered.
    class Waiting {
    public:
        explicit Waiting(std::function<void()> expire) : expire_(std::move(expire)) {}
        // True for the one caller that may answer (the worker, with the store's answer).
        bool Claim();
        bool Claimed() const { return claimed_; }

    private:
        friend class AnswerDeadlines;
        // At the deadline: answers "unavailable", unless someone has answered.
        bool Expire();
        std::atomic<bool> claimed_{false};
        std::function<void()> expire_;  // let go once claimed: it may hold a connection
    };

    // Every request waits at most `wait` from Add.
    explicit AnswerDeadlines(Clock::duration wait);
    ~AnswerDeadlines();  // answers those still waiting
    AnswerDeadlines(const AnswerDeadlines&) = delete;
    AnswerDeadlines& operator=(const AnswerDeadlines&) = delete;

    // `expire` answers the request "unavailable"; it runs at most once, on
    // the deadline thread, unless Claim() came first.
    std::shared_ptr<Waiting> Add(std::function<void()> expire);
    // Answers every request still waiting, now (their answers have nowhere to go later).
    void AnswerAll();
    // Requests answered by their deadline, so far.
    std::uint64_t Expired() const { return expired_; }

private:
    void Serve();

    const Clock::duration wait_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // In the order added, which is the order of their deadlines.
    std::deque<std::pair<Clock::time_point, std::shared_ptr<Waiting>>> waiting_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> expired_{0};
    std::thread thread_;
};

}  // namespace corvane::keys
