// Kept-alive connections waiting for their next request, oldest first: a full
// server closes the longest idle to make room for a new client, and a stopping
// server closes them all at once instead of waiting for their timeouts.
#pragma once

#include <boost/intrusive/list.hpp>

#include <mutex>

namespace corvane::server {

class IdleConnection : public boost::intrusive::list_base_hook<> {
public:
    // Called from any thread with the list locked: it may only hand the close
    // to the connection's own loop. False when the connection is already
    // going away and will free its slot without help.
    virtual bool Evict() = 0;

protected:
    ~IdleConnection() = default;
};

class IdleConnections {
public:
    // Lists the connection as the newest idle one; false once the server is
    // closing them all, and then the connection should close.
    bool Enter(IdleConnection& connection);
    // Unlists it, if it is still listed.
    void Leave(IdleConnection& connection);
    // Evicts the oldest; false when none could be.
    bool EvictOldest();
    // Evicts every idle connection and refuses new ones from now on.
    void EvictAll();

private:
    std::mutex mutex_;
    boost::intrusive::list<IdleConnection> list_;
    bool closing_ = false;
};

}  // namespace corvane::server
