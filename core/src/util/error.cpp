/*
 * Defines the internal error, which keeps its message beside a source location, and the one throw
 * through which bad indices get the same wording.
 */
#include "zelt/core/util/error.hpp"

#include <utility>

namespace zelt {

InternalError::InternalError(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

namespace {

std::string index_out_of_bounds_message(std::uint64_t len, std::uint64_t index) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(index);
}

}  // namespace

void throw_index_out_of_bounds(std::uint64_t len, std::uint64_t index, std::source_location where) {
  // where is passed on so that the error carries the location handed in, not this line's.
  throw InternalError(index_out_of_bounds_message(len, index), where);
}

}  // namespace zelt
