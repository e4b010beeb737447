# Started as a second process by the process, launch and named-mutex tests.
add_executable(pelrin_process_helper process_helper.cpp)
target_include_directories(pelrin_process_helper PRIVATE "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(pelrin_process_helper PRIVATE pelrin_platform)
pelrin_target_defaults(pelrin_process_helper)

pelrin_test(platform_process_tests
  SOURCES command_line_test.cpp process_test.cpp launch_test.cpp named_mutex_test.cpp locale_test.cpp
          signal_stack_test.cpp
  DEPS pelrin_platform)
add_dependencies(platform_process_tests pelrin_process_helper)
target_compile_definitions(platform_process_tests PRIVATE
  PELRIN_PROCESS_HELPER="$<TARGET_FILE:pelrin_process_helper>")
