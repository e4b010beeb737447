pelrin_executable(platform_peer SOURCES platform_peer.cpp DEPS pelrin_platform)

pelrin_test(platform_named_object_tests
  SOURCES named_object_test.cpp
  DEPS pelrin_platform)
target_compile_definitions(platform_named_object_tests PRIVATE
  PLATFORM_PEER_PATH="$<TARGET_FILE:platform_peer>")
add_dependencies(platform_named_object_tests platform_peer)
