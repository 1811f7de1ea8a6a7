# ostra_add_idl(<target> IDL <files...> [INCLUDES <idl dirs...>] [LINK <targets...>])
#
# Compiles IDL files with omniidl (stubs, skeletons, type codes and Any
# operators) into a shared library (one copy of the stubs per process, however
# many modules use them) whose generated headers (<name>.hh) are on
# the public include path. IDL files included from other folders are found
# through INCLUDES; the library generated from them goes into LINK.
function(ostra_add_idl target)
  cmake_parse_arguments(A "" "" "IDL;INCLUDES;LINK" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/idlgen_${target})
  file(MAKE_DIRECTORY ${out})
  set(flags -I${CMAKE_CURRENT_SOURCE_DIR} -I/usr/share/idl/omniORB)
  set(deps)
  foreach(d ${A_INCLUDES})
    list(APPEND flags -I${d})
    file(GLOB more ${d}/*.idl)
    list(APPEND deps ${more})
  endforeach()
  file(GLOB here ${CMAKE_CURRENT_SOURCE_DIR}/*.idl)
  list(APPEND deps ${here})
  set(srcs)
  set(hdrs)
  foreach(idl ${A_IDL})
    get_filename_component(abs ${idl} ABSOLUTE)
    get_filename_component(base ${idl} NAME_WE)
    add_custom_command(
      OUTPUT ${out}/${base}.hh ${out}/${base}SK.cc ${out}/${base}DynSK.cc
      COMMAND omniidl -bcxx -Wba -Wbh=.hh -Wbs=SK.cc -Wbd=DynSK.cc -C${out} ${flags} ${abs}
      DEPENDS ${abs} ${deps}
      COMMENT "omniidl ${base}.idl"
      VERBATIM)
    list(APPEND srcs ${out}/${base}SK.cc ${out}/${base}DynSK.cc)
    list(APPEND hdrs ${out}/${base}.hh)
  endforeach()
  add_library(${target} SHARED ${srcs} ${hdrs})
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC PkgConfig::OMNIORB ${A_LINK})
  target_compile_options(${target} PRIVATE -w)
endfunction()
