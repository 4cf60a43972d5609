// SPDX-License-Identifier: BSD-2-Clause
// Running the quarn-board command as a person or a script would: through
// the shell, in a fresh folder per test, with its exit status, standard
// output and standard error.
#pragma once

#include "support/CommandRun.h"
#include "support/ImageFile.h"

namespace support {

class Command : public CommandTest {
protected:
  Command() : CommandTest(QUARN_BOARD_COMMAND) {}
};

} // namespace support
