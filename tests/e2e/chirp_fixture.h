// A running chirp on a free loopback port, for tests that speak to it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "e2e/harness.h"

namespace chirp::testing {

inline std::unique_ptr<Process> StartChirp(int port, std::map<std::string, std::string> env = {},
                                           const char* program = CHIRP_BINARY) {
  env.emplace("PORT", std::to_string(port));
  env.emplace("CHIRP_MODE", "release");
  ProcessOptions options{program, env};
  auto process = std::make_unique<Process>(options);
  if (!WaitForPort(port)) ADD_FAILURE() << "server did not listen; stderr: " << process->Stderr();
  return process;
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
  void SetUp() override {
    port_ = FreePort();
    chirp_ = StartChirp(port_);
  }

  int port_ = 0;
  std::unique_ptr<Process> chirp_;
};

}  // namespace chirp::testing
