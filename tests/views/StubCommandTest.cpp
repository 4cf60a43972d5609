// SPDX-License-Identifier: BSD-2-Clause
// quarn-board's debugging and view options as a person uses them: bad use
// (a port out of range or in use, a file that cannot be written) is one
// line on standard error and exit status 2 before anything runs; a gdb
// client that sends garbage and then disconnects leaves the run to end
// with its normal result; the run's bounds hold while the guest runs under
// gdb and after the client leaves, not while it stands at a stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "debugger/Packet.h"
#include "support/CommandRun.h"

namespace {

namespace fs = std::filesystem;

using quarn::test::OneLine;
using quarn::test::Outcome;

// A file that cannot be opened reads as the empty string, so a caller cannot tell a missing file
// from an empty one.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StubCommand : public quarn::test::CommandTest {
protected:
  StubCommand() : CommandTest("timeout 60 " + std::string(QUARN_BOARD_COMMAND) + " run") {}
};

// A socket listening on a free loopback port, as another program would hold it.
class Listener {
public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left zero, so bind lets the system choose a free one, and getsockname then
    // writes the chosen port back into `address`. The calls depend on each other in this order,
    // and the first failure skips the rest.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t Port() const { return port_; }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(StubCommand, BadUseIsOneLineAndStatusTwoBeforeAnythingRuns) {
  // It has to live through the whole loop: its open socket is what makes the "in use" case fail to
  // listen.
  Listener taken;
  // The parent folder is never created, so a file cannot be opened there. The last check of the
  // test also shows that a refused run did not create the path.
  const std::string missing = (dir_ / "no-such-folder" / "wires.vcd").string();
  struct Case {
    std::string arguments;
    std::string says;
  };
  // 65536 is one more than the largest 16-bit port. The text in `says` only has to occur somewhere
  // in the error line, so the wording around it may change.
  const Case cases[] = {
      {"--gdb 0", "--gdb"},
      {"--gdb 65536", "out of range"},
      {"--gdb -1", "not a number"},
      {"--gdb port", "not a number"},
      {"--gdb", "needs a value"},
      {"--gdb " + std::to_string(taken.Port()), "in use"},
      {"--vcd " + missing, "cannot write"},
      {"--timeline " + missing, "cannot write"},
      {"--vcd " + dir_.string(), "cannot write"}, // a folder
      {"--timeline", "needs a value"},
      {"--set-debug-mask x", "not a number"},
  };
  for (const Case& c : cases) {
    const Outcome o = Run(c.arguments);
    EXPECT_EQ(o.exit, 2) << c.arguments;
    EXPECT_TRUE(OneLine(o.err)) << c.arguments << ": " << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.arguments << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.arguments; // nothing ran
  }
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(StubCommand, ViewsAreWrittenBesideTheNormalReport) {
  const Outcome plain = Run("--end-of-dxe");
  const fs::path vcd = dir_ / "wires.vcd", timeline = dir_ / "boot.json";
  const Outcome o = Run("--end-of-dxe --vcd " + vcd.string() + " --timeline " + timeline.string());
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The report is the plain one but for the wall clock.
  const auto cut = [](const std::string& text) { return text.substr(0, text.find(", wall time")); };
  EXPECT_EQ(cut(o.out), cut(plain.out));
  EXPECT_NE(Slurp(vcd).find("$var wire 1 ! com1_tx $end"), std::string::npos);
  // The firmware's top-level calls with what they gave.
  std::vector<std::pair<std::string, std::string>> phases;
  const nlohmann::json events = nlohmann::json::parse(Slurp(timeline))["traceEvents"];
  for (const auto& event : events) {
    if (event.value("cat", "") == "call") {
      phases.emplace_back(event["name"], event["args"]["result"]);
    }
  }
  EXPECT_EQ(phases, (std::vector<std::pair<std::string, std::string>>{
                        {"entry point", "EFI_SUCCESS"}, {"End-of-DXE", "1 notifications run"}}));
  // Code addresses by function, as the report names them; call arguments by
  // the service list's kinds.
  std::vector<std::string> notifications;
  nlohmann::json createEventEx;
  for (const auto& event : events) {
    if (event.value("cat", "") == "notification") {
      notifications.push_back(event["name"]);
    }
    if (event.value("name", "") == "CreateEventEx") {
      createEventEx = event["args"]["arguments"];
    }
  }
  EXPECT_EQ(notifications, std::vector<std::string>{"notification OnEndOfDxe+0x0"});
  ASSERT_EQ(createEventEx.size(), 6u) << createEventEx.dump();
  EXPECT_EQ(createEventEx[0], (nlohmann::json{{"kind", "Word32"}, {"value", "0x200"}}));
  EXPECT_EQ(createEventEx[1], (nlohmann::json{{"kind", "Word"}, {"value", "0x8"}}));
  EXPECT_EQ(createEventEx[2]["kind"], "Word");
  EXPECT_EQ(createEventEx[2]["at"], "OnEndOfDxe+0x0");
  EXPECT_EQ(createEventEx[4],
            (nlohmann::json{{"kind", "GuidIn"}, {"guid", "End-of-DXE event group"}}));
  EXPECT_EQ(createEventEx[5]["kind"], "WordOut");
}

// The program is started on another thread and may not be listening yet, so refused connections
// are retried every 20 ms for up to 20 s. Each try uses a new socket, because the state of one
// whose connect failed is unspecified. The caller owns the descriptor returned; -1 means that time
// ran out.
int Connect(uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Everything the stub sends until `marker` has arrived (or 10 s pass).
std::string ReadUntil(int fd, const std::string& marker) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The search covers all the text so far, so a marker split between two receives is still found.
  // Each poll waits at most 100 ms, which keeps the deadline checked even when nothing arrives.
  // The result may run on past the marker.
  while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means that the other end closed and a negative value is an error; either way the
      // caller gets what arrived before.
      if (n <= 0) {
        break;
      }
      got.append(buffer, std::size_t(n));
    }
  }
  return got;
}

