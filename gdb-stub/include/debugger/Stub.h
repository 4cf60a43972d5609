// SPDX-License-Identifier: BSD-2-Clause
// The GDB remote-protocol stub over TCP, bound to 127.0.0.1 only. The
// processor calls Stopped() at each stop; the stub then serves one client's
// packets until it says to go on. A client that disconnects or detaches
// leaves the processor running free to the end of its run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "debugger/Commands.h"
#include "debugger/Packet.h"
#include "debugger/Target.h"

namespace debugger {

// The port cannot be listened on (in use, or not a port): one line says why.
class StubError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Stub : public Controller {
public:
  // Listens at once, so that a port in use is known before anything runs.
  // Port 0 takes any free port (Port() tells which).
  explicit Stub(uint16_t port);
  // A client already connected (one end of a socket pair, a descriptor
  // handed down), which the stub owns from now on; it listens for no other.
  struct Connection {
    int descriptor;
  };
  explicit Stub(Connection client);
  ~Stub() override;
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  uint16_t Port() const { return port_; }
  // Waits for the client to connect; the first Stopped() waits too.
  void Accept();
  Resume Stopped(Target& target, const StopEvent& stop) override;
  // True once the client has sent gdb's interrupt byte (Ctrl-C) since it
  // resumed the processor. Never waits.
  bool InterruptRequested() override;
  // The run ended: a client still attached gets the exit status and the
  // connection is closed.
  void Finished(int status);
  bool Attached() const { return client_ >= 0; }

private:
  bool Send(const std::string& payload);
  bool SendRaw(const std::string& bytes);
  std::optional<std::string> Receive(); // a packet payload, or nothing when the client left
  void Drop();

  int listener_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
  bool noAck_ = false;
  bool everAttached_ = false;
  bool awaitingStop_ = false; // the client resumed the processor and waits for its stop
  bool closed_ = false;       // the client closed its side: nothing more arrives
  PacketReader reader_;
  std::string received_; // bytes read but not yet fed to the reader
  std::size_t consumed_ = 0;
  std::string lastSent_;
};

} // namespace debugger
