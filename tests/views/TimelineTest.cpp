// SPDX-License-Identifier: BSD-2-Clause
// The trace-event timeline of a boot: valid trace-event JSON in time order,
// every boot-service call once in call order with its status, every message
// with where it went, and the UARTs' bursts carrying what they sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runner/Names.h"
#include "tests/image/ImageBoot.h"
#include "views/Timeline.h"

namespace {

using nlohmann::json;

// Boots an image under several scenarios, writes each boot's timeline, parses it back as JSON and
// compares it with the records kept by the runner and the board. Each table row pairs a change to
// a default scenario with whether End-of-DXE is signalled. The helper has to finish first, since
// the test then reads the call list, COM1's bytes and the sink's text from the same boot object.
struct Case {
  const char* name;
  std::function<void(runner::Scenario&)> setUp;
  bool endOfDxe;
};

// Boots the scenario and returns its timeline, parsed (which throws on
// anything that is not JSON).
json Timeline(support::ImageBoot& boot, bool endOfDxe) {
  std::vector<views::Phase> phases;
  uint64_t started = boot.board.NowNs();
  const runner::RunResult entry = boot.Start();
  phases.push_back(
      {"entry point", started, boot.board.NowNs(), runner::StatusName(entry.status), 0});
  if (endOfDxe) {
    started = boot.board.NowNs();
    // Counted before the signal, so it is the index of the first service call made during this
    // phase; the entry point's phase starts at 0.
    const std::size_t before = boot.runner.Core().Calls().size();
    boot.runner.SignalEndOfDxe();
    phases.push_back({"End-of-DXE", started, boot.board.NowNs(), "", before});
  }
  // Drained after both phases' end times are read, so time the drain takes is charged to neither.
  boot.board.Drain();
  views::TimelineInput input;
  input.board = &boot.board;
  input.firmware = &boot.runner.Core();
  input.callTimesNs = boot.runner.CallTimesNs();
  input.sink = boot.runner.Sink();
  input.sinkTimesNs = boot.runner.SinkCallTimesNs();
  input.phases = phases;
  input.where = [&boot](uint64_t address) { return boot.runner.Where(address); };
  std::ostringstream out;
  views::WriteTimeline(out, input);
  return json::parse(out.str());
}

TEST(Timeline, OrderedWithEveryServiceCallOnceAndEveryMessageWhereItWent) {
  const Case cases[] = {
      {"default board", [](runner::Scenario&) {}, false},
      {"End-of-DXE", [](runner::Scenario&) {}, true},
      {"message sink taking everything",
       [](runner::Scenario& s) { s.firmware.messageSink = simfw::MessageSinkConfig{0xFFFFFFFF}; },
       true},
      {"a failing service and its assertion",
       [](runner::Scenario& s) {
         s.firmware.faults.push_back({simfw::Service::CreateEventEx, EFI_OUT_OF_RESOURCES, 0});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner::Scenario scenario;
    c.setUp(scenario);
    support::ImageBoot boot(scenario);
    const json timeline = Timeline(boot, c.endOfDxe);
    const std::vector<simfw::ServiceCall>& calls = boot.runner.Core().Calls();
    const std::string com1 = boot.board.Com1().Transmitted();
    const std::string sinkText = boot.runner.Sink() ? boot.runner.Sink()->Text() : "";

    ASSERT_TRUE(timeline.contains("traceEvents"));
    const json& events = timeline["traceEvents"];
    // Below zero, so a first event at time 0 passes; later events may share a time but not go
    // back.
    double last = -1;
    std::vector<std::string> services, statuses;
    std::string serial, burst, sink;
    bool notification = false;
    for (const json& e : events) {
      ASSERT_TRUE(e.contains("ph") && e.contains("name") && e.contains("pid")) << e.dump();
      // Metadata events have no place in the time order, so they are skipped before "ts" is read.
      if (e["ph"] == "M") {
        continue;
      }
      const double ts = e["ts"].get<double>();
      EXPECT_GE(ts, last) << e.dump();
      last = ts;
      if (e["ph"] == "X") {
        EXPECT_GE(e["dur"].get<double>(), 0.0) << e.dump();
      }
      const std::string category = e["cat"];
      if (category == "boot-service") {
        services.push_back(e["name"]);
        statuses.push_back(e["args"]["status"]);
      } else if (category == "message") {
        const json& to = e["args"]["to"];
        // Separate checks, not a choice: a message that lists both destinations adds its text to
        // both strings.
        if (std::find(to.begin(), to.end(), "COM1") != to.end()) {
          serial += e["args"]["text"].get<std::string>();
        }
        if (std::find(to.begin(), to.end(), "message sink") != to.end()) {
          sink += e["args"]["text"].get<std::string>();
        }
      } else if (category == "uart" && e["tid"] == 3) {
        burst += e["args"]["text"].get<std::string>();
      } else if (category == "notification") {
        notification = true;
      }
    }
    // Stops here on a mismatch, because the loop below indexes both lists by the call number.
    ASSERT_EQ(services.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(services[i], simfw::ServiceName(calls[i].service)) << i;
      EXPECT_EQ(statuses[i], runner::StatusName(calls[i].status)) << i;
    }
    // Without this, a boot that sent nothing would pass the next two comparisons with empty
    // strings.
    EXPECT_FALSE(com1.empty());
    EXPECT_EQ(serial, com1);
    EXPECT_EQ(burst, com1);
    // With no sink, sinkText is empty, so this also fails if a message with text claims to have
    // gone to one.
    EXPECT_EQ(sink, sinkText);
    EXPECT_EQ(notification, c.endOfDxe);
  }
}

} // namespace
