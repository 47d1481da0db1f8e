// Which code points can be written as themselves when text is shown to a person.
#pragma once

namespace chirp::web {

// True for letters, marks, numbers, punctuation and symbols of Unicode 13.0, and for
// U+0020 space; false for every other code point, including unassigned ones.
bool IsPrintable(char32_t cp);

}  // namespace chirp::web
