#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelt::variational {

// A refusal that a rank made before its call could reach the ranks' meeting (an argument check of
// the caller's, the allocation of a result): the kind of error and its message.
struct CallRefusal {
  enum class Kind : std::int8_t { Input = 1, Memory = 2, Other = 3, Type = 4 };
  Kind kind = Kind::Other;
  std::string message;
};

// Thrown for a refusal of kind Type (an argument of the wrong type; TypeError in Python).
class WrongType : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace zelt::variational
