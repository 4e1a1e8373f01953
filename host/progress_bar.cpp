#include "host/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace vorn::host {
namespace {

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS"); columns && std::atoi(columns) > 0)
    return std::size_t(std::atoi(columns));
  return 80;
}

std::string clock_text(double seconds) {
  const auto total = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
  else std::snprintf(text, sizeof text, "%llu:%02llu", total / 60, total % 60);
  return text;
}

}  // namespace

ProgressBar::ProgressBar(std::uint64_t total, std::string unit, bool shown)
    : total_(total),
      unit_(std::move(unit)),
      started_(std::chrono::steady_clock::now()),
      enabled_(shown && ::isatty(STDERR_FILENO) == 1) {
  draw();
}

ProgressBar::~ProgressBar() { finish(); }

std::string ProgressBar::render(std::uint64_t done, std::uint64_t total, std::string_view unit, double elapsed_seconds,
                                std::size_t columns, std::string_view phase) {
  std::string status = " " + std::to_string(done) + "/" + std::to_string(total) + " " + std::string(unit) + "  " +
                       clock_text(elapsed_seconds) + " elapsed";
  if (done > 0 && done < total && phase.empty())
    status += ", ~" + clock_text(elapsed_seconds / double(done) * double(total - done)) + " left";
  if (!phase.empty()) status += ": " + std::string(phase);
  const std::size_t width = columns > 1 ? columns - 1 : 0;
  constexpr std::size_t kSmallestBar = 10;
  // Too narrow for a bar: the counts alone, cut to the width.
  if (status.size() + 2 + kSmallestBar > width) return status.substr(1, width);
  const std::size_t bar = std::min<std::size_t>(width - status.size() - 2, 60);
  const std::size_t filled = total == 0 ? bar : std::size_t(std::min(done, total) * bar / total);
  return "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]" + status;
}

void ProgressBar::advance() {
  ++done_;
  draw();
}

void ProgressBar::set_phase(std::string phase, bool previous_done) {
  done_ += previous_done ? 1 : 0;
  phase_ = std::move(phase);
  draw();
}

void ProgressBar::refresh() { draw(); }

void ProgressBar::print(std::FILE* stream, std::string_view text) {
  clear();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  draw();
}

void ProgressBar::finish() {
  clear();
  enabled_ = false;
}

void ProgressBar::clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

void ProgressBar::draw() {
  if (!enabled_) return;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const std::string line = render(done_, total_, unit_, elapsed, terminal_columns(), phase_);
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace vorn::host
