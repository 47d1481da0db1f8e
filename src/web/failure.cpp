/*
 * Stores the failure text at construction, so what() needs no call on the error.
 */
#include "web/failure.h"

namespace chirp::web {

// The text is read from error_, which is initialised first, because the parameter has been moved
// from.
Failure::Failure(base::ErrorPtr error) : error_(std::move(error)), message_(error_ ? error_->Message() : "") {}

Failure::Failure(std::string text) : message_(std::move(text)) {}

}  // namespace chirp::web
