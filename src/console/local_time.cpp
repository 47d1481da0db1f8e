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

void AppendDateTime(std::string& out, std::time_t when, std::string_view between) {
  const LocalDateTime& t = LocalTimeOf(when);
  AppendDigits(out, t.year, 4);
  out.push_back('/');
  AppendDigits(out, t.month, 2);
  out.push_back('/');
  AppendDigits(out, t.day, 2);
  out.append(between);
  AppendDigits(out, t.hour, 2);
  out.push_back(':');
  AppendDigits(out, t.minute, 2);
  out.push_back(':');
  AppendDigits(out, t.second, 2);
}

}  // namespace chirp::console
