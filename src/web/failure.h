// The exception a stage raises to report a failure: an error with its chain, or a bare text.
#pragma once

#include <exception>
#include <string>

#include "base/error.h"

namespace chirp::web {

class Failure : public std::exception {
 public:
  explicit Failure(base::ErrorPtr error);
  explicit Failure(std::string text);

  // The error carried, or null when the failure is a text.
  const base::ErrorPtr& Error() const { return error_; }
  // The failure text: the error's message, or the text itself.
  const std::string& Message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  base::ErrorPtr error_;
  std::string message_;
};

}  // namespace chirp::web
