# Tests of the component runtime: data ports, service ports, life cycle and
# execution context in one process; two components in two processes.
ostra_add_test(rtm_dataport_test SOURCES dataport_test.cpp LINK rtm TIMEOUT 120)
ostra_add_test(rtm_lifecycle_test SOURCES lifecycle_test.cpp LINK rtm TIMEOUT 120)
ostra_add_test(rtm_execution_model_test SOURCES execution_model_test.cpp LINK rtm TIMEOUT 120)
ostra_add_test(rtm_configuration_test SOURCES configuration_test.cpp LINK rtm TIMEOUT 120)

ostra_add_idl(rtm_test_idl IDL RtmTestEcho.idl INCLUDES ${PROJECT_SOURCE_DIR}/rtm/idl LINK rtm_datatypes)
ostra_add_test(rtm_service_port_test SOURCES service_port_test.cpp LINK rtm rtm_test_idl TIMEOUT 120)

# The far side of the cross-process tests and of the benchmark, in a process
# of its own or loaded as a module (the benchmark's in-process echo).
add_library(rtm_echo_peer_component STATIC rtm_echo_peer.cpp)
target_link_libraries(rtm_echo_peer_component PUBLIC ostra_host rtm_test_idl)
add_executable(rtm_echo_peer rtm_echo_peer_main.cpp)
target_link_libraries(rtm_echo_peer PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,rtm_echo_peer_component>")
ostra_add_module(RtmEchoPeer COMPONENT rtm_echo_peer_component)

ostra_add_test(rtm_cross_process_test SOURCES cross_process_test.cpp
  LINK rtm rtm_test_idl ostra_testing rtclient TIMEOUT 180)
target_compile_definitions(rtm_cross_process_test PRIVATE RTM_ECHO_PEER="$<TARGET_FILE:rtm_echo_peer>")
add_dependencies(rtm_cross_process_test rtm_echo_peer rtctl)

ostra_add_test(rtm_connector_fault_test SOURCES connector_fault_test.cpp
  LINK rtm rtm_test_idl ostra_testing rtclient TIMEOUT 180)
target_compile_definitions(rtm_connector_fault_test PRIVATE RTM_ECHO_PEER="$<TARGET_FILE:rtm_echo_peer>")
add_dependencies(rtm_connector_fault_test rtm_echo_peer rtctl)

# Benchmark: figures, not pass/fail; never part of the test command.
add_executable(rtm_bench rtm_bench.cpp)
target_link_libraries(rtm_bench PRIVATE rtm rtm_test_idl ostra_testing rtclient)
target_compile_definitions(rtm_bench PRIVATE RTM_ECHO_PEER="$<TARGET_FILE:rtm_echo_peer>"
  RTM_ECHO_PEER_MODULE="$<TARGET_FILE:RtmEchoPeer_module>")
add_dependencies(rtm_bench rtm_echo_peer RtmEchoPeer_module)
add_test(NAME rtm_bench COMMAND rtm_bench)
set_tests_properties(rtm_bench PROPERTIES LABELS bench TIMEOUT 300)

ostra_add_test(rtm_direct_test SOURCES direct_test.cpp LINK rtm TIMEOUT 120)

# One delivery-and-failure contract over every connector kind (the push fault
# seam makes pushes time out or fail on demand).
ostra_add_test(rtm_connector_contract_test SOURCES connector_contract_test.cpp LINK rtm TIMEOUT 120)

# Pull connections: the out-port's connector buffer, read() pulling, and both
# ends against the middleware's wire form.
ostra_add_test(rtm_pull_test SOURCES pull_test.cpp LINK rtm TIMEOUT 120)

# The broker's trace lines stay off a component's terminal.
ostra_add_test(rtm_broker_log_test SOURCES broker_log_test.cpp LINK util TIMEOUT 60)
target_compile_definitions(rtm_broker_log_test PRIVATE RTM_ECHO_PEER="$<TARGET_FILE:rtm_echo_peer>")
add_dependencies(rtm_broker_log_test rtm_echo_peer)
