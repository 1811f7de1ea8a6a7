# ostra_add_test(<name> SOURCES <files...> [LINK <targets...>] [LABELS <labels...>]
#                [TIMEOUT <seconds>])
#
# A GoogleTest executable registered with CTest as one test. Tests run from
# the build folder of their directory; OSTRA_SOURCE_DIR and OSTRA_BINARY_DIR
# tell them where the repository and the build tree are.
function(ostra_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${A_LINK})
  target_compile_definitions(${name} PRIVATE
    OSTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    OSTRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
