# The layering of src/: each folder may include headers from its own folder
# and from the folders below it, never from one above it, and firmware and
# fpga, side by side, not from each other. A folder missing from the table,
# or an include naming one, fails too, so that a new folder takes its place
# here first. Run as: cmake -DSOURCE_DIR=<src> -P layering.cmake
set(layers base link memory "firmware fpga" package cli) # bottom to top

set(rank 0)
foreach(level IN LISTS layers)
  string(REPLACE " " ";" folders "${level}")
  foreach(folder IN LISTS folders)
    set(rank_${folder} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
set(faults "")
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" folder "${file}")
  if(NOT DEFINED rank_${folder})
    string(APPEND faults "  ${file}: folder ${folder} has no layer\n")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      string(APPEND faults "  ${file}: \"${header}\" names no folder\n")
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" to "${header}")
    if(to STREQUAL folder)
      continue()
    endif()
    if(NOT DEFINED rank_${to})
      string(APPEND faults "  ${file}: \"${header}\" is in no layer\n")
    elseif(NOT rank_${to} LESS rank_${folder})
      string(APPEND faults "  ${file}: \"${header}\" is not below ${folder}\n")
    endif()
  endforeach()
endforeach()

if(faults)
  string(REPLACE ";" ", " shown "${layers}")
  message(FATAL_ERROR "Includes against the layers (bottom to top: ${shown}):\n${faults}")
endif()
list(LENGTH files count)
message(STATUS "${count} files keep to the layers")
