/*
 * Checks the way from a throw to readable text. A throw leaves its frames in a record kept for its
 * thread, ThrownStack reads that record, and FormatStackText turns it into location lines, each
 * followed by a tab-indented source line when the source can be read. A later throw on the same
 * thread replaces the record, so the tests read it in the handler. Other tests settle when the
 * record belongs to the caught exception and how function names are shortened.
 */
#include "web/recovery/stack_text.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "web/recovery/throw_trace.h"

namespace chirp::web {
namespace {

// Set on the same source line as the throw, so __LINE__ gives the line the trace must report.
// Splitting that line in two would break the comparisons.
int thrown_at = 0;

// Must stay out of line: the tests expect frames[0] to lie in this function and frames[1] in its
// caller.
[[gnu::noinline]] void ThrowHere() {
  thrown_at = __LINE__; throw std::runtime_error("boom");
}
// Has to match the statement in ThrowHere character for character, without its indentation,
// because the trace quotes the source file. Change both together.
constexpr std::string_view kThrowLineText = R"(thrown_at = __LINE__; throw std::runtime_error("boom");)";
constexpr std::string_view kThrowerName = "chirp::web::(anonymous namespace)::ThrowHere";

// One frame address stands for two source positions here, the throw and the call that was inlined,
// so each gets its own line number.
int inlined_thrown_at = 0;
int inlined_called_at = 0;

// Forced inline so that the throw happens inside the machine frame of CallInlined, which is what
// makes one address yield two entries.
[[gnu::always_inline]] inline void ThrowInlined() {
  inlined_thrown_at = __LINE__; throw std::logic_error("inlined");
}

// Kept out of line so that the frame after it belongs to the test body and not to the inlined
// pair.
[[gnu::noinline]] void CallInlined() {
  inlined_called_at = __LINE__; ThrowInlined();
}

// The hexadecimal digits have no leading zeros. With 64-bit pointers the longest text is 3 + 16 +
// 1 characters plus the terminator, 21 bytes, which fits the buffer.
std::string AddressText(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "(0x%" PRIxPTR ")", reinterpret_cast<std::uintptr_t>(address));
  return text;
}

// How the first line of an entry for `line` of this file begins.
std::string AtLine(int line) { return std::string(__FILE__) + ":" + std::to_string(line) + " (0x"; }

// The first line of the entry for `address` at `line` of this file.
std::string Located(int line, const void* address) {
  return std::string(__FILE__) + ":" + std::to_string(line) + " " + AddressText(address);
}

// Drops the newlines and keeps empty lines: "a\n\nb\n" gives "a", "" and "b". An empty text gives
// no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = text.find('\n', begin);
    EXPECT_NE(end, std::string::npos) << "unterminated last line";
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// The first line of each frame's entry, dropping the source lines that follow.
std::vector<std::string> Entries(const std::string& text) {
  std::vector<std::string> entries;
  for (const std::string& line : Lines(text)) {
    // Source lines are told from location lines by their leading tab alone, so the formatter's
    // indentation is part of what the tests rely on.
    if (!line.starts_with('\t')) entries.push_back(line);
  }
  return entries;
}

// Source paths in the debug info are relative to the project root, so the tests run there.
class StackText : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working directory belongs to the whole process, so it is saved before anything changes
    // it. TearDown runs even when the assertion below fails, and then needs this value.
    previous_ = std::filesystem::current_path();
#ifdef CHIRP_SOURCE_DIR
    std::filesystem::current_path(CHIRP_SOURCE_DIR);
#endif
    ASSERT_TRUE(std::filesystem::exists(__FILE__))
        << "run from the project root or define CHIRP_SOURCE_DIR";
  }
  // Also undoes the move to the temporary directory made by the test with unreadable source, so
  // later tests find their files again.
  void TearDown() override { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST_F(StackText, FirstFrameIsTheThrowExpressionThenItsCaller) {
  int called_at = 0;
  std::vector<void*> frames;
  std::string text;
  try {
    // The call shares its line with __LINE__, so the caller's entry must name the line of the call
    // itself and not the one after it.
    called_at = __LINE__; ThrowHere();
  } catch (const std::runtime_error&) {
    // Copied inside the handler, while the record still describes this throw. The copy supplies
    // the addresses for the comparisons below.
    frames.assign(ThrownStack().begin(), ThrownStack().end());
    text = FormatStackText(ThrownStack());
  }
  // A fatal assertion, because the code below indexes frames[0] and frames[1].
  ASSERT_GE(frames.size(), 2u);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], Located(thrown_at, frames[0]));
  EXPECT_EQ(lines[1], "\t" + std::string(kThrowerName) + ": " + std::string(kThrowLineText));
  EXPECT_EQ(lines[2], Located(called_at, frames[1]));
}

