# pmscan_program_path(<target> <var>): the path tests and the build use to start the
# program <target>. Natively that is the program itself; in a cross build
# whose programs run through an emulator (CMAKE_CROSSCOMPILING_EMULATOR), a
# kernel without binfmt registration cannot exec them, so the path is a small
# wrapper script that starts the program through the emulator.
function(pmscan_program_path target var)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
  set(wrapper "${CMAKE_BINARY_DIR}/emulated/${target}")
  get_property(done GLOBAL PROPERTY pmscan_emulated_${target})
  if(NOT done)
    set_property(GLOBAL PROPERTY pmscan_emulated_${target} TRUE)
    file(GENERATE OUTPUT "${wrapper}"
      CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
  set(${var} "${wrapper}" PARENT_SCOPE)
endfunction()
