# vorn_add_kernel_module(<name> SOURCES <file.cu>...): builds single-source
# kernels into a CPU kernel module for the software GPU (and PTX where nvcc is
# present). Filled in by softgpu/.
function(vorn_add_kernel_module name)
endfunction()
