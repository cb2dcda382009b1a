# The driver-playing test host and the simulator core it scans from. The
# host loads the library at run time (LoadLibrary / dlopen), so it does not
# link against it.
set(PMSCAN_HOST_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

function(pmscan_add_host target)
  add_executable(${target}
    ${PMSCAN_HOST_ROOT}/windows/pmscan_host.c
    ${PMSCAN_HOST_ROOT}/sim/pmscan_sim.cpp
    ${PMSCAN_HOST_ROOT}/sim/simulator.cpp
    ${PMSCAN_HOST_ROOT}/sim/text_page_none.cpp) # no FreeType for the Windows host
  target_include_directories(${target} PRIVATE
    ${PMSCAN_HOST_ROOT}/include ${PMSCAN_HOST_ROOT}/sim ${PMSCAN_HOST_ROOT}/common)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()
