// SPDX-License-Identifier: BSD-2-Clause
// Instructions a debug message costs in the front end when no destination
// takes it: no sink, and a current level that does not include the
// message's. Loads the host build of the driver; callgrind counts only
// inside QuarnBenchRejected (see bench/run-dispatch.sh).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/DriverUnderTest.h"
#include "support/StubMachine.h"

#include <DebugLib.h>
#include <Uefi.h>
#include <debug/DebugLevelLib.h>

namespace {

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
  // Nothing on the path touches the bus; a stray access is a finding.
  support::StubMachine machine([](support::MachineAccess, uint64_t) {
    std::fputs("the rejected message touched the machine\n", stderr);
    std::exit(1);
  });
  support::DriverUnderTest driver(machine);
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
