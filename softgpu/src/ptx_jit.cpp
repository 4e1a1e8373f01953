#include "ptx_jit.h"

#include "softgpu/kernel_abi.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace softgpu {

namespace fs = std::filesystem;

namespace {

// The JIT options this driver reads (the toolkit's CUjit_option values).
constexpr int kJitWallTime = 2, kJitInfoLogBuffer = 3, kJitInfoLogSize = 4, kJitErrorLogBuffer = 5,
              kJitErrorLogSize = 6, kJitOptimizationLevel = 7, kJitLogVerbose = 12;

// vorn-kcc: SOFTGPU_KCC, else beside this library's install (lib/vorn/softgpu ->
// bin), else the build tree's.
std::string compiler_path() {
  if (const char* chosen = std::getenv("SOFTGPU_KCC"); chosen && *chosen) return chosen;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&compiler_path), &info) && info.dli_fname) {
    std::error_code error;
    const fs::path library = fs::weakly_canonical(info.dli_fname, error);
    const fs::path installed = library.parent_path() / "../../../bin/vorn-kcc";
    if (!error && fs::exists(installed, error)) return installed.lexically_normal().string();
  }
  return SOFTGPU_KCC_BUILD_PATH;
}

std::string stamp_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "missing";
  return std::to_string(info.st_size) + "." + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}

// What the module made of a text depends on: the compiler and its parts, in
// the build tree (all in one folder) or an install (bin/ and lib/vorn/), and
// this driver's kernel ABI.
std::string toolchain_identity(const std::string& compiler) {
  const fs::path folder = fs::path(compiler).parent_path();
  std::string identity = "abi " + std::to_string(VORN_KERNEL_ABI_VERSION);
  for (const fs::path& part :
       {fs::path(compiler), folder / "vorn-ptx-translate", folder / "VornKernelLowering.so", folder / "ptx_support.bc",
        folder / "../lib/vorn/VornKernelLowering.so", folder / "../lib/vorn/ptx_support.bc"})
    identity += "|" + part.string() + " " + stamp_of(part.string());
  return identity;
}

std::string hex_digest(std::string_view first, std::string_view second) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, first.data(), first.size());
  EVP_DigestUpdate(context, second.data(), second.size());
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// SOFTGPU_PTX_CACHE, else $XDG_CACHE_HOME/vorn/ptx, else ~/.cache/vorn/ptx;
// empty when none can be made (the module is then compiled every time).
std::string cache_folder() {
  std::string folder;
  if (const char* chosen = std::getenv("SOFTGPU_PTX_CACHE"); chosen && *chosen) folder = chosen;
  else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) folder = std::string(xdg) + "/vorn/ptx";
  else if (const char* home = std::getenv("HOME"); home && *home) folder = std::string(home) + "/.cache/vorn/ptx";
  if (folder.empty()) return "";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || access(folder.c_str(), W_OK) != 0) return "";
  return folder;
}

bool read_all(const fs::path& path, std::vector<char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !bytes.empty();
}

bool write_all(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), std::streamsize(text.size()));
  return bool(out);
}

