// SPDX-License-Identifier: BSD-2-Clause
// Loads a fresh copy of the host build of the driver for one scenario, so
// that every module global starts zero, exactly as after the firmware loads
// the image, and attaches it to a host machine (the simulated board).
//
// The seam between the tests and the driver: a test calls the operations a
// library's header offers (as the driver's own libraries call each other) and
// the variables that public headers declare (writable build settings, the
// kit's service-table globals). The driver's module state (m-prefixed
// globals) is declared in no header; a test reaches it only by name, through
// ModuleGlobal, and otherwise judges the driver by what the board, the
// firmware and the protocols record.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "host/HostMachine.h"

namespace support {

class DriverUnderTest {
public:
  // Shipped settings; the halt routine after an assertion report; a
  // firmware revision floor of 2.70; no serial port base (the console's
  // start-up fails).
  enum class Variant { Shipped, DeadLoop, MinimumRevision, NoSerialPort };

  explicit DriverUnderTest(host::HostMachine& machine, Variant variant = Variant::Shipped);
  ~DriverUnderTest();
  DriverUnderTest(const DriverUnderTest&) = delete;
  DriverUnderTest& operator=(const DriverUnderTest&) = delete;

  void* Symbol(const char* name) const;

  template <typename FunctionType>
  FunctionType* Function(const char* name) const {
    static_assert(std::is_function_v<FunctionType>);
    return reinterpret_cast<FunctionType*>(Symbol(name));
  }
  // A variable a public header declares (see DRIVER_VARIABLE); module state
  // is refused here.
  template <typename T>
  T& Variable(const char* name) const {
    if (IsModuleState(name)) {
      throw std::logic_error(std::string("module state goes through ModuleGlobal: ") + name);
    }
    return *static_cast<T*>(Symbol(name));
  }
  // A module global of the loaded copy, by name, with the type the test
  // states. Kept for what no record shows: a captured pointer, a handle.
  template <typename T>
  T& ModuleGlobal(const char* name) const {
    if (!IsModuleState(name)) {
      throw std::logic_error(std::string("not module state: ") + name);
    }
    return *static_cast<T*>(Symbol(name));
  }

private:
  // mCurrentDebugLevel, mHobList: the firmware's naming of module-private globals.
  static bool IsModuleState(const char* name) {
    return name[0] == 'm' && name[1] >= 'A' && name[1] <= 'Z';
  }

  void* handle_ = nullptr;
  std::string path_;
};

} // namespace support

// DRIVER_FUNCTION (driver, SerialPortWrite) (buffer, length): calls the loaded copy.
#define DRIVER_FUNCTION(driver, name) (driver).Function<decltype(name)>(#name)
// DRIVER_VARIABLE (driver, PcdDebugPrintErrorLevel): the loaded copy's
// variable of that name, typed by its public declaration.
#define DRIVER_VARIABLE(driver, name)                                                              \
  (driver).Variable<std::remove_reference_t<decltype(name)>>(#name)
