// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: the gdb remote-protocol stub against a live target. Each
// input is what a peer sends down the connection: the stub reads it from one
// end of a socket pair while the shipped image boots on one reused
// runner::BootLoop (reset between inputs), stopped before its entry point,
// and goes where the packets say; when the input ends the peer has gone and
// the processor runs free to the end of its run. The runner's bounds are
// small, so that a continue, a run free or a run started again for going back
// ends soon.
//
// Input: the first byte's low bit set, the target writes the right checksum
// over every "$payload#" followed by two bytes, so that the engine reaches
// the commands; clear, the bytes go as they are. The rest is the byte stream.
//
// Failures, besides what the sanitizers see and a hang: a reply on the wire
// that is not an acknowledgement or a frame whose checksum matches its
// payload; a reply payload longer than the packet size the stub announces,
// or carrying '$', '#' or '*' (gdb reads a '*' in a reply as a run-length
// count) or an escape with nothing after it; a call that runs past the bounds.
// QUARN_GDB_STUB_STATS set: a line per input on how the boot ended.
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "debugger/Packet.h"
#include "debugger/Stub.h"
#include "runner/BootLoop.h"
#include "runner/ImageRunner.h"
#include "runner/PeImage.h"
#include "runner/Scenario.h"

namespace {

// A plain boot of the shipped image runs well under a hundred thousand
// instructions; what a debugger sends it elsewhere ends at these.
constexpr uint64_t kInstructionBound = 400'000;
constexpr uint64_t kSimulatedNsBound = 200'000'000;

// The stub reads the whole input at once: it fits the socket's buffer.
constexpr std::size_t kMaxInput = 0x5000;

// A debugger that the stub stands in for: the stub of the current input.
class Relay final : public debugger::Controller {
public:
  debugger::Stub* stub = nullptr;
  debugger::Resume Stopped(debugger::Target& target, const debugger::StopEvent& stop) override {
    return stub->Stopped(target, stop);
  }
  bool InterruptRequested() override { return stub->InterruptRequested(); }
};

struct Target {
  std::unique_ptr<runner::PeImage> image;
  std::unique_ptr<runner::BootLoop> loop;
  runner::Scenario scenario;
  Relay relay;
};

Target* gTarget;

// What the stub wrote, read as gdb would: acknowledgements and frames.
void CheckWire(const std::string& wire) {
  std::size_t at = 0;
  while (at < wire.size()) {
    const char c = wire[at];
    if (c == '+' || c == '-') {
      ++at;
      continue;
    }
    QUARN_FUZZ_CHECK(c == '$');
    const std::size_t hash = wire.find('#', at + 1);
    QUARN_FUZZ_CHECK(hash != std::string::npos && hash + 3 <= wire.size());
    const std::string_view payload(wire.data() + at + 1, hash - at - 1);
    QUARN_FUZZ_CHECK(payload.size() <= debugger::kMaxPacket);
    QUARN_FUZZ_CHECK(payload.find_first_of("$*") == std::string_view::npos);
    QUARN_FUZZ_CHECK(debugger::UnescapeBinary(payload).has_value());
    const auto sum = debugger::HexNumber(wire.substr(hash + 1, 2));
    QUARN_FUZZ_CHECK(sum && *sum == debugger::Checksum(payload));
    at = hash + 3;
  }
}

std::string Stream(const uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    return bytes;
  }
  for (std::size_t start = bytes.find('$'); start != std::string::npos;
       start = bytes.find('$', start + 1)) {
    const std::size_t hash = bytes.find('#', start + 1);
    if (hash == std::string::npos || hash + 2 >= bytes.size()) {
      break;
    }
    const std::string sum = debugger::Frame(bytes.substr(start + 1, hash - start - 1));
    bytes.replace(hash + 1, 2, sum.substr(sum.size() - 2));
    start = hash + 2;
  }
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Target target;
  gTarget = &target;
  const char* path = std::getenv("QUARN_IMAGE");
  const std::string imagePath = path != nullptr ? path : QUARN_IMAGE_PATH;
  try {
    target.image = std::make_unique<runner::PeImage>(runner::LoadPeFile(imagePath));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gdb-stub: %s: %s\n", imagePath.c_str(), error.what());
    std::exit(2);
  }
  runner::RunLimits limits;
  limits.instructions = kInstructionBound;
  limits.simulatedNs = kSimulatedNsBound;
  limits.wall = std::chrono::milliseconds(0); // libFuzzer's -timeout watches the wall clock
  target.scenario.signalEndOfDxe = true;
  target.loop = std::make_unique<runner::BootLoop>(*target.image, target.scenario, limits);
  // Going back boots afresh, as quarn-board --gdb does.
  target.loop->Runner().AttachDebugger(target.relay, [] {
    gTarget->loop->Board().Reset(gTarget->scenario.board.preset);
    gTarget->scenario.board.ApplyTo(gTarget->loop->Board());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) {
    return -1;
  }
  const std::string input = Stream(data, size);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    std::perror("gdb-stub: socketpair");
    std::abort();
  }
  const int peer = ends[1];
  QUARN_FUZZ_CHECK(::write(peer, input.data(), input.size()) == ssize_t(input.size()));
  ::shutdown(peer, SHUT_WR); // the peer has said all it says
  std::string wire;
  std::thread reader([peer, &wire] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) {
      wire.append(buffer, std::size_t(n));
    }
  });

  runner::BootLoop& loop = *gTarget->loop;
  loop.Reset(gTarget->scenario);
  runner::BootOutcome outcome;
  {
    debugger::Stub stub(debugger::Stub::Connection{ends[0]});
    gTarget->relay.stub = &stub;
    outcome = loop.Boot();
    stub.Finished(outcome.entry.Returned() ? int(outcome.entry.status & 0xFF) : 1);
    gTarget->relay.stub = nullptr;
  }
  reader.join();
  ::close(peer);
  const uint64_t ran = loop.Runner().Instructions();
  QUARN_FUZZ_CHECK(ran <= 2 * (kInstructionBound + 1)); // the entry, End-of-DXE
  CheckWire(wire);
  if (std::getenv("QUARN_GDB_STUB_STATS") != nullptr) {
    std::fprintf(stderr, "gdb-stub: entry %s (%s), %" PRIu64 " instructions, %zu bytes sent\n",
                 outcome.entry.Returned() ? "returned" : "did not return",
                 outcome.entry.message.c_str(), ran, wire.size());
  }
  return 0;
}
