// Loads a fresh copy of the host build of the driver for one scenario, so
// that every module global starts zero, exactly as after the firmware loads
// the image, and attaches it to a host machine (the simulated board).
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "kit/machine/host/HostMachine.h"

namespace quarn::test {

class DriverUnderTest {
public:
  // Shipped settings; the halt routine after an assertion report; a
  // firmware revision floor of 2.70.
  enum class Variant { Shipped, DeadLoop, MinimumRevision };

  explicit DriverUnderTest(HostMachine& machine, Variant variant = Variant::Shipped);
  ~DriverUnderTest();
  DriverUnderTest(const DriverUnderTest&) = delete;
  DriverUnderTest& operator=(const DriverUnderTest&) = delete;

  void* Symbol(const char* name) const;

  template <typename FunctionType>
  FunctionType* Function(const char* name) const {
    static_assert(std::is_function_v<FunctionType>);
    return reinterpret_cast<FunctionType*>(Symbol(name));
  }
  template <typename T>
  T& Variable(const char* name) const {
    return *static_cast<T*>(Symbol(name));
  }

private:
  void* handle_ = nullptr;
  std::string path_;
};

} // namespace quarn::test

// DRIVER_FUNCTION (driver, SerialPortWrite) (buffer, length): calls the loaded copy.
#define DRIVER_FUNCTION(driver, name) (driver).Function<decltype(name)>(#name)
// DRIVER_VARIABLE (driver, mCurrentDebugLevel): the loaded copy's global.
#define DRIVER_VARIABLE(driver, name)                                                              \
  (driver).Variable<std::remove_reference_t<decltype(name)>>(#name)
