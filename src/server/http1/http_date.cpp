/*
 * Compares the coarse clock's second with the one last formatted on this thread and rebuilds the
 * text only when they differ.
 */
#include "server/http1/http_date.h"

#include <cstdio>
#include <ctime>

namespace chirp::server {

std::string_view HttpDateNow() {
  struct Cache {
    std::time_t second = -1;
    char text[32];
    std::size_t size = 0;
  };
  thread_local Cache cache;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cache.second) {
    // Fixed English names, because strftime would follow the process's locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    int n = std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[parts.tm_wday], parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900,
                          parts.tm_hour, parts.tm_min, parts.tm_sec);
    cache.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = now.tv_sec;
  }
  // The view points into this thread's cache, and a call in a later second overwrites the text
  // under it, so a caller that keeps the date must copy it.
  return {cache.text, cache.size};
}

}  // namespace chirp::server
