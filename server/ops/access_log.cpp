#include "ops/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/query_string.h"

namespace corvane::server::ops {
namespace {

constexpr std::string_view kKeyParameter = "key";
constexpr std::string_view kCut = "...";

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

// An open log file; closed when the last writer lets go of it.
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
            if (written <= 0) return;  // a full disk must not stop the service
            line.remove_prefix(static_cast<std::size_t>(written));
        }
    }

private:
    const int fd_;
    const bool owned_;
};

std::unique_ptr<AccessLog> AccessLog::Open(const std::string& path, AccessLogFormat format, std::string* error) {
    auto file = File::Open(path, error);
    if (!file) return nullptr;
    return std::unique_ptr<AccessLog>(new AccessLog(path, format, std::move(file)));
}

bool AccessLog::Reopen(std::string* error) {
    auto file = File::Open(path_, error);
    if (!file) return false;
    file_.store(std::move(file));
    return true;
}

void AccessLog::Write(const RequestRecord& record) {
    std::string line = Format(record, std::time(nullptr));
    line += '\n';
    file_.load()->Write(line);
}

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
        return boost::json::serialize(line);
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
    return client + " - - [" + time_text + "] \"" + request + "\" " + std::to_string(record.status) + " " +
           std::to_string(record.body_bytes) + " " + quoted_or_dash(record.referer) + " " +
           quoted_or_dash(record.user_agent) + " " + duration;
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

}  // namespace corvane::server::ops
