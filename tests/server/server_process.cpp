/*
 * Runs the server and key binaries as child processes for tests. Start spawns the server with its
 * stdout on a pipe and its stderr in a log file, then reads the pipe line by line until the server
 * reports its ports and says it is ready. A ServerProcess keeps the child's pid, which Signal,
 * Wait, WaitFor and the destructor share. A successful reap sets the pid to -1, so later calls
 * send nothing and do not wait. RunServerToExit and RunKeysCommand instead spawn through RunToExit
 * and block until the child ends. Every temporary folder goes into one static list, which is
 * emptied from disk at static destruction.
 */
#include "server_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <filesystem>

// Declared so that posix_spawn can hand the test's own environment to each child.
extern char** environ;

namespace corvane::server::testing {
namespace {

// Loading the data takes about a second under the sanitizers; leave room for a busy machine.
constexpr auto kStartTimeout = std::chrono::seconds(60);
// Start asks for five ports of 0, and readiness counts only when exactly this many ports were
// reported.
constexpr int kPortsPerServer = 5;

// Its destructor removes each recorded folder recursively, ignoring errors such as a folder that
// is already gone.
struct TemporaryDirectories {
    std::vector<std::string> paths;
    ~TemporaryDirectories() {
        std::error_code ignored;
        for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
    }
};

// Reads the server's stdout until it says it is ready, collecting its ports.
bool ReadUntilReady(int fd, std::vector<std::uint16_t>* ports, std::string* output) {
    // poll wakes at least every 200 ms, so the deadline is checked even while the server writes
    // nothing. A read of 0 (every write end closed, as when the server exits) or an error ends
    // with false.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::string pending;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd poll_fd{fd, POLLIN, 0};
        if (poll(&poll_fd, 1, 200) <= 0) continue;
        char chunk[512];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
        output->append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const auto colon = line.rfind(':');
            if (line.find("listening on http://") != std::string::npos && colon != std::string::npos) {
                ports->push_back(static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1))));
            }
            if (line.find("ready") != std::string::npos) return true;
        }
    }
    return false;
}

}  // namespace

// mkdtemp replaces the trailing XXXXXX in place and creates the folder. On failure "" is returned
// and nothing is recorded.
std::string TemporaryDirectory() {
    static TemporaryDirectories directories;
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-server-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    directories.paths.push_back(pattern);
    return pattern;
}

std::string DataDirectory() { return std::string(CORVANE_SOURCE_DIR) + "/data"; }

// A file that cannot be opened gives an empty range, hence "".
std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::unique_ptr<ServerProcess> ServerProcess::Start(const std::vector<std::string>& extra_args,
                                                    const std::string& keys_db) {
    // Plain new, because the constructor is private and make_unique could not reach it.
    std::unique_ptr<ServerProcess> server(new ServerProcess());
    const std::string directory = TemporaryDirectory();
    // Each start gets a new folder for its log and, unless a store is passed in, a fresh key
    // database.
    server->keys_db_ = keys_db.empty() ? directory + "/keys.sqlite" : keys_db;
    server->log_path_ = directory + "/server.log";
    std::vector<std::string> args = {CORVANE_SERVER_BINARY, "--address", "127.0.0.1", "--ports",
                                     "0,0,0,0,0", "--threads", "2", "--data", DataDirectory(), "--keys-db", server->keys_db_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // argv points into the strings of args, so args must stay unchanged until the spawn.
    // posix_spawn needs the trailing null.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // out[1] becomes the child's stdout. The parent closes its own copy right after spawning, so
    // that a read returns 0 once the child exits instead of waiting forever.
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, server->log_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns an error number rather than setting errno. pid_ is reset to -1 so that
    // the destructor of the discarded object sends no signal.
    const int spawned = posix_spawn(&server->pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        server->pid_ = -1;
        return nullptr;
    }
    std::string output;
    const bool ready = ReadUntilReady(out[0], &server->ports_, &output);
    close(out[0]);  // the server's later lines go nowhere; it never writes much there
    // Returning nullptr destroys the object, and its destructor sends SIGTERM and reaps. A server
    // that started but reported the wrong number of ports is therefore not left running.
    if (!ready || server->ports_.size() != kPortsPerServer) {
        ADD_FAILURE() << "the server did not start (is data/ fetched?):\n" << output << server->Log();
        return nullptr;
    }
    return server;
}

namespace {

// Runs `args` to its end, standard output to `output_path` (or nowhere) and
// standard error to `error_path` (or with the output); its wait status, or
// -1 when it could not start.
int RunToExit(std::vector<std::string> args, const std::string& output_path, const std::string& error_path) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout goes to /dev/null when no path is given. With no error_path, dup2 copies the already
    // opened stdout onto stderr, which relies on the file actions running in the order they were
    // added.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.empty() ? "/dev/null" : output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (error_path.empty()) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

int RunServerToExit(const std::vector<std::string>& extra_args, std::string* log) {
    // A single port 0 and a new temporary log for every run.
    const std::string log_path = TemporaryDirectory() + "/server.log";
    std::vector<std::string> args = {CORVANE_SERVER_BINARY, "--address", "127.0.0.1", "--ports", "0",
                                     "--data", std::string(CORVANE_SOURCE_DIR) + "/data"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    const int status = RunToExit(std::move(args), "", log_path);
    *log = ReadFile(log_path);
    return status;
}

int RunKeysCommand(const std::vector<std::string>& extra_args, std::string* output) {
    const std::string output_path = TemporaryDirectory() + "/keys.out";
    std::vector<std::string> args = {CORVANE_KEYS_BINARY};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    const int status = RunToExit(std::move(args), output_path, "");
    *output = ReadFile(output_path);
    // A child ended by a signal has WIFEXITED false, so it yields -1 like a failed spawn.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServerProcess::~ServerProcess() {
    // pid_ is -1 before a successful spawn and after any reap, so such objects neither signal nor
    // wait.
    if (pid_ <= 0) return;
    Signal(SIGTERM);
    Wait();
}

std::string ServerProcess::Log() const {
    return ReadFile(log_path_);
}

void ServerProcess::Signal(int signal) const {
    // The guard matters because kill with a pid of 0 or -1 would signal the whole process group or
    // every permitted process.
    if (pid_ > 0) kill(pid_, signal);
}

// Polls with WNOHANG every 10 ms until the child is reaped or the deadline passes. On success pid_
// becomes -1. An already reaped process gives false at once.
bool ServerProcess::WaitFor(std::chrono::milliseconds timeout, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        if (waitpid(pid_, status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(10'000);
    }
    return false;
}

int ServerProcess::Wait() {
    int status = 0;
    // Blocks until the child ends. With no child left to reap, it returns 0.
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
}

}  // namespace corvane::server::testing
