#include "main/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <string>

#include "console/stream.h"

namespace chirp {

void NotifyReady() {
  // A message that does not arrive leaves the manager waiting until its start time-out, so
  // say why in the journal.
  if (int result = sd_notify(0, "READY=1"); result < 0) {
    console::Stderr().Write("sd_notify READY=1: " + std::string(std::strerror(-result)) + "\n");
  }
}

}  // namespace chirp
