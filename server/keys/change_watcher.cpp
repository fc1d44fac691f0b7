#include "keys/change_watcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace corvane::keys {

ChangeWatcher::ChangeWatcher(std::unique_ptr<KeyStore> store, std::int64_t after, Apply apply)
    : store_(std::move(store)), after_(after), apply_(std::move(apply)), wake_fd_(eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { Serve(); });
}

ChangeWatcher::~ChangeWatcher() {
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
}

void ChangeWatcher::Serve() {
    bool lost = false;
    while (!stopping_) {
        std::vector<KeyChange> changes;
        std::string error;
        if (store_->ReadChanges(after_, &changes, &error)) {
            if (lost) std::fprintf(stderr, "key store: operators' changes are read again\n");
            lost = false;
            if (!changes.empty()) {
                after_ = changes.back().id;
                apply_(changes);
                if (changes.size() == kChangeBatch) continue;  // more to read
            }
        } else if (!lost) {
            // Logged once; the keys held go on under the terms they have until the log is read again.
            std::fprintf(stderr, "key store: cannot read operators' changes: %s\n", error.c_str());
            lost = true;
        }
        // With an invalid eventfd the wait is only the recheck's; stopping still ends the loop.
        store_->WaitForChanges(kChangeRecheck, wake_fd_);
    }
}

}  // namespace corvane::keys
