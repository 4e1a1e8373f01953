# The conformance kernels, for any build that wants them (the conformance
# test below, benchmarks, the PTX checks): include() this file and use
# VORN_CONFORMANCE_KERNELS, the sources' absolute paths. They form one module.
set(VORN_CONFORMANCE_KERNELS
  ${CMAKE_CURRENT_LIST_DIR}/bitonic_sort.cu
  ${CMAKE_CURRENT_LIST_DIR}/convolution_separable.cu
  ${CMAKE_CURRENT_LIST_DIR}/divergent_masks.cu
  ${CMAKE_CURRENT_LIST_DIR}/fast_walsh_transform.cu
  ${CMAKE_CURRENT_LIST_DIR}/grid_reduction.cu
  ${CMAKE_CURRENT_LIST_DIR}/half_axpy.cu
  ${CMAKE_CURRENT_LIST_DIR}/histogram.cu
  ${CMAKE_CURRENT_LIST_DIR}/matrix_mul.cu
  ${CMAKE_CURRENT_LIST_DIR}/reduction.cu
  ${CMAKE_CURRENT_LIST_DIR}/shfl_scan.cu
  ${CMAKE_CURRENT_LIST_DIR}/transpose.cu
  ${CMAKE_CURRENT_LIST_DIR}/warp_aggregated_atomics.cu)
