pelrin_test(global_config_source_tests
  SOURCES install_source_test.cpp cmdline_parser_test.cpp
  DEPS pelrin_global_config)

# The configuration itself, once with the program's install-source resource
# and once without it.
pelrin_test(global_config_tests
  SOURCES global_config_test.cpp
  DEPS pelrin_global_config pelrin_boot pelrin_tool pelrin_test_backend)
target_compile_definitions(global_config_tests PRIVATE PELRIN_TEST_HAS_SOURCE_RESOURCE)
pelrin_add_resources(global_config_tests RESOURCES RCDATA 109 "${PROJECT_SOURCE_DIR}/resources/install_source.json")
pelrin_test(global_config_nores_tests
  SOURCES global_config_test.cpp
  DEPS pelrin_global_config pelrin_boot pelrin_tool pelrin_test_backend)

# Prints the configuration a command line builds; compared with golden files.
pelrin_executable(global_config_dump
  SOURCES config_dump.cpp
  DEPS pelrin_global_config pelrin_boot)
pelrin_add_resources(global_config_dump RESOURCES RCDATA 109 "${PROJECT_SOURCE_DIR}/resources/install_source.json")
pelrin_test(global_config_dump_tests
  SOURCES config_dump_test.cpp
  DEPS pelrin_global_config)
target_compile_definitions(global_config_dump_tests PRIVATE
  CONFIG_DUMP="$<TARGET_FILE:global_config_dump>"
  GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/golden")
add_dependencies(global_config_dump_tests global_config_dump)

# The install-source and app-information requests against the test backend.
pelrin_test(global_config_request_tests
  SOURCES backend_requests_test.cpp
  DEPS pelrin_global_config pelrin_tool pelrin_web_api pelrin_test_backend)
