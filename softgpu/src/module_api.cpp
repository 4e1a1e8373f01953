// Loading CPU kernel modules, from a file or from an image in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "call_gate.h"
#include "context.h"
#include "entry_points.h"
#include "module.h"
#include "ptx_jit.h"

using namespace softgpu;

namespace {

// Reads a whole file; false when it cannot be opened or read.
bool read_file(const char* path, std::vector<char>& bytes) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) {
    bytes.resize(std::size_t(info.st_size));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      ok = n > 0;
      if (ok) done += std::size_t(n);
    }
  }
  close(fd);
  return ok;
}

bool starts_as_elf(const void* image) {
  const auto* bytes = static_cast<const unsigned char*>(image);
  // Byte by byte, so a short text image is never read past its end.
  return bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

// PTX text compiled for the CPU (from the cache when it was before), then
// loaded as any module; the logs and answers go where the options ask.
CUresult load_ptx(std::string_view text, CUmodule* module, const JitOptions& options, int* keys, void** values) {
  JitRequest request;
  request.text = text;
  request.optimization_level = options.optimization_level;
  JitResult result = compile_ptx(request);
  if (keys) write_jit_answers(result, options, keys, values);
  if (result.status != CUDA_SUCCESS) {
    if (!options.error_log) std::fputs(result.error_log.c_str(), stderr);
    return result.status;
  }
  return ModuleRegistry::instance().load_image(result.image.data(), result.image.size(), *module);
}

}  // namespace

namespace softgpu {

CUresult load_module_file(const char* fname, CUmodule& module) {
  std::vector<char> bytes;
  if (!read_file(fname, bytes)) return CUDA_ERROR_FILE_NOT_FOUND;
  if (looks_like_ptx(bytes.data(), bytes.size()))
    return load_ptx(std::string_view(bytes.data(), bytes.size()), &module, JitOptions{}, nullptr, nullptr);
  if (bytes.size() < 4 || !starts_as_elf(bytes.data())) return classify_unusable_image(bytes.data(), bytes.size());
  const std::size_t size = elf_image_size(bytes.data(), bytes.size());
  if (size == 0 || size > bytes.size()) return CUDA_ERROR_INVALID_IMAGE;  // truncated or malformed
  if (CUresult unusable = classify_unusable_image(bytes.data(), bytes.size()); unusable == CUDA_ERROR_NO_BINARY_FOR_GPU)
    return unusable;
  return ModuleRegistry::instance().load_image(bytes.data(), bytes.size(), module);
}

}  // namespace softgpu

extern "C" {

CUresult cuModuleLoad(CUmodule* module, const char* fname) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!module || !fname) return CUDA_ERROR_INVALID_VALUE;
  return load_module_file(fname, *module);
}

namespace {
CUresult load_data(CUmodule* module, const void* image, const JitOptions& options, int* keys, void** values) {
  SOFTGPU_REQUIRE_CONTEXT();
  if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
  // PTX is text that ends at its NUL.
  if (looks_like_ptx(image, strnlen(static_cast<const char*>(image), 64)))
    return load_ptx(static_cast<const char*>(image), module, options, keys, values);
  if (!starts_as_elf(image)) return classify_unusable_image(image, strnlen(static_cast<const char*>(image), 4096));
  // An image in memory comes with no size: its headers are trusted, as by the driver.
  const std::size_t size = elf_image_size(image, SIZE_MAX);
  if (size == 0) return CUDA_ERROR_INVALID_IMAGE;
  if (CUresult unusable = classify_unusable_image(image, size); unusable == CUDA_ERROR_NO_BINARY_FOR_GPU)
    return unusable;
  return ModuleRegistry::instance().load_image(image, size, *module);
}
}  // namespace

CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  SOFTGPU_ENTER();
  return load_data(module, image, JitOptions{}, nullptr, nullptr);
}

}  // extern "C"

CUresult softgpu::load_module_data(const void* image, CUmodule& module) {
  return load_data(&module, image, JitOptions{}, nullptr, nullptr);
}

extern "C" {

CUresult cuModuleUnload(CUmodule hmod) {
  SOFTGPU_ENTER();
  return ModuleRegistry::instance().unload(hmod);
}

CUresult cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
  SOFTGPU_ENTER();
  if (!hfunc || !name) return CUDA_ERROR_INVALID_VALUE;
  return ModuleRegistry::instance().get_function(hmod, name, *hfunc);
}

CUresult cuModuleGetGlobal_v2(CUdeviceptr* dptr, std::size_t* bytes, CUmodule hmod, const char* name) {
  SOFTGPU_ENTER();
  if (!name) return CUDA_ERROR_INVALID_VALUE;
  CUdeviceptr address = 0;
  std::size_t size = 0;
  if (CUresult status = ModuleRegistry::instance().get_global(hmod, name, address, size); status != CUDA_SUCCESS)
    return status;
  if (dptr) *dptr = address;  // either output may be omitted
  if (bytes) *bytes = size;
  return CUDA_SUCCESS;
}

// The options steer the compiling of PTX: its logs, its level, its time.
CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions, int* options,
                            void** optionValues) {
  SOFTGPU_ENTER();
  JitOptions jit;
  if (CUresult read = read_jit_options(numOptions, options, optionValues, jit); read != CUDA_SUCCESS) return read;
  return load_data(module, image, jit, numOptions ? options : nullptr, optionValues);
}

// A fat binary holds GPU code only: refused with the driver's code for it.
CUresult cuModuleLoadFatBinary(CUmodule* module, const void* fatCubin) { return cuModuleLoadData(module, fatCubin); }

}  // extern "C"
