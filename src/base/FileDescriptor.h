// FileDescriptor: an open file descriptor, closed when the object goes, and
// the one way the agent writes a whole buffer to it.
#ifndef KELVO_FILE_DESCRIPTOR_H
#define KELVO_FILE_DESCRIPTOR_H

#include <cstddef>

class FileDescriptor {
public:
    // Takes `fd`, which may be -1 (a failed open).
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Writes all `size` bytes, again after a short write or an interrupted
    // call; false with errno set when not every byte could be written.
    bool writeAll(const char* data, size_t size);

private:
    int fd_;
};

#endif
