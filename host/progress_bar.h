#pragma once
// The progress line on standard error: one line, sized to the terminal,
// redrawn in place with the count, the elapsed time and an estimate of the
// time left. It is cleared before anything else is written to the terminal
// and drawn again after, so no other line ever shares it, and it leaves
// nothing behind when it ends. Nothing at all when standard error is not a
// terminal, so logs and pipes get no carriage-return noise, nor when the
// command writes JSON (`shown` false). A command made of phases names the
// one running after the counts.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vorn::host {

class ProgressBar {
 public:
  // `unit` names what is counted ("rounds", "steps", "phases").
  ProgressBar(std::uint64_t total, std::string unit, bool shown = true);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void advance();
  // The phase now running, named after the counts; `previous_done` counts
  // the phase before it as done.
  void set_phase(std::string phase, bool previous_done = false);
  // Redraws with the current elapsed time (call it now and then while waiting).
  void refresh();
  // Writes `text` to `stream` without the progress line in its way.
  void print(std::FILE* stream, std::string_view text);
  // Clears the line for good (once).
  void finish();

  // The line for a terminal of `columns` columns: never wider than
  // columns - 1, so the terminal never wraps it.
  static std::string render(std::uint64_t done, std::uint64_t total, std::string_view unit, double elapsed_seconds,
                            std::size_t columns, std::string_view phase = {});

 private:
  void clear();
  void draw();

  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::string unit_;
  std::string phase_;
  std::chrono::steady_clock::time_point started_;
  bool enabled_;
  bool drawn_ = false;
};

}  // namespace vorn::host
