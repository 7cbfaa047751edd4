/*
 * Releases the owned descriptor and turns partial writes into a full one.
 */
#include "base/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileDescriptor::writeAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After 3 of 10 bytes, the next pass writes 7 from data + 3.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
