// A running chirp on a free loopback port, for tests that speak to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "e2e/harness.h"

namespace chirp::testing {

// Starts the program of `options` (chirp when it names none) on `port`, in release mode unless
// its environment names a mode, and waits until it says it is ready, which it does only once
// its own socket listens there (a test running beside this one may have taken the same free
// port meanwhile, and a connect would reach that test's server). The readiness message goes
// to `notify` when given, else to a socket of the start's own. With `port_taken`, a port that
// another process took first is said there rather than failed; with `ready`, whether it came
// to serve is said there rather than failed.
inline std::unique_ptr<Process> StartChirp(int port, ProcessOptions options, bool* port_taken = nullptr,
                                           bool* ready = nullptr, NotifySocket* notify = nullptr) {
  if (options.program.empty()) options.program = CHIRP_BINARY;
  options.env["PORT"] = std::to_string(port);
  options.env.emplace("CHIRP_MODE", "release");
  std::optional<NotifySocket> own;
  if (notify == nullptr) notify = &own.emplace();
  const bool notified = notify->Bound() && options.env.emplace("NOTIFY_SOCKET", notify->Path()).second;
  auto process = std::make_unique<Process>(options);
  bool serving = false;
  if (notified) {
    // The bound is only for a start that never comes; the socket is looked at once more after
    // it, as a test stalled past it by the machine's load may find the message there.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!serving && std::chrono::steady_clock::now() < deadline && !process->Wait(0ms)) {
      serving = notify->Receive(20ms).has_value();
    }
    if (!serving) serving = notify->Receive(0ms).has_value();
  } else {
    serving = WaitForPort(port);
  }
  if (ready != nullptr) *ready = serving;
  if (!serving) {
    if (port_taken != nullptr && process->Wait(1s) &&
        process->Stderr().find("Address already in use") != std::string::npos) {
      *port_taken = true;
    } else if (ready == nullptr) {
      ADD_FAILURE() << "server did not listen; stderr: " << process->Stderr();
    }
  }
  return process;
}

// Release-mode chirp (or `program`) with this environment on `port`, for a test that starts
// it where one ran before.
inline std::unique_ptr<Process> StartChirp(int port, std::map<std::string, std::string> env = {},
                                           const char* program = CHIRP_BINARY) {
  return StartChirp(port, ProcessOptions{program, std::move(env)});
}

// The only way a test starts a chirp on a port of FreePort(), which reserves nothing: another
// port is tried when a test beside this one took it first. As StartChirp for the rest.
inline std::unique_ptr<Process> StartChirpOnFreePort(int& port, const ProcessOptions& options = {}, bool* ready = nullptr,
                                                     NotifySocket* notify = nullptr) {
  for (int attempt = 1;; ++attempt) {
    port = FreePort();
    bool taken = false;
    auto process = StartChirp(port, options, attempt < 5 ? &taken : nullptr, ready, notify);
    if (!taken) return process;
  }
}

// Counts access-log lines on standard output.
inline int AccessLines(Process& process) {
  std::string out = process.Stdout();
  int count = 0;
  for (std::size_t pos = 0; (pos = out.find("[CHIRP] ", pos)) != std::string::npos; ++pos) ++count;
  return count;
}

class ChirpTest : public ::testing::Test {
 protected:
  void SetUp() override { chirp_ = StartChirpOnFreePort(port_); }

  int port_ = 0;
  std::unique_ptr<Process> chirp_;
};

}  // namespace chirp::testing
