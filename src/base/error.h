// Errors as values: a message and an optional wrapped cause, searched cause by cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace chirp::base {

class Error;
using ErrorPtr = std::shared_ptr<const Error>;

// An error with a message and, optionally, the error it wraps.
class Error {
 public:
  virtual ~Error() = default;
  virtual std::string Message() const = 0;
  virtual const Error* Cause() const { return nullptr; }
};

// Finds the first error of type T in the chain: the error itself, then its cause, and so on.
template <class T>
const T* FindInChain(const Error* error) {
  for (; error != nullptr; error = error->Cause()) {
    if (auto* found = dynamic_cast<const T*>(error)) return found;
  }
  return nullptr;
}

// An error that is only its text.
class TextError final : public Error {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// An error that adds context in front of the error it wraps: "<context>: <cause>".
class WrappedError final : public Error {
 public:
  WrappedError(std::string context, ErrorPtr cause) : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string Message() const override;
  const Error* Cause() const override { return cause_.get(); }

 private:
  std::string context_;
  ErrorPtr cause_;
};

// A failed system call: its name and errno; the message is "<call>: <strerror text>".
class SyscallError final : public Error {
 public:
  SyscallError(std::string call, int code) : call_(std::move(call)), code_(code) {}
  std::string Message() const override;

 private:
  std::string call_;
  int code_;
};

// A failed operation on a network connection ("read", "write", "accept", "listen"), naming
// the peer or address, usually wrapping the system-call error behind it.
class NetOpError final : public Error {
 public:
  NetOpError(std::string op, std::string address, ErrorPtr cause)
      : op_(std::move(op)), address_(std::move(address)), cause_(std::move(cause)) {}
  std::string Message() const override;
  const Error* Cause() const override { return cause_.get(); }

 private:
  std::string op_;
  std::string address_;
  ErrorPtr cause_;
};

ErrorPtr MakeError(std::string text);

}  // namespace chirp::base