TEST_F(StackText, GivesEveryInlinedCallItsOwnEntry) {
  std::vector<void*> frames;
  std::string text;
  try {
    CallInlined();
  } catch (const std::logic_error&) {
    frames.assign(ThrownStack().begin(), ThrownStack().end());
    text = FormatStackText(frames);
  }
  ASSERT_GE(frames.size(), 2u);
  const std::vector<std::string> entries = Entries(text);
  ASSERT_GE(entries.size(), 3u) << text;
  EXPECT_EQ(entries[0], Located(inlined_thrown_at, frames[0]));
  // Both entries carry frames[0]: the innermost position comes first, then the place where the
  // call was inlined.
  EXPECT_EQ(entries[1], Located(inlined_called_at, frames[0]));
  // The line of the call to CallInlined is not recorded, so only the address at the end of the
  // entry is compared.
  EXPECT_TRUE(entries[2].ends_with(" " + AddressText(frames[1]))) << entries[2];
}

TEST_F(StackText, CapturesThrowsFromInsideTheStandardLibrary) {
  int called_at = 0;
  std::string text;
  try {
    std::vector<int> empty;
    // The index is out of range for the empty vector, so the throw expression lies in library code
    // and not in this file.
    called_at = __LINE__; (void)empty.at(3);
  } catch (const std::out_of_range&) {
    text = FormatStackText(ThrownStack());
  }
  // Entries for the library's own code, some inlined here, may come first.
  const std::vector<std::string> lines = Lines(text);
  // Looks for the location line of the call. The count covers location and source lines together,
  // so the limit of 8 allows at most seven lines before it.
  std::size_t found = 0;
  while (found < lines.size() && !lines[found].starts_with(AtLine(called_at))) ++found;
  // Comparing found + 1 makes sure both that the line was found and that a source line follows it.
  ASSERT_LT(found + 1, lines.size()) << text;
  EXPECT_LT(found, 8u) << text;
  EXPECT_TRUE(lines[found + 1].ends_with("::TestBody: called_at = __LINE__; (void)empty.at(3);")) << text;
}

TEST_F(StackText, RecordsOnTheThreadThatThrew) {
  // Empties this thread's record first, so that finding it empty after the join shows the worker's
  // throw was not recorded here.
  ClearThrownStack();
  std::string text;
  std::thread worker([&text] {
    try {
      ThrowHere();
    } catch (const std::runtime_error&) {
      // Formatted on the worker, since ThrownStack reads the record of the thread that calls it.
      // The join below makes text and thrown_at ready to read.
      text = FormatStackText(ThrownStack());
    }
  });
  worker.join();
  EXPECT_TRUE(ThrownStack().empty());
  const std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 2u) << text;
  EXPECT_TRUE(lines[0].starts_with(AtLine(thrown_at))) << text;
  EXPECT_EQ(lines[1], "\t" + std::string(kThrowerName) + ": " + std::string(kThrowLineText));
}

TEST(ThrownStackOfCurrentException, IsTheRecordOnlyWhenItsThrowRaisedTheCaughtException) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool recorded;
  };
  // Throws on the calling thread, which makes a record there, and returns a pointer that keeps the
  // exception alive after the handler ends.
  const auto stored = [](auto exception) {
    try {
      throw exception;
    } catch (...) {
      return std::current_exception();
    }
  };
  std::exception_ptr from_another_thread;
  // The throw happens on the other thread, so the thread that later rethrows this exception holds
  // no record of it.
  std::thread([&] { from_another_thread = stored(std::runtime_error("elsewhere")); }).join();
  const Case cases[] = {
      {"thrown", [] { throw std::runtime_error("x"); }, true},
      {"rethrown in a handler", [] {
         try {
           throw std::runtime_error("x");
         } catch (...) {
           // A plain rethrow raises the same exception object, so the record of the first throw
           // still fits.
           throw;
         }
       }, true},
      {"stored and rethrown with no throw between", [&] { std::rethrow_exception(stored(std::runtime_error("x"))); },
       true},
      {"stored, then another of its type thrown", [&] {
         // Holding the first exception keeps its memory in use, so the second is another object.
         // The record then describes the second, and sharing its type must not be enough for a
         // match.
         const std::exception_ptr first = stored(std::runtime_error("first"));
         stored(std::runtime_error("second"));
         std::rethrow_exception(first);
       }, false},
      {"rethrown from another thread", [&] { std::rethrow_exception(from_another_thread); }, false},
      {"made without a throw", [] { std::rethrow_exception(std::make_exception_ptr(std::runtime_error("x"))); },
       false},
  };
  for (const Case& c : cases) {
    // Without this, a record left by the previous case could be mistaken for one made by the next.
    ClearThrownStack();
    try {
      c.raise();
    } catch (...) {
      // Asked inside the handler, because only there is the exception current.
      EXPECT_EQ(!ThrownStackOfCurrentException().empty(), c.recorded) << c.name;
    }
  }
}

