// Errors attached to one request, each with a kind; the access log prints the private ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace chirp::web {

// A set of flags in 64 bits.
enum class ErrorKind : std::uint64_t {
  kPrivate = 1,
};

constexpr bool SharesFlag(ErrorKind a, ErrorKind b) {
  return (static_cast<std::uint64_t>(a) & static_cast<std::uint64_t>(b)) != 0;
}

// One entry: an error, its kind and optional metadata in its text form. It is an error
// itself, with the message of the error it holds, which it wraps.
class RequestError final : public base::Error {
 public:
  RequestError(base::ErrorPtr error, ErrorKind kind, std::optional<std::string> meta = std::nullopt)
      : error_(std::move(error)), kind_(kind), meta_(std::move(meta)) {}

  std::string Message() const override { return error_->Message(); }
  const base::Error* Cause() const override { return error_.get(); }
  ErrorKind Kind() const { return kind_; }
  const std::optional<std::string>& Meta() const { return meta_; }

 private:
  base::ErrorPtr error_;
  ErrorKind kind_;
  std::optional<std::string> meta_;
};

class RequestErrors {
 public:
  using Entry = std::shared_ptr<const RequestError>;

  void Append(Entry entry) { entries_.push_back(std::move(entry)); }
  void Clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }

  // The entries that share at least one flag with the kind, in order.
  RequestErrors OfKind(ErrorKind kind) const;
  // "Error #01: <message>\n" per entry, with "     Meta: <meta>\n" after entries that have it.
  std::string ErrorLines() const;
  void AppendErrorLines(std::string& out) const;
  // AppendErrorLines restricted to one kind, without building the selection.
  void AppendErrorLinesOfKind(std::string& out, ErrorKind kind) const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace chirp::web
