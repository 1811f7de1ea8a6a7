# ostra_add_module(<type name> COMPONENT <static library>)
#
# Builds <build>/modules/<type name>.so, a loadable component module holding
# the whole of <static library> (the component and its own cores). It exports
# only the registration function <type name>Init; every other symbol of the
# module and of the static libraries in it stays local to it, so components
# loaded into one process never bind to each other's classes or globals. The
# middleware and the interface stubs are shared libraries, one copy per process.
# Each module target is listed in the global property OSTRA_MODULES.
function(ostra_add_module type_name)
  cmake_parse_arguments(A "" "COMPONENT" "" ${ARGN})
  set(target ${type_name}_module)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${script} "{\n  global: ${type_name}Init;\n  local: *;\n};\n")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  file(WRITE ${source} "// The ${type_name} module: its component library, linked whole.\n")
  add_library(${target} MODULE ${source})
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${A_COMPONENT}>")
  target_link_options(${target} PRIVATE -Wl,--version-script=${script} -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${type_name}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/modules
    LINK_DEPENDS ${script})
  set_property(GLOBAL APPEND PROPERTY OSTRA_MODULES ${target})
endfunction()
