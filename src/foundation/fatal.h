// Errors the program cannot go on from. They unwind to the program's main,
// which prints the text and exits with status 70.
#pragma once

#include <stdexcept>
#include <string>

namespace vesk {

class Fatal : public std::runtime_error {
 public:
  // The text is the fixed message, ": ", and the cause.
  Fatal(const std::string& message, const std::string& cause)
      : std::runtime_error(message + ": " + cause) {}
  explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

// A listener id that is not one plain path component. Thrown wherever an id
// would become a path, so nothing is created or read outside the home.
class InvalidId : public std::invalid_argument {
 public:
  explicit InvalidId(const std::string& id);
};

}  // namespace vesk
