# The real kavo-upload against the tests' own hostile board, stopped at random moments, and stopped
# with a block's answer on its way: native programs that play the board on a pseudo-terminal, run on
# the Windows uploader through COM1 too. `make stress` runs the same programs with many more runs.
if(NOT WIN32)
  add_library(kavo_board_peer STATIC board_peer.cpp)
  target_link_libraries(kavo_board_peer PUBLIC kavo_testkit)
  foreach(program hostile-board stop-storm late-answer)
    string(REPLACE "-" "_" source ${program})
    add_executable(kavo-${program}-test ${source}_test.cpp)
    target_link_libraries(kavo-${program}-test PRIVATE kavo_board_peer)
    add_test(NAME kavo-${program}-test COMMAND kavo-${program}-test -- $<TARGET_FILE:kavo-upload>)
  endforeach()
else()
  foreach(program hostile-board stop-storm late-answer)
    add_test(NAME kavo-${program}-test
      COMMAND ${KAVO_NATIVE_TESTS}/kavo-${program}-test --runs 30 --wine ${KAVO_TESTS_DIR}/wine.sh --
              $<TARGET_FILE:kavo-upload>)
    set_tests_properties(kavo-${program}-test PROPERTIES RESOURCE_LOCK com1)
  endforeach()
endif()
