# An area names another area's targets only in ways resolved once every area
# is added (target names, $<TARGET_FILE:...>, dependencies), never through
# if(TARGET ...), so the order of the add_subdirectory lists does not matter.
# What an area must know at configure time is fixed here, before any is added:
#   VORN_SOFTGPU_DIR   the folder of the software GPU's libcuda.so.1 (softgpu/)
set(VORN_SOFTGPU_DIR ${PROJECT_BINARY_DIR}/softgpu)

# tests/ and bench/ name their areas in explicit add_subdirectory lists. A
# folder with a CMakeLists.txt left out of the list would silently build and
# run nothing, so the folder that holds the list checks it once it is done:
#   vorn_require_listed_areas()
function(vorn_require_listed_areas)
  get_property(_added DIRECTORY PROPERTY SUBDIRECTORIES)
  file(GLOB _lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(_list IN LISTS _lists)
    get_filename_component(_area ${_list} DIRECTORY)
    if(NOT ${CMAKE_CURRENT_SOURCE_DIR}/${_area} IN_LIST _added)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${_area} has a CMakeLists.txt but is missing from the "
                          "add_subdirectory list in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()