// Runs the command with its standard error into `log`; true when it exits 0.
bool run_collecting(const std::vector<std::string>& command, std::string& log) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    log = "cannot make a pipe for the compiler";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& part : command) args.push_back(const_cast<char*>(part.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(channel[1]);
  if (spawned != 0) {
    close(channel[0]);
    log = "cannot run the PTX compiler " + command[0] + ": " + std::strerror(spawned);
    return false;
  }
  char buffer[4096];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (log.size() < 1 << 20) log.append(buffer, std::size_t(n));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool looks_like_ptx(const void* image, std::size_t available) {
  const auto* text = static_cast<const char*>(image);
  std::size_t at = 0;
  while (at < available && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
  auto starts = [&](const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return available - at >= n && std::memcmp(text + at, prefix, n) == 0;
  };
  return starts("//") || starts(".version") || starts(".target");
}

JitResult compile_ptx(const JitRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  JitResult result;
  const std::string compiler = compiler_path();
  const int level = std::clamp(request.optimization_level, 0, 4);
  const std::string flag = "-O" + std::to_string(std::min(level, 3));
  const std::string digest = hex_digest(request.text, toolchain_identity(compiler) + "|" + flag);
  const std::string folder = cache_folder();
  auto finish = [&](JitResult& done) -> JitResult& {
    done.wall_milliseconds =
        std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - started).count();
    return done;
  };
  if (!folder.empty() && read_all(fs::path(folder) / (digest + ".so"), result.image)) {
    result.info_log = "softgpu: PTX module " + digest.substr(0, 16) + " from the cache\n";
    return finish(result);
  }
  // A private work folder: the text, and the module vorn-kcc makes of it.
  std::string pattern = (fs::temp_directory_path() / "softgpu-ptx-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    result.status = CUDA_ERROR_OPERATING_SYSTEM;
    result.error_log = "softgpu: cannot make a folder to compile PTX in\n";
    return finish(result);
  }
  const fs::path work = pattern;
  const fs::path source = work / "module.ptx", module = work / "module.so";
  std::string log;
  const bool written = write_all(source, request.text);
  const bool compiled = written && run_collecting({compiler, flag, "-o", module.string(), source.string()}, log);
  if (compiled && read_all(module, result.image)) {
    result.info_log = "softgpu: PTX module " + digest.substr(0, 16) + " compiled\n" + log;
    if (!folder.empty()) {
      // Into the cache whole: a temporary name in the same folder, then a rename.
      const fs::path partial = fs::path(folder) / (digest + ".so.partial." + std::to_string(getpid()));
      std::error_code error;
      fs::copy_file(module, partial, fs::copy_options::overwrite_existing, error);
      if (!error) fs::rename(partial, fs::path(folder) / (digest + ".so"), error);
      if (error) fs::remove(partial, error);
    }
  } else {
    result.status = written ? CUDA_ERROR_INVALID_PTX : CUDA_ERROR_OPERATING_SYSTEM;
    // The compiler names the line of the text; name it as the driver's input.
    std::string named = log;
    for (std::size_t at; (at = named.find(source.string())) != std::string::npos;)
      named.replace(at, source.string().size(), "ptx");
    result.error_log = named.empty() ? "softgpu: the PTX could not be compiled\n" : named;
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return finish(result);
}

CUresult read_jit_options(unsigned count, const int* options, void** values, JitOptions& out) {
  if (count > 0 && (!options || !values)) return CUDA_ERROR_INVALID_VALUE;
  for (unsigned i = 0; i < count; ++i) {
    const auto value = reinterpret_cast<std::uintptr_t>(values[i]);
    switch (options[i]) {
      case kJitInfoLogBuffer: out.info_log = static_cast<char*>(values[i]); break;
      case kJitInfoLogSize:
        out.info_log_size = value;
        out.info_size_index = int(i);
        break;
      case kJitErrorLogBuffer: out.error_log = static_cast<char*>(values[i]); break;
      case kJitErrorLogSize:
        out.error_log_size = value;
        out.error_size_index = int(i);
        break;
      case kJitOptimizationLevel: out.optimization_level = int(value); break;
      case kJitWallTime: out.wall_time_index = int(i); break;
      case kJitLogVerbose: break;
      default: break;  // targets, register limits, caches: nothing to steer on the CPU
    }
  }
  return CUDA_SUCCESS;
}

void write_jit_answers(const JitResult& result, const JitOptions& options, int* keys, void** values) {
  (void)keys;
  auto put = [&](char* buffer, std::size_t size, const std::string& text, int size_index) {
    if (!buffer || size == 0) return;
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    if (size_index >= 0) values[size_index] = reinterpret_cast<void*>(std::uintptr_t(n + 1));
  };
  put(options.info_log, options.info_log_size, result.info_log, options.info_size_index);
  put(options.error_log, options.error_log_size, result.error_log, options.error_size_index);
  if (options.wall_time_index >= 0) {
    float milliseconds = result.wall_milliseconds;
    std::memcpy(&values[options.wall_time_index], &milliseconds, sizeof milliseconds);
  }
}

}  // namespace softgpu
