// A running chirp on a free loopback port, for tests that speak to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "e2e/harness.h"

namespace chirp::testing {

// Starts chirp on `port` and waits until it says it is ready, which it does only once its own
// socket listens there (a test running beside this one may have taken the same free port
// meanwhile, and a connect would reach that test's server). With `port_taken`, a port that
// another process took first is said there rather than failed.
inline std::unique_ptr<Process> StartChirp(int port, std::map<std::string, std::string> env = {},
                                           const char* program = CHIRP_BINARY, bool* port_taken = nullptr) {
  env.emplace("PORT", std::to_string(port));
  env.emplace("CHIRP_MODE", "release");
  NotifySocket notify;
  const bool notified = notify.Bound() && env.emplace("NOTIFY_SOCKET", notify.Path()).second;
  ProcessOptions options{program, env};
  auto process = std::make_unique<Process>(options);
  bool ready = false;
  if (notified) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready && std::chrono::steady_clock::now() < deadline && !process->Wait(0ms)) {
      ready = notify.Receive(20ms).has_value();
    }
  } else {
    ready = WaitForPort(port);
  }
  if (!ready) {
    if (port_taken != nullptr && process->Wait(1s) &&
        process->Stderr().find("Address already in use") != std::string::npos) {
      *port_taken = true;
    } else {
      ADD_FAILURE() << "server did not listen; stderr: " << process->Stderr();
    }
  }
  return process;
}

// Chirp on a free port, another one tried when a test beside this one took it first.
inline std::unique_ptr<Process> StartChirpOnFreePort(int& port, std::map<std::string, std::string> env = {},
                                                     const char* program = CHIRP_BINARY) {
  for (int attempt = 1;; ++attempt) {
    port = FreePort();
    bool taken = false;
    auto process = StartChirp(port, env, program, attempt < 5 ? &taken : nullptr);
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
