# Shell links read back by lnkinfo (liblnk-utils), COM apartments, the
# firewall rule store (read by sqlite3) and shell change notices.
pelrin_test(platform_shell_tests
  SOURCES shell_link_test.cpp firewall_store_test.cpp
  DEPS pelrin_platform)
