// --access-log: one line per answered request, in the Combined Log Format with
// the time taken appended, or as JSON lines. Access keys are cut to their
// first characters. Reopen() (on SIGHUP) lets logrotate move the file away.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "http/server_observer.h"

namespace corvane::server::ops {

enum class AccessLogFormat { kCombined, kJson };

// Characters of a key that the log keeps ("cvk_" and four more).
inline constexpr std::size_t kLoggedKeyPrefix = 8;

class AccessLog {
public:
    // `path` "-" writes to standard output. nullptr with *error set when the
    // file cannot be opened for appending.
    static std::unique_ptr<AccessLog> Open(const std::string& path, AccessLogFormat format, std::string* error);

    // Thread-safe; one write() per line, so lines never interleave.
    void Write(const RequestRecord& record);
    // Opens the path again (after logrotate moved it); keeps the old file on failure.
    bool Reopen(std::string* error);

    // The line Write() writes, without its newline (for tests).
    std::string Format(const RequestRecord& record, std::time_t now) const;

private:
    class File;
    AccessLog(std::string path, AccessLogFormat format, std::shared_ptr<File> file)
        : path_(std::move(path)), format_(format), file_(std::move(file)) {}

    const std::string path_;
    const AccessLogFormat format_;
    std::atomic<std::shared_ptr<File>> file_;  // writers keep the old file open while a reopen swaps it
};

// The request target with the value of every "key" parameter cut to its
// first kLoggedKeyPrefix characters.
std::string MaskKeys(std::string_view target);

}  // namespace corvane::server::ops
