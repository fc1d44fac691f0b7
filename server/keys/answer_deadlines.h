// Requests waiting for the key store, each answered once: by its worker, or
// with "unavailable" when its deadline passes first. A store that does not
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

#include "keys/key_service.h"

namespace corvane::keys {

class AnswerDeadlines {
public:
    using Clock = std::chrono::steady_clock;
    using Done = std::function<void(KeyUse)>;

    // One request's answer.
    class Waiting {
    public:
        explicit Waiting(Done done) : done_(std::move(done)) {}
        // Answers, unless someone has; false then (and `use` goes nowhere).
        bool Answer(const KeyUse& use);
        bool Answered() const { return answered_; }

    private:
        std::atomic<bool> answered_{false};
        Done done_;  // let go once called: it may hold a connection
    };

    // Every request waits at most `wait` from Add.
    explicit AnswerDeadlines(Clock::duration wait);
    ~AnswerDeadlines();  // answers those still waiting
    AnswerDeadlines(const AnswerDeadlines&) = delete;
    AnswerDeadlines& operator=(const AnswerDeadlines&) = delete;

    std::shared_ptr<Waiting> Add(Done done);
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
