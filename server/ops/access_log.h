// --access-log: one line per answered request, in the Combined Log Format with
// the time taken appended, or as JSON lines. Access keys are cut to their
// first characters wherever they appear in a line. Reopen() (on SIGHUP) lets
// logrotate move the file away.
//
// The event loops never write: they queue lines for a writer thread of the
// log's own, so a stalled reader (a pipe nobody drains, a slow disk) costs
// log lines, never requests. A full queue drops lines and counts them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/server_observer.h"

namespace corvane::server::ops {

enum class AccessLogFormat { kCombined, kJson };

// Characters of a key that the log keeps ("cvk_" and four more).
inline constexpr std::size_t kLoggedKeyPrefix = 8;
// Bytes of lines waiting for the writer before new lines are dropped: about
// five thousand lines, seconds of a busy server's traffic.
inline constexpr std::size_t kAccessLogQueueBytes = 1024 * 1024;

class AccessLog {
public:
    // `path` "-" writes to standard output. nullptr with *error set when the
    // file cannot be opened for appending.
    static std::unique_ptr<AccessLog> Open(const std::string& path, AccessLogFormat format, std::string* error,
                                           std::size_t queue_bytes = kAccessLogQueueBytes);
    // Waits a moment for the queued lines to be written; a writer stuck on a
    // stalled reader is left behind rather than waited for.
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Thread-safe and never waits for the file: the line is queued, or
    // dropped (and counted) when the queue is full.
    void Write(const RequestRecord& record);
    // Opens the path again (after logrotate moved it); keeps the old file on failure.
    bool Reopen(std::string* error);
    // Lines dropped so far because the writer could not keep up.
    std::uint64_t Dropped() const;

    // The line Write() queues, without its newline (for tests).
    std::string Format(const RequestRecord& record, std::time_t now) const;

private:
    class File;
    struct Queue;
    AccessLog(std::string path, AccessLogFormat format, std::shared_ptr<Queue> queue);

    const std::string path_;
    const AccessLogFormat format_;
    std::shared_ptr<Queue> queue_;  // shared with the writer thread, which may outlive this
};

// The request target with the value of every "key" parameter cut to its
// first kLoggedKeyPrefix characters.
std::string MaskKeys(std::string_view target);

// Every key-shaped token in `text` ("cvk_", in any case or with its "_"
// percent-encoded, and the letters and digits after it) cut to its first
// kLoggedKeyPrefix characters: a key in a mistyped path or parameter, a
// Referer or a User-Agent stays out of the log too.
void CutKeyTokens(std::string* text);

}  // namespace corvane::server::ops
