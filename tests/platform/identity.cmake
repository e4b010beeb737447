# What the device id stands on: data protection for the user, shared image
# sections, network adapters and disk identities.
pelrin_test(platform_identity_tests
  SOURCES data_protection_test.cpp shared_section_test.cpp net_adapters_test.cpp
  DEPS pelrin_platform pelrin_base)
