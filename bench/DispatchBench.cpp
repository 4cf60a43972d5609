// SPDX-License-Identifier: BSD-2-Clause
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

// Start-up step 1 publishes the Debug Mask protocol; nothing else of the
// firmware is reached on the measured path.
EFI_STATUS EFIAPI AcceptInstall(EFI_HANDLE*, ...) {
  return EFI_SUCCESS;
}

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
  // As after start-up: no sink found, and step 1 has decided the level
  // (errors only) from the default setting, which touches no port.
  static EFI_BOOT_SERVICES bootServices{};
  bootServices.InstallMultipleProtocolInterfaces = AcceptInstall;
  static EFI_SYSTEM_TABLE systemTable{};
  systemTable.BootServices = &bootServices;
  DRIVER_VARIABLE(driver, PcdDebugPrintErrorLevel) = DEBUG_ERROR;
  static int imageHandle;
  if (DRIVER_FUNCTION(driver, DebugLevelLibConstructor)(&imageHandle, &systemTable) !=
      EFI_SUCCESS) {
    std::fputs("start-up step 1 failed\n", stderr);
    return 1;
  }
  QuarnBenchRejected(DRIVER_FUNCTION(driver, DebugPrint), iterations);
  return 0;
}
