// SPDX-License-Identifier: BSD-2-Clause
// What the boot applications of the flash boots check of the driver that the
// firmware's own DXE dispatcher ran out of the firmware volume, and how they
// end a boot: the first (CMOS zero) sets the level for the second.
#pragma once

#include <Uefi.h>

#include "AppCommon.h"

// The Debug Mask protocol on exactly one handle, the image handle of the
// driver's firmware file, whose loaded image and full device path name that
// file, and reporting CmosLevel: one CHECK line each (debug-mask-handle,
// image-handle, device-path, debug-mask-level) and the file's path as a
// RECORD line.
void CheckFlashDriver(UINT32 CmosLevel);

// The application's last line and the end of the boot: with CmosLevel zero
// (the machine's first boot) the CMOS level bytes are set to 40 00 00 80
// (DEBUG_INFO and DEBUG_ERROR) and the machine resets warm, keeping them;
// otherwise it powers off.
EFI_STATUS EndFlashBoot(UINT32 CmosLevel);
