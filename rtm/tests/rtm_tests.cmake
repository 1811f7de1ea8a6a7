# Tests of the component runtime: data ports, service ports, life cycle and
# execution context in one process; two components in two processes.
ostra_add_test(rtm_dataport_test SOURCES dataport_test.cpp LINK rtm TIMEOUT 120)
ostra_add_test(rtm_lifecycle_test SOURCES lifecycle_test.cpp LINK rtm TIMEOUT 120)

ostra_add_idl(rtm_test_idl IDL RtmTestEcho.idl INCLUDES ${PROJECT_SOURCE_DIR}/rtm/idl LINK rtm_datatypes)
ostra_add_test(rtm_service_port_test SOURCES service_port_test.cpp LINK rtm rtm_test_idl TIMEOUT 120)
