# The release form of pmscan.dll, made as the DLL is linked so that what is
# tested is what ships: debug information moved to pmscan.dll.debug (found
# through the DLL's .gnu_debuglink), the DLL itself stripped, and the import
# libraries. Included by src/CMakeLists.txt, where the target is made.
#
# Callers' compilers name the __stdcall exports Name@<argument bytes> and the
# DLL exports the plain name. The linker's own import library knows only the
# plain names, so both import libraries are made by dlltool from the
# decorated names (--kill-at strips the decoration from the imported name):
# libpmscan.dll.a for MinGW, pmscan.lib for MSVC's linker.
file(STRINGS ${PROJECT_SOURCE_DIR}/windows/pmscan.def PMSCAN_DEF_LINES REGEX "^ +PM")
set(PMSCAN_IMPORT_DEF "LIBRARY pmscan.dll\nEXPORTS\n")
foreach(line ${PMSCAN_DEF_LINES})
  string(REGEX REPLACE "^ +[A-Za-z]+ = ([A-Za-z]+@[0-9]+) (@[0-9]+)$" "    \\1 \\2" entry "${line}")
  string(APPEND PMSCAN_IMPORT_DEF "${entry}\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/pmscan-imports.def "${PMSCAN_IMPORT_DEF}")

add_custom_command(TARGET pmscan POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug pmscan.dll pmscan.dll.debug
  COMMAND ${CMAKE_STRIP} --strip-all pmscan.dll
  COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=pmscan.dll.debug pmscan.dll
  COMMAND ${CMAKE_DLLTOOL} --kill-at -d pmscan-imports.def -D pmscan.dll
          -l $<TARGET_LINKER_FILE_NAME:pmscan>
  COMMAND ${CMAKE_DLLTOOL} --kill-at -d pmscan-imports.def -D pmscan.dll -l pmscan.lib
  WORKING_DIRECTORY $<TARGET_FILE_DIR:pmscan>
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/pmscan.dll.debug ${CMAKE_CURRENT_BINARY_DIR}/pmscan.lib
  VERBATIM)
