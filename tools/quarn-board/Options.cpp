// SPDX-License-Identifier: BSD-2-Clause
// The command line through CLI11, from the option table: each option changes
// the settings a scenario file gave (or the defaults), in the order given.
// CLI11's own messages for a missing value, a value given to a switch or an
// unknown option give way to ones that name the option and the cure.
#include "Options.h"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "OptionTable.h"
#include "ScenarioFile.h"

namespace quarn_board {

namespace {

std::string OptionHead(const OptionRow& row) {
  std::string head = "  " + row.name;
  if (row.kind == OptionKind::Attached) {
    head += "[=" + row.value + "]";
  } else if (!row.value.empty()) {
    head += " " + row.value;
  }
  return head;
}

std::string OptionHelp(const OptionRow& row) {
  std::string text = row.help;
  if (const std::size_t at = text.find("{default}"); at != std::string::npos) {
    text.replace(at, 9, row.defaultText);
  }
  std::string out;
  std::string head = OptionHead(row);
  const std::string indent(kHelpColumn, ' ');
  if (head.size() >= kHelpColumn) {
    out += head + "\n";
    head.clear();
  }
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.rfind("  --", 0) == 0) {
      out += line + "\n"; // another form of the option, in the name column
    } else if (!head.empty()) {
      out += head + std::string(kHelpColumn - head.size(), ' ') + line + "\n";
      head.clear();
    } else {
      out += indent + line + "\n";
    }
    at = end + 1;
  }
  return out;
}

} // namespace

std::string HelpText() {
  std::string text = R"(usage: quarn-board run [IMAGE] [OPTIONS]
       quarn-board --version | --help

Boots a UEFI boot-service driver image (by default the QuarnDxe.efi of this
build) on the simulated server board and its simulated firmware, in the
unicorn x86-64 emulator, and shows what it did: each UART's text with its
rate and line format, the entry point's status, the protocols on the image
handle, the events and their state, the Super I/O devices, the assertions,
breakpoints and halts, and the number of instructions run. Code addresses
read as FUNCTION+OFFSET from the link map beside the image (QuarnDxe.map).
)";
  std::string group;
  for (const OptionRow& row : OptionTable()) {
    if (row.group != group) {
      group = row.group;
      text += "\n" + group + ":\n";
    }
    text += OptionHelp(row);
  }
  return text + R"(
Exit status: 0 when the entry point returned EFI_SUCCESS (and, with
--strict, nothing above fired), 1 when it returned an error, halted or
faulted (or --strict found a reason), 2 for a bad image, bad usage, a bad
scenario file or output that could not be written (the reason goes to
standard error; with --json also as an error object on standard output).
)";
}

bool WantsJson(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--json") != args.end();
}

namespace {

// Applies the options after the command, in their order, to the settings
// the scenario file gave.
void ParseOptions(const std::vector<std::string>& args, const std::string& defaultImage,
                  CommandLine& line) {
  OptionState state{.settings = line.settings};
  CLI::App app;
  app.set_help_flag();
  app.allow_extras();
  // CLI11 gives a flag written "--strict=1" the value 1 and reads an empty
  // value ("--vcd=") as none, taking the next argument: both settled here. A
  // bare attached option is given its default here, for the order of the
  // line.
  std::vector<std::string> given;
  for (auto it = std::next(args.begin()); it != args.end(); ++it) {
    std::string arg = *it;
    const std::size_t eq = arg.find('=');
    const OptionRow* row = arg.rfind("--", 0) == 0 ? OptionNamed(arg.substr(0, eq)) : nullptr;
    if (row != nullptr && row->kind == OptionKind::Value && eq + 1 == arg.size()) {
      row->apply(state, "");
      continue;
    }
    given.push_back(arg);
    if (row == nullptr || row->kind == OptionKind::Value) {
      continue;
    }
    if (eq == std::string::npos && row->kind == OptionKind::Attached) {
      arg += "=" + row->defaultText;
    } else if (eq != std::string::npos && row->kind != OptionKind::Attached) {
      throw UsageError(arg.substr(0, eq) + " takes no value");
    } else if (eq != std::string::npos && eq + 1 == arg.size()) {
      row->apply(state, ""); // "--trace=": whatever the row says of nothing
    }
    given.back() = arg;
  }
  for (const OptionRow& row : OptionTable()) {
    const auto add = [&](const std::string& name, const std::string& switched) {
      const std::string names =
          name + (row.alias.empty() || switched == "off" ? "" : "," + row.alias);
      CLI::Option* option = app.add_option(
          names,
          [&row, &state, switched](const CLI::results_t& results) {
            for (const std::string& value : results) {
              row.apply(state, row.kind == OptionKind::Value || row.kind == OptionKind::Attached
                                   ? value
                                   : switched);
            }
            return true;
          },
          "", false);
      option->trigger_on_parse()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      if (row.kind != OptionKind::Value) {
        option->expected(0);
      }
    };
    add(row.name, "on");
    if (row.kind == OptionKind::Switch) {
      add("--no-" + row.name.substr(2), "off");
    }
  }
  std::vector<std::string> reversed(given.rbegin(), given.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& error) {
    // Only a value option at the end of the line lacks its value.
    const std::string what = error.what();
    throw UsageError(what.substr(0, what.find(':')) + " needs a value");
  } catch (const CLI::ParseError& error) {
    throw UsageError(error.what());
  }
  bool imageGiven = false;
  for (const std::string& arg : app.remaining()) {
    if (arg.rfind("-", 0) == 0) {
      throw UsageError("unknown option '" + arg + "'; try 'quarn-board --help'");
    }
    if (imageGiven) {
      throw UsageError("more than one image given ('" + line.image + "', '" + arg + "')");
    }
    line.image = arg;
    imageGiven = true;
  }
  FinishOptions(state);
  if (!imageGiven) {
    line.image = defaultImage;
  }
  line.settings = std::move(state.settings);
  line.help = state.help;
  line.version = state.version;
  line.saveScenario = state.saveScenario;
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const std::string& defaultImage) {
  CommandLine line;
  if (args.empty()) {
    throw UsageError("no command given; try 'quarn-board --help'");
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    line.help = true;
    return line;
  }
  if (args[0] == "--version") {
    line.version = true;
    return line;
  }
  if (args[0] != "run") {
    throw UsageError("unknown command '" + args[0] + "'; try 'quarn-board --help'");
  }
  // The scenario file comes first, wherever it is named: options go over it.
  const std::string scenario = "--scenario";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind(scenario + "=", 0) == 0) {
      line.scenarioFile = args[i].substr(scenario.size() + 1);
    } else if (args[i] == scenario && i + 1 < args.size()) {
      line.scenarioFile = args[i + 1];
    }
  }
  if (!line.scenarioFile.empty()) {
    line.settings = LoadScenario(line.scenarioFile);
  }
  try {
    ParseOptions(args, defaultImage, line);
  } catch (const UsageError& error) {
    throw UsageError(error.what(), line.settings.json || WantsJson(args));
  }
  return line;
}

} // namespace quarn_board