// The record keeps the object and type its throw received; once that exception is freed, the
// next of the same type is often made in the same memory.
TEST(ThrownStackOfCurrentException, IsEmptyForAnExceptionMadeWhereTheRecordedOneWas) {
  // Keeps only the address for a comparison. The exception is gone once its handler ends, so the
  // pointer must not be read through.
  const void* freed = nullptr;
  try {
    throw std::runtime_error("freed");
  } catch (const std::runtime_error& exception) {
    freed = &exception;
  }
  try {
    std::rethrow_exception(std::make_exception_ptr(std::runtime_error("made")));
  } catch (const std::runtime_error& exception) {
    // If the new exception lies elsewhere, comparing addresses alone would tell the two apart and
    // the test would prove nothing, so it is skipped.
    if (&exception != freed) GTEST_SKIP() << "the memory of the freed exception was not reused";
    EXPECT_TRUE(ThrownStackOfCurrentException().empty());
  }
}

TEST_F(StackText, WritesOneLinePerFrameWhenTheSourceCannotBeRead) {
  // With an absolute path the source would still open after the directory change below, and the
  // test would not reach the unreadable case.
  ASSERT_TRUE(std::filesystem::path(__FILE__).is_relative());
  std::vector<void*> frames;
  try {
    ThrowHere();
  } catch (const std::runtime_error&) {
    frames.assign(ThrownStack().begin(), ThrownStack().end());
  }
  ASSERT_GE(frames.size(), 2u);
  frames.resize(2);  // the thrower and this test, both in this file
  int not_code = 0;
  frames.push_back(&not_code);
  std::filesystem::current_path(std::filesystem::temp_directory_path());

  const std::vector<std::string> lines = Lines(FormatStackText(frames));
  // Three frames give exactly three lines, so no source line and no placeholder for one is
  // written.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Located(thrown_at, frames[0]));
  EXPECT_TRUE(lines[1].starts_with(std::string(__FILE__) + ":")) << lines[1];
  EXPECT_EQ(lines[2], "???:0 " + AddressText(&not_code));
}

TEST(ShortFunctionName, NamesTheFunctionHoldingTheAddress) {
  int not_code = 0;
  EXPECT_EQ(ShortFunctionName(reinterpret_cast<const void*>(&ThrowHere)), kThrowerName);
  EXPECT_EQ(ShortFunctionName(&not_code), "???");
}

// The return type, parameters and trailing qualifiers go, while template arguments stay. Brackets
// and spaces inside operator names or lambda scopes must not be taken for the cut. For a path the
// part up to the last slash and then up to the next dot goes: "lib/net/web.Stage.Run" gives
// "Stage.Run". A middle dot becomes a plain one.
TEST(ShortNameFromQualified, KeepsTheQualifiedNameAndShortensPaths) {
  struct Case {
    std::string_view demangled;
    std::string_view want;
  };
  const Case cases[] = {
      {"void ns::f<int>(int)", "ns::f<int>"},
      {"chirp::web::Stage::Run(chirp::web::RequestContext&) const", "chirp::web::Stage::Run"},
      {"Foo::operator()(int)", "Foo::operator()"},
      {"Foo::operator<(Foo const&) const", "Foo::operator<"},
      {"bool operator< <int>(A<int> const&, A<int> const&)", "operator< <int>"},
      {"Foo::operator->() const &&", "Foo::operator->"},
      {"Foo::operator bool() const", "Foo::operator bool"},
      {"(anonymous namespace)::Helper(int)", "(anonymous namespace)::Helper"},
      {"Foo::Bar(int)::{lambda(int)#1}::operator()(int) const", "Foo::Bar(int)::{lambda(int)#1}::operator()"},
      {"void Apply<void (*)(int)>(void (*)(int), int)", "Apply<void (*)(int)>"},
      {"std::unique_ptr<int, std::default_delete<int> > Make<int>()", "Make<int>"},
      {"chirp::Run() [clone .cold]", "chirp::Run"},
      {"main", "main"},
      {"operator()", "operator()"},
      {"lib/net/web.Stage.Run", "Stage.Run"},
      {"app.handle", "handle"},
      {"lib/app.Server\u00B7serve", "Server.serve"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortNameFromQualified(c.demangled), c.want) << c.demangled;
}

}  // namespace
}  // namespace chirp::web
