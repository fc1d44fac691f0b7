// The real corvane-server started for a test on free loopback ports, with the
// real data and a key store in a temporary folder of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace corvane::server::testing {

class ServerProcess {
public:
    // Starts the server with `extra_args` after the test defaults and waits
    // until it listens. `keys_db` reuses a store (to restart on it); empty
    // gives a fresh one. Fails the test (and returns nullptr) when it cannot.
    static std::unique_ptr<ServerProcess> Start(const std::vector<std::string>& extra_args = {},
                                                const std::string& keys_db = "");
    ~ServerProcess();  // SIGTERM, then waits

    std::uint16_t port(std::size_t index = 0) const { return ports_.at(index); }
    const std::vector<std::uint16_t>& ports() const { return ports_; }
    const std::string& keys_db() const { return keys_db_; }
    pid_t pid() const { return pid_; }

    // What the server wrote to stderr so far.
    std::string Log() const;

    // Sends a signal; Wait() reaps the process and gives its wait status.
    void Signal(int signal) const;
    int Wait();
    // Wait() for at most `timeout`; false (and nothing reaped) when it has not ended.
    bool WaitFor(std::chrono::milliseconds timeout, int* status);

private:
    ServerProcess() = default;
    pid_t pid_ = -1;
    std::vector<std::uint16_t> ports_;
    std::string keys_db_;
    std::string log_path_;
};

// Runs the server with the test defaults and `args` until it exits (for
// start-up failures); its exit status, and its stderr in *log.
int RunServerToExit(const std::vector<std::string>& args, std::string* log);

// Runs corvane-keys with `args` until it exits: its exit code (-1 when it
// did not run or end normally), and what it wrote to stdout and stderr in *output.
int RunKeysCommand(const std::vector<std::string>& args, std::string* output);

// A fresh temporary folder, removed with its contents at the end of the test program.
std::string TemporaryDirectory();

// The location data the servers load (data/ of the source tree).
std::string DataDirectory();

// A file's whole content ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Waits until `done` holds, for up to ten seconds (the server writes its log
// after the reply leaves, for one).
template <typename Condition>
bool Eventually(Condition done) {
    using namespace std::chrono_literals;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

}  // namespace corvane::server::testing
