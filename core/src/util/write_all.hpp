#pragma once

#include <string_view>

namespace zelt {

// Writes every byte of `data` to the file descriptor `fd`, in order: partial writes are continued,
// interrupted ones retried, and on a non-blocking descriptor that is full (EAGAIN / EWOULDBLOCK)
// it waits with poll() until `fd` is writable again. Returns 0 once everything is written, or the
// errno of the write that failed.
int write_all(int fd, std::string_view data) noexcept;

}  // namespace zelt
