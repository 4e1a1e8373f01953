#pragma once
// A one-line progress bar on standard error, drawn only when standard error
// is a terminal (logs and pipes get no carriage-return noise).
#include <cstdint>

namespace vorn::host {

class ProgressBar {
 public:
  explicit ProgressBar(std::uint64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void advance();
  // Ends the bar's line (once); later output starts on a fresh line.
  void finish();

 private:
  void draw() const;

  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool enabled_;
};

}  // namespace vorn::host
