// Linking: a CPU kernel module is a finished shared object, not an object to
// relocate, so a link gives back the one module it was given: a CPU module,
// or PTX compiled to one as cuModuleLoadData would. Cubins and fat binaries
// have no CPU form (refused as their load is); two modules cannot become one.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "api_support.h"
#include "call_gate.h"
#include "handle_registry.h"
#include "module.h"
#include "ptx_jit.h"

using namespace softgpu;

namespace {

// One link in progress. Inputs holds a copy of each accepted module, and output holds the finished
// image whose address cuLinkComplete gives out, so both live until the state is removed.
struct LinkState {
  std::vector<std::vector<char>> inputs;
  std::vector<char> output;
};

HandleRegistry<LinkState, CUlinkState>& link_states() {
  static auto* registry = new HandleRegistry<LinkState, CUlinkState>;  // reachable until the process ends
  return *registry;
}

CUresult check_options(unsigned count, const CUjit_option* options, void* const* values) {
  return count > 0 && (!options || !values) ? CUDA_ERROR_INVALID_VALUE : CUDA_SUCCESS;
}

// Tells the input's kind from its bytes. The data is checked or compiled before the state is
// looked up, so bad data is reported ahead of a bad handle.
CUresult add_input(CUlinkState handle, const void* data, std::size_t size) {
  if (!data || size == 0) return CUDA_ERROR_INVALID_VALUE;
  if (looks_like_ptx(data, size)) {
    JitRequest request;
    // Ends the text at the first NUL or at size, whichever comes first: 100 characters plus a
    // terminator passed as size 101 give 100 characters, and text read from a file needs no
    // terminator.
    request.text = std::string_view(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
    JitResult compiled = compile_ptx(request);
    if (compiled.status != CUDA_SUCCESS) return compiled.status;
    const bool found =
        link_states().with(handle, [&](LinkState& state) { state.inputs.push_back(std::move(compiled.image)); });
    return found ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
  }
  // Zero means no image size could be read, and a size above the bytes given means the image is
  // cut short, such as 4800 bytes needed with 4000 supplied.
  const std::size_t image = elf_image_size(data, size);
  if (image == 0 || image > size) return classify_unusable_image(data, size);
  // An image of sound size may still be for another target. Only this one answer refuses it; other
  // results let the input through.
  if (CUresult unusable = classify_unusable_image(data, size); unusable == CUDA_ERROR_NO_BINARY_FOR_GPU)
    return unusable;
  const auto* bytes = static_cast<const char*>(data);
  // Copies the bytes, so the caller may free its buffer as soon as the call returns.
  const bool found =
      link_states().with(handle, [&](LinkState& state) { state.inputs.emplace_back(bytes, bytes + size); });
  return found ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

}  // namespace

extern "C" {

CUresult cuLinkCreate_v2(unsigned int numOptions, CUjit_option* options, void** optionValues, CUlinkState* stateOut) {
  SOFTGPU_ENTER();
  if (!stateOut) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_TRY(check_options(numOptions, options, optionValues));
  *stateOut = link_states().add(std::make_unique<LinkState>());
  return CUDA_SUCCESS;
}

// Neither type nor name has any influence: a wrong type is not noticed, because add_input goes by
// the content.
CUresult cuLinkAddData_v2(CUlinkState state, CUjitInputType type, void* data, std::size_t size, const char* name,
                          unsigned int numOptions, CUjit_option* options, void** optionValues) {
  SOFTGPU_ENTER();
  SOFTGPU_TRY(check_options(numOptions, options, optionValues));
  return add_input(state, data, size);
}

CUresult cuLinkAddFile_v2(CUlinkState state, CUjitInputType type, const char* path, unsigned int numOptions,
                          CUjit_option* options, void** optionValues) {
  SOFTGPU_ENTER();
  if (!path) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_TRY(check_options(numOptions, options, optionValues));
  // The empty callback only tests that the state exists, so a bad handle is reported before the
  // file is touched. add_input looks it up again when it stores the bytes.
  if (!link_states().with(state, [](LinkState&) {})) return CUDA_ERROR_INVALID_HANDLE;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CUDA_ERROR_FILE_NOT_FOUND;
  std::vector<char> bytes;
  char chunk[65536];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  close(fd);
  // An empty file arrives with size 0 and is refused there as an invalid value.
  return add_input(state, bytes.data(), bytes.size());
}

CUresult cuLinkComplete(CUlinkState state, void** cubinOut, std::size_t* sizeOut) {
  SOFTGPU_ENTER();
  if (!cubinOut || !sizeOut) return CUDA_ERROR_INVALID_VALUE;
  CUresult status = CUDA_SUCCESS;
  const bool found = link_states().with(state, [&](LinkState& link) {
    // No input is an invalid value, while two or more are not supported. In both cases the outputs
    // stay unwritten.
    if (link.inputs.size() != 1) {
      status = link.inputs.empty() ? CUDA_ERROR_INVALID_VALUE : CUDA_ERROR_NOT_SUPPORTED;
      return;
    }
    // Copied rather than moved, so the input remains and the link can be completed again with the
    // same result.
    link.output = link.inputs.front();
    *cubinOut = link.output.data();  // the state's, until cuLinkDestroy
    *sizeOut = link.output.size();
  });
  return found ? status : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuLinkDestroy(CUlinkState state) {
  SOFTGPU_ENTER();
  // The removed state is destroyed within this statement, which frees the image that
  // cuLinkComplete handed out. Callers must load or copy it before this call.
  return link_states().remove(state) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

// The first interface, with the same meaning.
CUresult cuLinkCreate(unsigned int numOptions, CUjit_option* options, void** optionValues, CUlinkState* stateOut) {
  // Entering the gate and checking arguments are left to the _v2 function, so each happens once
  // per call.
  return cuLinkCreate_v2(numOptions, options, optionValues, stateOut);
}
CUresult cuLinkAddData(CUlinkState state, CUjitInputType type, void* data, std::size_t size, const char* name,
                       unsigned int numOptions, CUjit_option* options, void** optionValues) {
  return cuLinkAddData_v2(state, type, data, size, name, numOptions, options, optionValues);
}
CUresult cuLinkAddFile(CUlinkState state, CUjitInputType type, const char* path, unsigned int numOptions,
                       CUjit_option* options, void** optionValues) {
  return cuLinkAddFile_v2(state, type, path, numOptions, options, optionValues);
}

}  // extern "C"
