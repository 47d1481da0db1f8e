// CHIRP_INVARIANT(condition, text): a fact the code around it relies on and that no input
// may break, checked where the tests run. The sanitizer and fuzz builds define
// CHIRP_CHECK_INVARIANTS (CMake does, with CHIRP_SANITIZE or CHIRP_FUZZ): there a broken one
// writes its text, file and line to standard error and aborts, which fails the test or the
// fuzz run that met it. Elsewhere the condition is compiled but never evaluated: a serving
// process neither aborts on one nor pays for it, so a check may be as costly as it needs.
// (The standard assert is no substitute: the release build keeps it live.)
#pragma once

namespace chirp::base {

[[noreturn]] void InvariantBroken(const char* text, const char* condition, const char* file, int line) noexcept;

}  // namespace chirp::base

#ifdef CHIRP_CHECK_INVARIANTS
#define CHIRP_INVARIANT(condition, text) \
  ((condition) ? static_cast<void>(0) : ::chirp::base::InvariantBroken(text, #condition, __FILE__, __LINE__))
#else
#define CHIRP_INVARIANT(condition, text) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif
