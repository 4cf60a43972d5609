// SPDX-License-Identifier: BSD-2-Clause
// Text as one word for the shell: in single quotes, each single quote in it
// closed, escaped and reopened ('\''). For command lines that the tools and
// the firmware test hand to /bin/sh or write into a script.
#pragma once

#include <string>

namespace host {

inline std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

} // namespace host
