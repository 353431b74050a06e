# Tests of kavo-upload: the real program run against the simulated board, in both trees.
add_executable(kavo-cli-test cli_test.cpp)
target_link_libraries(kavo-cli-test PRIVATE kavo_testkit)
target_compile_definitions(kavo-cli-test PRIVATE KAVO_VERSION="${KAVO_VERSION}")
# The JSON parser (header only, nlohmann-json3-dev) through a directory of its own, so that a cross
# build does not see the rest of the host's /usr/include.
find_path(KAVO_JSON_HEADERS nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/json-include)
file(CREATE_LINK ${KAVO_JSON_HEADERS}/nlohmann ${CMAKE_BINARY_DIR}/json-include/nlohmann SYMBOLIC)
target_include_directories(kavo-cli-test SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/json-include)
add_dependencies(kavo-cli-test kavo-upload)
# Firmware files made with binutils, and objcopy's binary of each: the format tests' oracle.
add_test(NAME kavo-firmware-fixtures COMMAND ${KAVO_TESTS_DIR}/firmware-fixtures.sh ${CMAKE_BINARY_DIR}/firmware)
set_tests_properties(kavo-firmware-fixtures PROPERTIES FIXTURES_SETUP firmware)
if(WIN32)
  # The test program runs under Wine and starts the uploader through a Windows path.
  kavo_sim_test(kavo-cli-test $<TARGET_FILE:kavo-cli-test> --gtest_filter=-CliSerial.*Ports*:CliSerial.*Sessions*
    Z:$<TARGET_FILE:kavo-upload>)
  set_tests_properties(kavo-cli-test PROPERTIES ENVIRONMENT KAVO_FIRMWARE_DIR=Z:${CMAKE_BINARY_DIR}/firmware)
  # Serial numbers on two ports at once: simulated boards on COM1 and COM2.
  add_test(NAME kavo-cli-ports-test
    COMMAND ${KAVO_TESTS_DIR}/with-sim.sh --sim ${KAVO_SIM} --wine --boards 2 -- ${KAVO_TESTS_DIR}/wine.sh
      $<TARGET_FILE:kavo-cli-test> --gtest_filter=CliSerial.*Ports*:CliSerial.*Sessions* Z:$<TARGET_FILE:kavo-upload>)
  set_tests_properties(kavo-cli-ports-test PROPERTIES RESOURCE_LOCK com1)
else()
  kavo_sim_test(kavo-cli-test $<TARGET_FILE:kavo-cli-test>
    --gtest_filter=-CliBoards.*:CliSerial.*Port*:CliSerial.*Sessions* $<TARGET_FILE:kavo-upload>)
  set_tests_properties(kavo-cli-test PROPERTIES ENVIRONMENT KAVO_FIRMWARE_DIR=${CMAKE_BINARY_DIR}/firmware)
  # Several boards at once, each on a simulator of its own.
  add_test(NAME kavo-cli-boards-test
    COMMAND ${KAVO_TESTS_DIR}/with-sim.sh --sim ${KAVO_SIM} --boards 4 --
      $<TARGET_FILE:kavo-cli-test> --gtest_filter=CliBoards.*:CliSerial.*Port*:CliSerial.*Sessions*
      $<TARGET_FILE:kavo-upload>)
  # The Linux port list from a made-up sysfs.
  add_executable(kavo-port-list-test port_list_test.cpp ${CMAKE_SOURCE_DIR}/cli/ports_posix.cpp ${CMAKE_SOURCE_DIR}/serial/uucp_lock.cpp
    ${CMAKE_SOURCE_DIR}/common/system_error_posix.cpp)
  target_include_directories(kavo-port-list-test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(kavo-port-list-test PRIVATE GTest::gtest_main)
  kavo_plain_test(kavo-port-list-test $<TARGET_FILE:kavo-port-list-test>)
  # make demo's script, so that it keeps working.
  add_test(NAME kavo-cli-demo COMMAND ${KAVO_TESTS_DIR}/demo.sh ${CMAKE_BINARY_DIR})
endif()
set_tests_properties(kavo-cli-test PROPERTIES FIXTURES_REQUIRED firmware)

# Boards on a serial server: ser2net in front of the simulator, and a Telnet peer of the tests' own.
# ser2net is a Linux program, so the Windows tree runs the native test program, which starts the
# Windows uploader under Wine.
if(NOT WIN32)
  add_executable(kavo-net-test net_test.cpp)
  target_link_libraries(kavo-net-test PRIVATE kavo_board_peer)
  add_dependencies(kavo-net-test kavo-upload)
  kavo_sim_test(kavo-net-test $<TARGET_FILE:kavo-net-test> $<TARGET_FILE:kavo-upload>)
else()
  add_test(NAME kavo-net-test
    COMMAND ${KAVO_TESTS_DIR}/with-sim.sh --sim ${KAVO_SIM} -- ${KAVO_NATIVE_TESTS}/kavo-net-test
      --wine ${KAVO_TESTS_DIR}/wine.sh $<TARGET_FILE:kavo-upload>)
endif()
