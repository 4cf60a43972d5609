// SPDX-License-Identifier: BSD-2-Clause
// Loading and unloading one copy of the host driver per scenario; the copy
// is refused while an earlier one is still loaded, whose globals it would share.
#include "support/DriverUnderTest.h"

namespace support {

static std::string LibraryPath(DriverUnderTest::Variant variant) {
  const char* name = "libquarndxe_host.so";
  switch (variant) {
  case DriverUnderTest::Variant::Shipped:
    break;
  case DriverUnderTest::Variant::DeadLoop:
    name = "libquarndxe_host_deadloop.so";
    break;
  case DriverUnderTest::Variant::MinimumRevision:
    name = "libquarndxe_host_minrev.so";
    break;
  case DriverUnderTest::Variant::NoSerialPort:
    name = "libquarndxe_host_noserial.so";
    break;
  }
  return std::string(QUARN_HOST_DRIVER_DIR) + "/" + name;
}

DriverUnderTest::DriverUnderTest(host::HostMachine& machine, Variant variant)
    : path_(LibraryPath(variant)) {
  // A copy still loaded from an earlier scenario would keep its globals.
  if (dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) != nullptr) {
    throw std::logic_error("driver copy still loaded: " + path_);
  }
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    throw std::runtime_error(std::string("cannot load the host driver: ") + dlerror());
  }
  Function<void(host::HostMachine*)>("QuarnHostAttachMachine")(&machine);
}

DriverUnderTest::~DriverUnderTest() {
  if (handle_ != nullptr) {
    dlclose(handle_);
  }
}

void* DriverUnderTest::Symbol(const char* name) const {
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    throw std::runtime_error(std::string("driver has no symbol ") + name);
  }
  return address;
}

} // namespace support
