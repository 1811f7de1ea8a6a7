# Tests of the manager, the naming client and the configuration properties.
ostra_add_test(properties_test SOURCES properties_test.cpp LINK rtm)
ostra_add_test(settings_test SOURCES settings_test.cpp LINK rtm)
ostra_add_test(naming_test SOURCES naming_test.cpp LINK rtm ostra_testing TIMEOUT 120)
# The naming registry is the manager's own part, declared in rtm/src.
target_include_directories(naming_test PRIVATE ${PROJECT_SOURCE_DIR}/rtm/src)

add_executable(manager_probe_host manager_probe_host.cpp)
target_link_libraries(manager_probe_host PRIVATE ostra_host)
ostra_add_test(manager_test SOURCES manager_test.cpp LINK rtm ostra_testing TIMEOUT 240)
target_compile_definitions(manager_test PRIVATE MANAGER_PROBE_HOST="$<TARGET_FILE:manager_probe_host>")
add_dependencies(manager_test manager_probe_host)
