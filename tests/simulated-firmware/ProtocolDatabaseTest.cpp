// SPDX-License-Identifier: BSD-2-Clause
// The protocol database as the driver meets it: through the boot services
// table of the host presentation, variadic lists included.
#include <gtest/gtest.h>

#include "Guids.h"
#include "TestGuids.h"
#include "simfw/HostFirmware.h"

using namespace simfw_test;
using simfw::HostFirmware;
using simfw::Service;

namespace {

int gInterfaceA, gInterfaceB, gInterfaceC; // their addresses serve as interfaces
void* const kA = &gInterfaceA;
void* const kB = &gInterfaceB;
void* const kC = &gInterfaceC;

uint64_t Word(const void* p) {
  return reinterpret_cast<uint64_t>(p);
}

class ProtocolDatabase : public testing::Test {
protected:
  HostFirmware firmware;
  EFI_BOOT_SERVICES* bs = firmware.BootServices();
  const simfw::Firmware& core = firmware.Core();
};

TEST_F(ProtocolDatabase, InstallOnNullHandleCreatesOneNewHandleWithEveryPairInOrder) {
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&first, &kGuidA, kA, &kGuidB, kB, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&second, &kGuidA, kC, nullptr), EFI_SUCCESS);

  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_NE(first, firmware.ImageHandle());
  const simfw::HandleRecord* h = core.FindHandle(Word(first));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->protocols.size(), 2u);
  EXPECT_EQ(h->protocols[0].guid, kGuidA);
  EXPECT_EQ(h->protocols[0].interface, Word(kA));
  EXPECT_EQ(h->protocols[1].guid, kGuidB);
  EXPECT_EQ(h->protocols[1].interface, Word(kB));
  EXPECT_EQ(core.FindProtocol(Word(second), kGuidA), Word(kC));
}

TEST_F(ProtocolDatabase, InstallOnExistingHandleAddsToThatHandleOnly) {
  EFI_HANDLE image = firmware.ImageHandle();
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&image, &gEfiDebugMaskProtocolGuid, kA, nullptr),
            EFI_SUCCESS);

  EXPECT_EQ(image, firmware.ImageHandle()); // the handle is not replaced
  const simfw::HandleRecord* h = core.FindHandle(Word(image));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->protocols.size(), 2u);
  EXPECT_EQ(h->protocols[0].guid, gEfiLoadedImageProtocolGuid);
  EXPECT_EQ(h->protocols[1].guid, gEfiDebugMaskProtocolGuid);
  EXPECT_EQ(h->protocols[1].interface, Word(kA));
  EXPECT_EQ(core.Handles().size(), 1u);
  EXPECT_EQ(firmware.DebugMask(), kA);
}

// Each row must fail as a whole: nothing installed, the caller's handle
// untouched, no handle created.
struct RejectedInstall {
  const char* name;
  bool onImageHandle;
  std::vector<std::pair<const EFI_GUID*, void*>> pairs;
  EFI_STATUS expected;
};

TEST_F(ProtocolDatabase, RejectedInstallChangesNothing) {
  EFI_HANDLE image = firmware.ImageHandle();
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&image, &kGuidB, kB, nullptr), EFI_SUCCESS);
  const std::vector<RejectedInstall> rows = {
      {"second pair already on the handle",
       true,
       {{&kGuidA, kA}, {&kGuidB, kC}},
       EFI_INVALID_PARAMETER},
      {"first pair already on the handle",
       true,
       {{&kGuidB, kC}, {&kGuidA, kA}},
       EFI_INVALID_PARAMETER},
      {"same GUID twice on a new handle",
       false,
       {{&kGuidA, kA}, {&kGuidA, kC}},
       EFI_INVALID_PARAMETER},
  };
  for (const RejectedInstall& row : rows) {
    SCOPED_TRACE(row.name);
    EFI_HANDLE handle = row.onImageHandle ? image : nullptr;
    const auto& p = row.pairs;
    EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, p[0].first, p[0].second, p[1].first,
                                                    p[1].second, nullptr),
              row.expected);
    EXPECT_EQ(handle, row.onImageHandle ? image : nullptr);
    ASSERT_EQ(core.Handles().size(), 1u);
    EXPECT_EQ(core.Handles()[0].protocols.size(), 2u); // loaded image and B
    EXPECT_FALSE(core.FindProtocol(Word(image), kGuidA));
    EXPECT_EQ(core.FindProtocol(Word(image), kGuidB), Word(kB));
  }
}

TEST_F(ProtocolDatabase, InstallWithBadHandleIsInvalidParameter) {
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(nullptr, &kGuidA, kA, nullptr),
            EFI_INVALID_PARAMETER);
  EFI_HANDLE unknown = reinterpret_cast<EFI_HANDLE>(0x1234);
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&unknown, &kGuidA, kA, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(core.Handles().size(), 1u);
}

