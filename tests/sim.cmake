# Tests of the board simulator itself, acting as the host on its pty (native tree only).
if(NOT WIN32)
  add_executable(kavo-sim-test sim_test.cpp)
  target_link_libraries(kavo-sim-test PRIVATE kavo_testkit GTest::gtest_main)
  kavo_sim_test(kavo-sim-test $<TARGET_FILE:kavo-sim-test>)
endif()
if(NOT WIN32)
  add_test(NAME kavo-sim-signals COMMAND ${KAVO_TESTS_DIR}/sim-signals.sh $<TARGET_FILE:kavo-board-sim>)
endif()
if(NOT WIN32)
  # The README's example typed into a real terminal (tmux), and --link over a file of the user's.
  add_test(NAME kavo-sim-terminal COMMAND ${KAVO_TESTS_DIR}/sim-terminal.sh ${CMAKE_BINARY_DIR})
endif()
if(NOT WIN32)
  # A real minicom holding the simulator's port: its lock file is honoured and minicom named.
  add_test(NAME kavo-port-shared COMMAND ${KAVO_TESTS_DIR}/port-shared.sh ${CMAKE_BINARY_DIR})
endif()
