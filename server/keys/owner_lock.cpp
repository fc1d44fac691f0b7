#include "keys/owner_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::keys {

std::unique_ptr<OwnerLock> OwnerLock::Acquire(const std::string& database_path, std::string* error) {
    // The database file itself, so that every name of it (a symlink, a hard
    // link) meets the same lock. SQLite's own locks are fcntl() locks, which
    // flock() locks neither see nor disturb. Created here so that only the
    // owner can read it; SQLite gives its WAL and shared-memory files the same mode.
    const int fd = ::open(database_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot open the key database lock: " + std::string(std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<OwnerLock> lock(new OwnerLock(fd));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? "the key database is in use by another process"
                                      : "cannot lock the key database: " + std::string(std::strerror(errno));
        return nullptr;
    }
    return lock;
}

OwnerLock::~OwnerLock() { ::close(fd_); }

}  // namespace corvane::keys