TEST_F(StubCommand, AClientThatSendsGarbageAndLeavesEndsTheRunNormally) {
  const Outcome plain = Run("--json");
  uint16_t port = 0;
  {
    Listener probe; // a port that was free a moment ago
    port = probe.Port();
  }
  const std::string line = Line("--json --gdb " + std::to_string(port));
  int status = -1;
  std::thread run([&] { status = std::system(line.c_str()); });
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  const std::string requests = "garbage$bad#00"          // a checksum that does not match: '-'
                               + debugger::Frame("m zz") // malformed: E01
                               + debugger::Frame("vNoSuchThing"); // unknown: the empty reply
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), 0), ssize_t(requests.size()));
  const std::string replies = ReadUntil(fd, "$#00");
  ::close(fd);
  run.join();
  EXPECT_EQ(replies, "-+" + debugger::Frame("E01") + "+" + debugger::Frame(""));
  const Outcome o = Finish(status);
  const auto cut = [](std::string text) {
    // wall times differ from run to run
    std::string kept;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
      if (part.find("wallNs") == std::string::npos) {
        kept += part + ",";
      }
    }
    return kept;
  };
  EXPECT_EQ(cut(o.out), cut(plain.out));
  EXPECT_NE(o.err.find("add-symbol-file"), std::string::npos);
}

// One packet in no-acknowledgement mode and its reply's payload; empty when
// the stub closed the connection or said nothing for 10 s.
std::string Exchange(int fd, const std::string& payload) {
  const std::string framed = debugger::Frame(payload);
  if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != ssize_t(framed.size())) {
    return "";
  }
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const std::size_t start = got.find('$');
    const std::size_t end = start == std::string::npos ? start : got.find('#', start);
    if (end != std::string::npos && got.size() >= end + 3) {
      return got.substr(start + 1, end - start - 1);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      got.append(buffer, std::size_t(n));
    }
  }
  return "";
}

// quarn-board run --gdb with `arguments`, and a raw client connected to it
// in no-acknowledgement mode: `client` talks to the stub, then the
// connection closes and the run ends.
Outcome UnderRawClient(const fs::path& dir, const std::string& arguments,
                       const std::function<void(int fd)>& client) {
  uint16_t port = 0;
  {
    Listener probe; // a port that was free a moment ago
    port = probe.Port();
  }
  const std::string line = "timeout 60 " + std::string(QUARN_BOARD_COMMAND) + " run --gdb " +
                           std::to_string(port) + " " + arguments + " >" + (dir / "out").string() +
                           " 2>" + (dir / "err").string();
  int status = -1;
  std::thread run([&] { status = std::system(line.c_str()); });
  const int fd = Connect(port);
  if (fd >= 0) {
    ::send(fd, "+", 1, MSG_NOSIGNAL);
    EXPECT_EQ(Exchange(fd, "QStartNoAckMode"), "OK");
    client(fd);
    ::close(fd);
  }
  run.join();
  EXPECT_GE(fd, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir / "out"), Slurp(dir / "err")};
}

