# What `cmake --install` puts under the prefix: the host with its software
# GPU and kernel module (found relative to the host, so the prefix can be
# moved), the shipped plug-in, and what a plug-in built outside this tree
# needs: the metering passes, the headers, the runtime libraries, the
# boundary's and the challenge's sources, and the CMake package
# (find_package(Vorn)).
#
#   bin/vorn-host, bin/vorn-kcc             the host, the kernel compiler
#   lib/vorn/softgpu/libcuda.so.1         the software GPU
#   lib/vorn/runtime/libcudart.so.13      our runtime library, which programs built by vorn-kcc link
#   lib/vorn/kernels/vorn_kernels.so      the host's module for the software GPU
#                                         (vorn_kernels.checked.so beside it: its checked form)
#   lib/vorn/kernels/vorn_kernels.ptx     its metered PTX, which the host loads on a real GPU
#                                         (nvcc's unmetered .nvcc.ptx beside it, for comparison)
#   lib/vorn/plugins/                     the shipped plug-in; the example plug-in with its kernel
#                                         module (libexample_solver.kernels.{so,checked.so,ptx,json})
#   lib/vorn/*.a, lib/vorn/*Pass.so       runtime libraries, metering passes
#   include/vorn/                         headers (src/, vorn_kernel.h, the metered prelude)
#   share/vorn/src/                       sources compiled into every plug-in
#   share/vorn/kernels/                   the host's kernel sources, built into every plug-in's module
#   share/vorn/examples/example_solver/   the example's folder, to copy and build as it stands
#   lib/cmake/Vorn/                       the CMake package
include(CMakePackageConfigHelpers)

set(VORN_INSTALL_LIBDIR lib/vorn)
set(VORN_INSTALL_CMAKEDIR lib/cmake/Vorn)

install(TARGETS vorn-host RUNTIME DESTINATION bin)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/host/plot/plot_batch.py DESTINATION ${VORN_INSTALL_LIBDIR})
install(FILES $<TARGET_FILE:softgpu> DESTINATION ${VORN_INSTALL_LIBDIR}/softgpu RENAME libcuda.so.1)
# Our runtime library, beside (never in place of) the vendor's: programs built by vorn-kcc find it by their run path.
install(TARGETS vorn_cudart LIBRARY DESTINATION ${VORN_INSTALL_LIBDIR}/runtime)
install(FILES $<TARGET_FILE:vorn_kernels> $<TARGET_FILE:vorn_kernels.checked> DESTINATION ${VORN_INSTALL_LIBDIR}/kernels)
install(FILES ${vorn_kernels_METERED_PTX} DESTINATION ${VORN_INSTALL_LIBDIR}/kernels)
if(vorn_kernels_NVCC_PTX)
  install(FILES ${vorn_kernels_NVCC_PTX} DESTINATION ${VORN_INSTALL_LIBDIR}/kernels)
endif()
install(TARGETS vector_finder_multi LIBRARY DESTINATION ${VORN_INSTALL_LIBDIR}/plugins)
# The example plug-in installs itself (vorn_add_solver_plugin DESTINATION); its folder as it stands.
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/README.md
              ${PROJECT_SOURCE_DIR}/examples/example_solver.h ${PROJECT_SOURCE_DIR}/examples/example_solver.cpp
              ${PROJECT_SOURCE_DIR}/examples/example_nearest.cu
        DESTINATION share/vorn/examples/example_solver)
file(GLOB _vorn_kernel_headers ${PROJECT_SOURCE_DIR}/kernels/*.h ${PROJECT_SOURCE_DIR}/kernels/*.inc)
install(FILES ${VORN_HOST_KERNEL_SOURCES} ${_vorn_kernel_headers} DESTINATION share/vorn/kernels)

# The runtime a plug-in links and every library of this tree it is made of.
function(_vorn_collect_libraries target out)
  set(found ${${out}})
  if(NOT TARGET ${target} OR ${target} IN_LIST found)
    return()
  endif()
  list(APPEND found ${target})
  get_target_property(_type ${target} TYPE)
  get_target_property(_links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(_private ${target} LINK_LIBRARIES)
    list(APPEND _links ${_private})
  endif()
  foreach(_link IN LISTS _links)
    if(_link MATCHES "^vorn_" AND TARGET ${_link})
      _vorn_collect_libraries(${_link} found)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
set(_vorn_runtime "")
foreach(_root vorn_metering vorn_gpu vorn_common)
  _vorn_collect_libraries(${_root} _vorn_runtime)
endforeach()
install(TARGETS ${_vorn_runtime} EXPORT VornTargets ARCHIVE DESTINATION ${VORN_INSTALL_LIBDIR})
install(EXPORT VornTargets NAMESPACE Vorn:: DESTINATION ${VORN_INSTALL_CMAKEDIR})
install(FILES ${VORN_METERING_PASS} DESTINATION ${VORN_INSTALL_LIBDIR})
if(TARGET vorn_kernel_metering_pass)
  install(FILES $<TARGET_FILE:vorn_kernel_metering_pass> DESTINATION ${VORN_INSTALL_LIBDIR})
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION include/vorn FILES_MATCHING PATTERN "*.h" PATTERN "*.def")
install(FILES ${VORN_METERED_PRELUDE} DESTINATION include/vorn)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/softgpu/include/ DESTINATION share/vorn/softgpu/include)
# The kernel compiler: vorn-kcc finds its lowering and built-ins relative to itself.
install(TARGETS vorn-kcc vorn-ptx-translate RUNTIME DESTINATION bin)
install(FILES ${VORN_PTX_SUPPORT_BC} DESTINATION ${VORN_INSTALL_LIBDIR})
install(FILES $<TARGET_FILE:vorn_kernel_lowering> DESTINATION ${VORN_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/softgpu/kcc/device_builtins.h DESTINATION share/vorn/softgpu/kcc)
install(FILES ${PROJECT_SOURCE_DIR}/src/entry_point/entry_point.cpp
              ${PROJECT_SOURCE_DIR}/src/entry_point/hyperparameter_reader.cpp
              ${PROJECT_SOURCE_DIR}/src/entry_point/vector_finder_multi.map
        DESTINATION share/vorn/src/entry_point)
get_target_property(_vorn_challenge_sources vorn_challenge_metered SOURCES)
list(TRANSFORM _vorn_challenge_sources PREPEND ${PROJECT_SOURCE_DIR}/src/challenges/vector_search/)
install(FILES ${_vorn_challenge_sources} DESTINATION share/vorn/src/challenges/vector_search)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VornConfig.cmake.in ${CMAKE_BINARY_DIR}/VornConfig.cmake
                              INSTALL_DESTINATION ${VORN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VornConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VornConfig.cmake ${CMAKE_BINARY_DIR}/VornConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/Metering.cmake ${CMAKE_CURRENT_LIST_DIR}/SolverPlugin.cmake
              ${CMAKE_CURRENT_LIST_DIR}/KernelModule.cmake ${CMAKE_CURRENT_LIST_DIR}/KernelManifest.cmake
        DESTINATION ${VORN_INSTALL_CMAKEDIR})
