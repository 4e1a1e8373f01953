# cmake -DPTX=... -DCPU_MODULE=... -DOUTPUT=... -DVERSION=... -DSEED=... [-DPTXAS=...] -P KernelManifest.cmake
#
# The manifest of a plug-in's kernel module, written beside it once its PTX
# is made: the package version and metering seed it was built with, the
# kernels it holds (the PTX's entries: the names cuModuleGetFunction knows),
# the files of both targets (relative to the manifest) and the GPU
# architectures its PTX was assembled for. With PTXAS, the PTX is assembled
# for each architecture and a failure fails the build.
foreach(_required PTX CPU_MODULE OUTPUT VERSION SEED)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "KernelManifest.cmake: ${_required} is required")
  endif()
endforeach()
set(_targets sm_80 sm_90)
set(_checked "")
if(PTXAS)
  foreach(_arch IN LISTS _targets)
    execute_process(COMMAND ${PTXAS} -arch=${_arch} -o /dev/null ${PTX} RESULT_VARIABLE _status ERROR_VARIABLE _errors)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "ptxas -arch=${_arch} refuses ${PTX}:\n${_errors}")
    endif()
    list(APPEND _checked ${_arch})
  endforeach()
endif()
file(STRINGS ${PTX} _entries REGEX "^\\.(visible|weak) \\.entry [A-Za-z_$][A-Za-z0-9_$]*")
set(_kernels "")
foreach(_line IN LISTS _entries)
  string(REGEX REPLACE "^\\.(visible|weak) \\.entry ([A-Za-z_$][A-Za-z0-9_$]*).*" "\\2" _name "${_line}")
  list(APPEND _kernels "\"${_name}\"")
endforeach()
list(SORT _kernels)
list(JOIN _kernels ", " _kernel_list)
set(_quoted_targets "")
foreach(_arch IN LISTS _targets)
  list(APPEND _quoted_targets "\"${_arch}\"")
endforeach()
list(JOIN _quoted_targets ", " _target_list)
set(_quoted_checked "")
foreach(_arch IN LISTS _checked)
  list(APPEND _quoted_checked "\"${_arch}\"")
endforeach()
list(JOIN _quoted_checked ", " _checked_list)
get_filename_component(_cpu_name ${CPU_MODULE} NAME)
get_filename_component(_ptx_name ${PTX} NAME)
file(WRITE ${OUTPUT} "{
  \"package\": \"vorn\",
  \"version\": \"${VERSION}\",
  \"metering_seed\": \"${SEED}\",
  \"cpu_module\": \"${_cpu_name}\",
  \"ptx\": \"${_ptx_name}\",
  \"ptx_targets\": [${_target_list}],
  \"ptxas_checked\": [${_checked_list}],
  \"kernels\": [${_kernel_list}]
}
")
