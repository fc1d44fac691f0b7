#include "ops/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "http/query_string.h"

namespace corvane::server::ops {
namespace {

constexpr std::string_view kKeyParameter = "key";
constexpr std::string_view kCut = "...";
// How long closing the log waits for the writer to write what is queued.
constexpr auto kCloseWait = std::chrono::seconds(2);

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a key's prefix at `at`: "cvk_" in any case, or with its "_"
// percent-encoded ("cvk%5F"); 0 when there is none.
std::size_t KeyPrefixAt(std::string_view text, std::size_t at) {
    constexpr std::string_view kLetters = "cvk";
    if (text.size() - at < kLetters.size() + 1) return 0;
    for (std::size_t i = 0; i < kLetters.size(); ++i) {
        if ((text[at + i] | 0x20) != kLetters[i]) return 0;
    }
    const std::string_view rest = text.substr(at + kLetters.size());
    if (rest[0] == '_') return kLetters.size() + 1;
    if (rest.size() >= 3 && rest[0] == '%' && rest[1] == '5' && (rest[2] | 0x20) == 'f') return kLetters.size() + 3;
    return 0;
}

// Bytes a log reader could trip over (quotes, control and non-ASCII bytes)
// written as \xHH, as nginx does.
std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Protocol(unsigned version) {
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

}  // namespace

// An open log file; closed when the last user lets go of it.
class AccessLog::File {
public:
    File(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~File() {
        if (owned_) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    static std::shared_ptr<File> Open(const std::string& path, std::string* error) {
        if (path == "-") return std::make_shared<File>(STDOUT_FILENO, false);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0) {
            *error = "cannot open the access log " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        return std::make_shared<File>(fd, true);
    }

    void Write(std::string_view line) const {
        while (!line.empty()) {
            const ssize_t written = ::write(fd_, line.data(), line.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;  // a full disk loses lines, nothing else
            line.remove_prefix(static_cast<std::size_t>(written));
        }
    }

private:
    const int fd_;
    const bool owned_;
};

// Lines waiting for the writer thread, and what it writes them to.
struct AccessLog::Queue {
    std::mutex mutex;
    std::condition_variable wake;      // the writer: lines queued, or the log closing
    std::condition_variable finished;  // the closing log: the writer has written all
    std::string pending;               // whole lines, each with its newline
    std::size_t capacity = 0;
    bool closing = false;
    bool writer_done = false;
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::shared_ptr<File>> file;  // the writer keeps the old file open while a reopen swaps it

    // Takes everything queued at once and writes it with one call: the
    // loops go on queueing meanwhile.
    void RunWriter() {
        std::string batch;
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [this] { return !pending.empty() || closing; });
            if (pending.empty()) break;
            batch.swap(pending);  // the queue reuses the last batch's memory
            lock.unlock();
            file.load()->Write(batch);
            batch.clear();
            lock.lock();
        }
        writer_done = true;
        finished.notify_all();
    }
};

AccessLog::AccessLog(std::string path, AccessLogFormat format, std::shared_ptr<Queue> queue)
    : path_(std::move(path)), format_(format), queue_(std::move(queue)) {
    // Detached, holding the queue: a writer stuck in write() on a stalled
    // reader must not hold up the process's exit.
    std::thread([queue = queue_] { queue->RunWriter(); }).detach();
}

AccessLog::~AccessLog() {
    std::unique_lock lock(queue_->mutex);
    queue_->closing = true;
    queue_->wake.notify_one();
    queue_->finished.wait_for(lock, kCloseWait, [this] { return queue_->writer_done; });
}

std::unique_ptr<AccessLog> AccessLog::Open(const std::string& path, AccessLogFormat format, std::string* error,
                                           std::size_t queue_bytes) {
    auto file = File::Open(path, error);
    if (!file) return nullptr;
    auto queue = std::make_shared<Queue>();
    queue->capacity = queue_bytes;
    queue->file.store(std::move(file));
    return std::unique_ptr<AccessLog>(new AccessLog(path, format, std::move(queue)));
}

bool AccessLog::Reopen(std::string* error) {
    auto file = File::Open(path_, error);
    if (!file) return false;
    queue_->file.store(std::move(file));
    return true;
}

void AccessLog::Write(const RequestRecord& record) {
    std::string line = Format(record, std::time(nullptr));
    line += '\n';
    bool was_empty = false;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->pending.size() + line.size() > queue_->capacity) {
            queue_->dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        was_empty = queue_->pending.empty();
        queue_->pending += line;
    }
    // The writer waits only on an empty queue.
    if (was_empty) queue_->wake.notify_one();
}

std::uint64_t AccessLog::Dropped() const { return queue_->dropped.load(std::memory_order_relaxed); }

std::string AccessLog::Format(const RequestRecord& record, std::time_t now) const {
    const std::string client = record.client ? record.client->ToString() : "-";
    const std::string target = Escape(MaskKeys(record.target));
    const double seconds = std::chrono::duration<double>(record.elapsed).count();
    std::tm utc{};
    gmtime_r(&now, &utc);
    char time_text[40];

    if (format_ == AccessLogFormat::kJson) {
        std::strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        boost::json::object line;
        line["time"] = time_text;
        line["client"] = client;
        line["method"] = Escape(record.method);
        line["target"] = target;
        line["protocol"] = Protocol(record.version);
        line["status"] = record.status;
        line["bytes"] = record.body_bytes;
        line["referer"] = Escape(record.referer);
        line["user_agent"] = Escape(record.user_agent);
        line["duration"] = seconds;
        line["route"] = record.route;
        if (!record.outcome.empty()) line["outcome"] = record.outcome;
        std::string text = boost::json::serialize(line);
        CutKeyTokens(&text);
        return text;
    }

    // Combined Log Format, then the time taken in seconds.
    std::strftime(time_text, sizeof time_text, "%d/%b/%Y:%H:%M:%S +0000", &utc);
    const auto quoted_or_dash = [](std::string_view text) {
        return text.empty() ? std::string("\"-\"") : "\"" + Escape(text) + "\"";
    };
    const std::string request = record.method.empty()
                                    ? std::string("-")
                                    : Escape(record.method) + " " + target + " " + Protocol(record.version);
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.6f", seconds);
    std::string text = client + " - - [" + time_text + "] \"" + request + "\" " + std::to_string(record.status) +
                       " " + std::to_string(record.body_bytes) + " " + quoted_or_dash(record.referer) + " " +
                       quoted_or_dash(record.user_agent) + " " + duration;
    CutKeyTokens(&text);
    return text;
}

std::string MaskKeys(std::string_view target) {
    const Target parts = SplitTarget(target);
    if (parts.query.empty()) return std::string(target);
    std::string out(parts.path);
    out += '?';
    std::string_view query = parts.query;
    while (true) {
        const auto end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        const auto equals = piece.find('=');
        const bool is_key = equals != std::string_view::npos && PercentDecode(piece.substr(0, equals)) == kKeyParameter;
        const std::string_view value = is_key ? piece.substr(equals + 1) : std::string_view();
        if (is_key && value.size() > kLoggedKeyPrefix) {
            out.append(piece.substr(0, equals + 1 + kLoggedKeyPrefix)).append(kCut);
        } else {
            out.append(piece);
        }
        if (end == std::string_view::npos) return out;
        out += '&';
        query.remove_prefix(end + 1);
    }
}

void CutKeyTokens(std::string* text) {
    constexpr std::size_t kKeptAfterPrefix = kLoggedKeyPrefix - 4;
    std::size_t at = text->find_first_of("cC");
    if (at == std::string::npos) return;
    std::string out(*text, 0, at);
    while (at < text->size()) {
        const std::size_t prefix = KeyPrefixAt(*text, at);
        if (prefix == 0) {
            out += (*text)[at++];
            continue;
        }
        std::size_t end = at + prefix;
        while (end < text->size() && IsAsciiAlnum((*text)[end])) ++end;
        const std::size_t body = end - at - prefix;
        out.append(*text, at, prefix + std::min(body, kKeptAfterPrefix));
        if (body > kKeptAfterPrefix) out += kCut;
        at = end;
    }
    *text = std::move(out);
}

}  // namespace corvane::server::ops
