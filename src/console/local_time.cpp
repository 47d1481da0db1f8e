#include "console/local_time.h"

namespace chirp::console {

namespace {

struct Cache {
  std::time_t second = -1;
  LocalDateTime local{};
};

void AppendDigits(std::string& out, int value, int digits) {
  char buffer[8];
  for (int i = digits - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(digits));
}

}  // namespace

const LocalDateTime& LocalTimeOf(std::time_t when) {
  thread_local Cache cache;
  if (cache.second != when) {
    std::tm parts{};
    localtime_r(&when, &parts);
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
  Formatted& slot = cache[between.size() == 1 ? 0 : 1];
  if (slot.second != when || slot.between != between) {
    const LocalDateTime& t = LocalTimeOf(when);
    slot.text.clear();
    AppendDigits(slot.text, t.year, 4);
    slot.text.push_back('/');
    AppendDigits(slot.text, t.month, 2);
    slot.text.push_back('/');
    AppendDigits(slot.text, t.day, 2);
    slot.text.append(between);
    AppendDigits(slot.text, t.hour, 2);
    slot.text.push_back(':');
    AppendDigits(slot.text, t.minute, 2);
    slot.text.push_back(':');
    AppendDigits(slot.text, t.second, 2);
    slot.between.assign(between);
    slot.second = when;
  }
  return slot.text;
}

void AppendDateTime(std::string& out, std::time_t when, std::string_view between) {
  out.append(DateTimeText(when, between));
}

}  // namespace chirp::console
