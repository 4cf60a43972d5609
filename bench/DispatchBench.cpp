// Instructions a debug message costs in the front end when no destination
// takes it: no sink, and a current level that does not include the
// message's. Loads the host build of the driver; callgrind counts only
// inside QuarnBenchRejected (see bench/run-dispatch.sh).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/DriverUnderTest.h"

#include <DebugLib.h>
#include <Uefi.h>
#include <debug/DebugLevelLib.h>

namespace {

// Nothing on the path touches the bus; a stray access is a finding.
class NoMachine final : public quarn::HostMachine {
public:
  uint32_t PortRead(uint16_t, unsigned) override {
    Stray();
    return ~0u;
  }
  void PortWrite(uint16_t, unsigned, uint32_t) override { Stray(); }
  uint64_t MemoryRead(uint64_t, unsigned) override {
    Stray();
    return ~0ull;
  }
  void MemoryWrite(uint64_t, unsigned, uint64_t) override { Stray(); }
  void Breakpoint() override { Stray(); }
  void Pause() override {}
  void SetInterruptsEnabled(bool) override {}
  bool InterruptsEnabled() override { return true; }
  uint64_t ReadTimeStampCounter() override { return 0; }

private:
  static void Stray() {
    std::fputs("the rejected message touched the machine\n", stderr);
    std::exit(1);
  }
};

using DebugPrintFunction = decltype(DebugPrint);

} // namespace

extern "C" __attribute__((noinline)) void QuarnBenchRejected(DebugPrintFunction* print,
                                                             std::size_t iterations) {
  for (std::size_t i = 0; i < iterations; i++) {
    print(DEBUG_INFO, "QuarnDxe - Start %a %d\n", "arguments", 42);
  }
}

int main(int argc, char** argv) {
  std::size_t iterations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  NoMachine machine;
  quarn::test::DriverUnderTest driver(machine);
  // As after start-up: the level decided (errors only) and no sink found.
  static EFI_SYSTEM_TABLE systemTable{};
  DRIVER_VARIABLE(driver, mLevelSystemTable) = &systemTable;
  DRIVER_VARIABLE(driver, mCurrentDebugLevel) = DEBUG_ERROR;
  QuarnBenchRejected(DRIVER_FUNCTION(driver, DebugPrint), iterations);
  return 0;
}
