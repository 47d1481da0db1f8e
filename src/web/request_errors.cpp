/*
 * Filters a request's errors by kind flags and renders them as numbered text. Both append methods
 * format through AppendEntry and add to the caller's string without clearing it.
 */
#include "web/request_errors.h"

#include "base/decimal.h"

namespace chirp::web {

namespace {

void AppendEntry(std::string& out, std::size_t number, const RequestError& entry) {
  out.append("Error #");
  base::AppendDecimal(out, number, 2);
  out.append(": ");
  out.append(entry.Message());
  out.push_back('\n');
  // Tests presence, not content: metadata that is an empty string still prints its line.
  if (entry.Meta()) {
    out.append("     Meta: ");
    out.append(*entry.Meta());
    out.push_back('\n');
  }
}

}  // namespace

RequestErrors RequestErrors::OfKind(ErrorKind kind) const {
  RequestErrors selected;
  for (const Entry& entry : entries_) {
    // The selection shares ownership of the entries, so it stays valid after this list is cleared.
    if (SharesFlag(entry->Kind(), kind)) selected.Append(entry);
  }
  return selected;
}

std::string RequestErrors::ErrorLines() const {
  std::string out;
  AppendErrorLines(out);
  return out;
}

void RequestErrors::AppendErrorLines(std::string& out) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) AppendEntry(out, i + 1, *entries_[i]);
}

void RequestErrors::AppendErrorLinesOfKind(std::string& out, ErrorKind kind) const {
  std::size_t number = 0;
  for (const Entry& entry : entries_) {
    // Only matches advance the number: if just the second and third entries match, they print as
    // #01 and #02, as OfKind followed by ErrorLines would.
    if (SharesFlag(entry->Kind(), kind)) AppendEntry(out, ++number, *entry);
  }
}

}  // namespace chirp::web
