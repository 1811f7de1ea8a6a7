# Tests of the component runtime: data ports, service ports, life cycle and
# execution context in one process; two components in two processes.
ostra_add_test(rtm_dataport_test SOURCES dataport_test.cpp LINK rtm TIMEOUT 120)
