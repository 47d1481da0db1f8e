/*
 * Converts times to local date fields and text through two layers of per-thread caches:
 * DateTimeText keeps finished text and calls LocalTimeOf only when it must format anew. Being per
 * thread, the caches need no lock.
 */
#include "console/local_time.h"

#include "base/decimal.h"

namespace chirp::console {

namespace {

struct Cache {
  std::time_t second = -1;
  LocalDateTime local{};
};

}  // namespace

const LocalDateTime& LocalTimeOf(std::time_t when) {
  thread_local Cache cache;
  // The returned reference points into this cache, so a later call on the same thread with another
  // second changes what it shows.
  if (cache.second != when) {
    std::tm parts{};
    localtime_r(&when, &parts);
    // tm counts years from 1900 and months from 0.
    cache.local = {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
    cache.second = when;
  }
  return cache.local;
}

std::string_view DateTimeText(std::time_t when, std::string_view between) {
  // The text of the last second asked for, per separator in use (there are two).
  struct Formatted {
    std::time_t second = -1;
    std::string between;
    std::string text;
  };
  thread_local Formatted cache[2];
  // One-byte separators use the first slot and all others the second, so alternating between the
  // two kinds does not evict either text.
  Formatted& slot = cache[between.size() == 1 ? 0 : 1];
  if (slot.second != when || slot.between != between) {
    const LocalDateTime& t = LocalTimeOf(when);
    slot.text.clear();
    base::AppendDecimal(slot.text, t.year, 4);
    slot.text.push_back('/');
    base::AppendDecimal(slot.text, t.month, 2);
    slot.text.push_back('/');
    base::AppendDecimal(slot.text, t.day, 2);
    slot.text.append(between);
    base::AppendDecimal(slot.text, t.hour, 2);
    slot.text.push_back(':');
    base::AppendDecimal(slot.text, t.minute, 2);
    slot.text.push_back(':');
    base::AppendDecimal(slot.text, t.second, 2);
    slot.between.assign(between);
    slot.second = when;
  }
  return slot.text;
}

void AppendDateTime(std::string& out, std::time_t when, std::string_view between) {
  out.append(DateTimeText(when, between));
}

}  // namespace chirp::console
