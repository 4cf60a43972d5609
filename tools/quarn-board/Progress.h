// SPDX-License-Identifier: BSD-2-Clause
// A progress line on standard error while a long run goes on, for a person
// at a terminal: nothing for the first second, then the time spent, once a
// second, cleared when the run ends. Silent when standard error is not a
// terminal, so that scripts and logs never see it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace quarn_board {

class Progress {
public:
  explicit Progress(std::string what, bool wanted = true) : what_(std::move(what)) {
    if (wanted && isatty(STDERR_FILENO) == 1) {
      thread_ = std::thread([this] { Show(); });
    }
  }
  ~Progress() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

private:
  void Show() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool shown = false;
    for (unsigned seconds = 1;
         !wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }); ++seconds) {
      std::fprintf(stderr, "\r\033[Kquarn-board: %s... %u s", what_.c_str(), seconds);
      std::fflush(stderr);
      shown = true;
    }
    if (shown) {
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
    }
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

} // namespace quarn_board
