// Kept-alive connections waiting for their next request, oldest first: a full
// server closes the longest idle to make room for a new client, and a stopping
// server closes them all at once instead of waiting for their timeouts.
#pragma once

#include <boost/intrusive/list.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace corvane::server {

class IdleConnections;
struct IdleList;

class IdleConnection : public boost::intrusive::list_base_hook<> {
public:
    // Called from any thread with the list locked: it may only hand the close
    // to the connection's own loop. False when the connection is already
    // going away and will free its slot without help.
    virtual bool Evict() = 0;

protected:
    ~IdleConnection() = default;

private:
    friend class IdleConnections;
    IdleList* list_ = nullptr;  // the list it was last entered in
    std::chrono::steady_clock::time_point since_;
};

// One loop's idle connections, in the order they went idle.
struct alignas(64) IdleList {
    std::mutex mutex;
    boost::intrusive::list<IdleConnection> connections;
};

class IdleConnections {
public:
    // Lists the connection as the newest idle one, idle since `now`; called
    // on the connection's own loop. False once the server is closing them
    // all, and then the connection should close.
    bool Enter(IdleConnection& connection, std::chrono::steady_clock::time_point now);
    // Unlists it, if it is still listed; from any thread.
    void Leave(IdleConnection& connection);
    // Evicts the oldest; false when none could be.
    bool EvictOldest();
    // Evicts every idle connection and refuses new ones from now on.
    void EvictAll();

private:
    // A list per event loop, each with its own lock: a connection goes idle
    // and busy on every request, and one lock the loops shared would move
    // between cores each time. Evictions look at every list. More threads
    // than lists share them.
    static constexpr std::size_t kLists = 8;
    IdleList& ThisThreadsList();

    std::array<IdleList, kLists> lists_;
    std::atomic<bool> closing_{false};
};

}  // namespace corvane::server