TEST_F(StubCommand, BoundsHoldWhileTheGuestRunsUnderGdbAndAfterTheClientLeaves) {
  struct Case {
    const char* name;
    std::string bound;  // the option
    bool loop;          // jmp . written over the entry point at the first stop
    std::string goOn;   // c (and wait for the exit), D, or close
    int exit;           // quarn-board's status
    std::string reason; // of the entry's fault; empty: it returned
  };
  const Case cases[] = {
      {"HeldLongerThanTheBound", "--max-wall-ms 300", false, "c", 0, ""},
      {"LoopWhileAttached", "--max-wall-ms 300", true, "c", 1, "wall-clock limit of 300 ms"},
      {"LoopAfterDetach", "--max-wall-ms 300", true, "D", 1, "wall-clock limit of 300 ms"},
      {"LoopAfterTheConnectionDrops", "--max-wall-ms 300", true, "close", 1,
       "wall-clock limit of 300 ms"},
      {"InstructionBound", "--max-instructions 1000000", true, "c", 1,
       "instruction budget of 1000000 spent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = UnderRawClient(dir_, "--json " + c.bound, [&](int fd) {
      const std::string rip = Exchange(fd, "p10"); // little-endian hex
      ASSERT_EQ(rip.size(), 16u) << rip;
      uint64_t pc = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        pc |= std::stoull(rip.substr(2 * i, 2), nullptr, 16) << 8 * i;
      }
      // Longer at the prompt than any bound allows.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (c.loop) {
        std::ostringstream write;
        write << "M" << std::hex << pc << ",2:ebfe";
        EXPECT_EQ(Exchange(fd, write.str()), "OK");
      }
      if (c.goOn == "c") {
        EXPECT_EQ(Exchange(fd, "c"), c.exit == 0 ? "W00" : "W01");
      } else if (c.goOn == "D") {
        EXPECT_EQ(Exchange(fd, "D"), "OK");
      }
    });
    EXPECT_EQ(o.exit, c.exit);
    const nlohmann::json entry = nlohmann::json::parse(o.out)["entry"];
    if (c.reason.empty()) {
      EXPECT_EQ(entry["outcome"], "returned");
      continue;
    }
    EXPECT_EQ(entry["outcome"], "faulted");
    EXPECT_NE(entry.value("reason", "").find(c.reason), std::string::npos) << entry;
    // The one line names the option that sets the bound.
    const std::string option = c.bound.substr(0, c.bound.find(' '));
    EXPECT_NE(o.err.find("(" + option + " sets it)"), std::string::npos) << o.err;
  }
}

TEST_F(StubCommand, ViewsWrittenAtAStopDescribeTheRunUpToItAlsoAfterGoingBack) {
  struct Way {
    const char* name;
    uint64_t stopAt;
    std::vector<std::string> packets;
  };
  const Way ways[] = {
      {"Forwards", 2000, {"k"}},
      {"OneStepBack", 2001, {"bs", "k"}},
      {"BackAndForth", 2002, {"s", "bs", "bs", "s", "bs", "bs", "k"}},
  };
  std::vector<std::string> reports, wires, timelines;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path vcd = dir_ / "wires.vcd", timeline = dir_ / "boot.json";
    fs::remove(vcd);
    fs::remove(timeline);
    const Outcome o =
        UnderRawClient(dir_,
                       "--json --trace --vcd " + vcd.string() + " --timeline " + timeline.string() +
                           " --stop-at-instruction " + std::to_string(way.stopAt),
                       [&](int fd) {
                         for (const std::string& packet : way.packets) {
                           if (packet == "k") { // no reply: the run ends
                             const std::string framed = debugger::Frame(packet);
                             ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
                           } else {
                             EXPECT_NE(Exchange(fd, packet), "") << packet;
                           }
                         }
                       });
    EXPECT_EQ(o.exit, 1) << o.err;
    nlohmann::json report = nlohmann::json::parse(o.out);
    EXPECT_EQ(report["entry"]["reason"], "the debugger ended the run");
    EXPECT_EQ(report["instructions"], 2000);
    report["entry"].erase("wallNs");
    reports.push_back(report.dump());
    wires.push_back(Slurp(vcd));
    timelines.push_back(Slurp(timeline));
    EXPECT_NE(wires.back(), "");
    EXPECT_NE(timelines.back(), "");
  }
  for (std::size_t i = 1; i < std::size(ways); ++i) {
    SCOPED_TRACE(ways[i].name);
    EXPECT_EQ(reports[i], reports[0]);
    EXPECT_EQ(wires[i], wires[0]);
    EXPECT_EQ(timelines[i], timelines[0]);
  }
}

TEST_F(StubCommand, GdbsInterruptByteStopsTheRunAndContinuingEndsIt) {
  uint16_t port = 0;
  {
    Listener probe;
    port = probe.Port();
  }
  const std::string line = Line("--gdb " + std::to_string(port));
  int status = -1;
  std::thread run([&] { status = std::system(line.c_str()); });
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  // The interrupt byte right behind the continue, as a quick Ctrl-C sends it.
  const std::string resume =
      "+" + debugger::Frame("QStartNoAckMode") + debugger::Frame("c") + "\x03";
  ASSERT_EQ(::send(fd, resume.data(), resume.size(), 0), ssize_t(resume.size()));
  const std::string stopped = ReadUntil(fd, "T02");
  EXPECT_NE(stopped.find(debugger::Frame("T02thread:01;")), std::string::npos) << stopped;
  const std::string more = debugger::Frame("c");
  ASSERT_EQ(::send(fd, more.data(), more.size(), 0), ssize_t(more.size()));
  const std::string exited = ReadUntil(fd, "W00");
  ::close(fd);
  run.join();
  EXPECT_NE(exited.find(debugger::Frame("W00")), std::string::npos) << exited;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
