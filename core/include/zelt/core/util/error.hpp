#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <utility>

namespace zelt {

// The one way core code reports a violated invariant. It carries the message and the place that
// raised it; the Python layer turns it into the dedicated exception type.
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message,
                         std::source_location where = std::source_location::current());

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Raised instead of allocating when memory that will be written cannot be had (Linux overcommits,
// so an oversized mapping would succeed and the process be killed later, when the pages are
// touched), and when an allocation fails; the message names the bytes. The Python layer raises it
// as MemoryError.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Input that the caller must fix, such as a malformed Pauli string; the message is a string
// literal. The Python layer raises it as ValueError with the message alone.
class InvalidInput : public std::exception {
 public:
  explicit InvalidInput(const char* message) : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;  // always a string literal
};

// Throws InternalError "index out of bounds: the len is {len} but the index is {index}".
[[noreturn]] void throw_index_out_of_bounds(
    std::uint64_t len, std::uint64_t index,
    std::source_location where = std::source_location::current());

}  // namespace zelt