TEST_F(ProtocolDatabase, UninstallIsAllOrNothing) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kGuidA, kA, &kGuidB, kB, nullptr),
            EFI_SUCCESS);

  // B with the wrong interface, C not installed, A twice: nothing is removed.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kGuidA, kA, &kGuidB, kC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kGuidA, kA, &kGuidC, kC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kGuidA, kA, &kGuidA, kA, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(core.FindProtocol(Word(handle), kGuidA), Word(kA));
  EXPECT_EQ(core.FindProtocol(Word(handle), kGuidB), Word(kB));

  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kGuidB, kB, &kGuidA, kA, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(core.FindHandle(Word(handle)), nullptr); // a handle without protocols is gone
}

TEST_F(ProtocolDatabase, UninstallActsOnTheGivenHandleOnly) {
  EFI_HANDLE image = firmware.ImageHandle(), other = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&image, &gEfiDebugMaskProtocolGuid, kA, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&other, &gEfiDebugMaskProtocolGuid, kA, nullptr),
            EFI_SUCCESS);

  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(reinterpret_cast<EFI_HANDLE>(0x1234),
                                                    &gEfiDebugMaskProtocolGuid, kA, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(image, &gEfiDebugMaskProtocolGuid, kA, nullptr),
            EFI_SUCCESS);

  EXPECT_EQ(firmware.DebugMask(), nullptr);
  EXPECT_EQ(core.FindProtocol(Word(image), gEfiLoadedImageProtocolGuid),
            Word(&firmware.LoadedImage()));
  EXPECT_EQ(core.FindProtocol(Word(other), gEfiDebugMaskProtocolGuid), Word(kA));
}

TEST_F(ProtocolDatabase, LocateFindsTheOldestInstanceAndLeavesThePointerAloneOtherwise) {
  void* const untouched = reinterpret_cast<void*>(0x5A5A);
  void* found = untouched;
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, untouched);

  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&first, &kGuidA, kA, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&second, &kGuidA, kB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, kA);

  // No registration key is ever handed out, so none matches.
  found = untouched;
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, reinterpret_cast<void*>(8), &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, untouched);
  EXPECT_EQ(bs->LocateProtocol(nullptr, nullptr, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDatabase, SingleInterfaceServices) {
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, kA), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, kB),
            EFI_INVALID_PARAMETER);

  void* found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, kA);
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidB, &found), EFI_UNSUPPORTED);
  found = nullptr;
  EXPECT_EQ(
      bs->OpenProtocol(handle, &kGuidA, &found, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
      EFI_SUCCESS);
  EXPECT_EQ(found, kA);

  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kGuidA, kB), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kGuidA, kA), EFI_SUCCESS);
  EXPECT_EQ(bs->HandleProtocol(handle, &kGuidA, &found), EFI_INVALID_PARAMETER); // handle gone
}

TEST_F(ProtocolDatabase, ImageHandleCarriesTheLoadedImageRecord) {
  void* found = nullptr;
  ASSERT_EQ(bs->HandleProtocol(firmware.ImageHandle(), &gEfiLoadedImageProtocolGuid, &found),
            EFI_SUCCESS);
  const auto* image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(found);
  EXPECT_EQ(image, &firmware.LoadedImage());
  EXPECT_EQ(image->SystemTable, firmware.SystemTable());
  EXPECT_EQ(image->Unload, nullptr);
}

TEST_F(ProtocolDatabase, CallsAreLoggedWithTheirArgumentsAndAnswers) {
  EFI_HANDLE image = firmware.ImageHandle();
  void* sink = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&image, &gEfiDebugMaskProtocolGuid, kA, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->LocateProtocol(&gDebugMessageSinkProtocolGuid, nullptr, &sink), EFI_NOT_FOUND);
  ASSERT_EQ(bs->UninstallMultipleProtocolInterfaces(image, &gEfiDebugMaskProtocolGuid, kA, nullptr),
            EFI_SUCCESS);

  const auto& calls = core.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].service, Service::InstallMultipleProtocolInterfaces);
  EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{Word(image), Word(kA)}));
  EXPECT_EQ(calls[0].guids, (std::vector<EFI_GUID>{gEfiDebugMaskProtocolGuid}));
  EXPECT_EQ(calls[0].status, EFI_SUCCESS);
  EXPECT_EQ(calls[1].service, Service::LocateProtocol);
  EXPECT_EQ(calls[1].args, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(calls[1].guids, (std::vector<EFI_GUID>{gDebugMessageSinkProtocolGuid}));
  EXPECT_EQ(calls[1].status, EFI_NOT_FOUND);
  EXPECT_EQ(calls[2].service, Service::UninstallMultipleProtocolInterfaces);
  EXPECT_EQ(calls[2].args, (std::vector<uint64_t>{Word(image), Word(kA)}));
  EXPECT_EQ(calls[2].status, EFI_SUCCESS);
}

} // namespace
