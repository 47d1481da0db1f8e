/*
 * Composes error messages from the outside in: each wrapping type puts its own text first and then
 * asks its cause, so a chain reads as one colon-separated line.
 */
#include "base/error.h"

#include <cstring>

namespace chirp::base {

std::string WrappedError::Message() const {
  return cause_ ? context_ + ": " + cause_->Message() : context_;
}

std::string SyscallError::Message() const { return call_ + ": " + std::strerror(code_); }

std::string NetOpError::Message() const {
  std::string text = op_ + " tcp";
  if (!address_.empty()) text += " " + address_;
  if (cause_) text += ": " + cause_->Message();
  return text;
}

ErrorPtr MakeError(std::string text) { return std::make_shared<TextError>(std::move(text)); }

}  // namespace chirp::base
