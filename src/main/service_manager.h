// What chirp tells the service manager that started it. Under systemd (Type=notify) start
// and restart wait for the readiness message, so a listen that fails makes them fail too;
// with no manager listening (no NOTIFY_SOCKET) nothing is sent and nothing changes.
#pragma once

namespace chirp {

// Sends READY=1: the port accepts connections and every event loop runs. Called once.
void NotifyReady();

}  // namespace chirp
