#include "host/progress_bar.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vorn::host {

ProgressBar::ProgressBar(std::uint64_t total) : total_(total), enabled_(::isatty(STDERR_FILENO) == 1) { draw(); }

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::finish() {
  if (!enabled_) return;
  std::fputc('\n', stderr);
  enabled_ = false;
}

void ProgressBar::advance() {
  ++done_;
  draw();
}

void ProgressBar::draw() const {
  if (!enabled_) return;
  constexpr std::uint64_t kWidth = 40;
  const std::uint64_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
  const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
  std::fprintf(stderr, "\r[%s] %llu/%llu rounds", bar.c_str(), static_cast<unsigned long long>(done_),
               static_cast<unsigned long long>(total_));
  std::fflush(stderr);
}

}  // namespace vorn::host
