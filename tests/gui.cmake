# Loader dialog tests: template and procedure in-process, the real program end to end on Xvfb.
if(WIN32)
  set(KAVO_WITH_XVFB ${CMAKE_CURRENT_SOURCE_DIR}/gui/with-xvfb.sh)

  # Links the template too, to make the dialog from it in-process.
  add_executable(kavo-gui-dialog-test gui/dialog_test.cpp ${CMAKE_SOURCE_DIR}/ui/resources/loader.rc)
  target_link_libraries(kavo-gui-dialog-test PRIVATE kavo_dialog kavo_testkit)
  add_dependencies(kavo-gui-dialog-test kavo-loader)
  add_test(NAME kavo-gui-dialog-test
    COMMAND ${KAVO_WITH_XVFB} -- ${KAVO_TESTS_DIR}/wine.sh $<TARGET_FILE:kavo-gui-dialog-test>
      $<TARGET_FILE:kavo-loader>)
  set_tests_properties(kavo-gui-dialog-test PROPERTIES RESOURCE_LOCK kavo-gui TIMEOUT 120)

  # Works the real program from outside, for the end-to-end, stop-storm and soak programs.
  add_library(kavo_gui_driver STATIC gui/gui_driver.cpp)
  target_link_libraries(kavo_gui_driver PUBLIC kavo_testkit)

  add_executable(kavo-gui-e2e gui/e2e_test.cpp)
  target_link_libraries(kavo-gui-e2e PRIVATE kavo_gui_driver kavo_transfer_support)
  add_dependencies(kavo-gui-e2e kavo-loader)
  add_test(NAME kavo-gui-e2e
    COMMAND ${KAVO_WITH_XVFB} -- ${KAVO_TESTS_DIR}/with-sim.sh --sim ${KAVO_SIM} --wine --
      ${KAVO_TESTS_DIR}/wine.sh $<TARGET_FILE:kavo-gui-e2e> $<TARGET_FILE:kavo-loader>)
  # The GUI tests share their Wine prefix, whose server each run ends; COM1 is locked as for every Windows test.
  set_tests_properties(kavo-gui-e2e PROPERTIES RESOURCE_LOCK "com1;kavo-gui" TIMEOUT 300)

  # Stop at random moments; `make stress` runs it longer, and the soak (not a ctest: minutes long).
  add_executable(kavo-gui-stop-storm gui/stop_storm_test.cpp)
  add_executable(kavo-gui-soak gui/soak_test.cpp)
  foreach(program kavo-gui-stop-storm kavo-gui-soak)
    target_link_libraries(${program} PRIVATE kavo_gui_driver)
    add_dependencies(${program} kavo-loader)
  endforeach()
  target_link_libraries(kavo-gui-soak PRIVATE psapi)
  add_test(NAME kavo-gui-stop-storm
    COMMAND ${KAVO_WITH_XVFB} -- ${KAVO_TESTS_DIR}/with-sim.sh --sim ${KAVO_SIM} --wine --
      ${KAVO_TESTS_DIR}/wine.sh $<TARGET_FILE:kavo-gui-stop-storm> $<TARGET_FILE:kavo-loader>)
  set_tests_properties(kavo-gui-stop-storm PROPERTIES RESOURCE_LOCK "com1;kavo-gui" TIMEOUT 600)
endif()

# Work the dialog and the station window for `make bench`; not tests.
if(WIN32)
  add_executable(kavo-bench-dialog gui/bench_dialog.cpp)
  target_link_libraries(kavo-bench-dialog PRIVATE kavo_gui_driver)
  add_dependencies(kavo-bench-dialog kavo-loader)
  add_executable(kavo-bench-station gui/bench_station.cpp)
  target_link_libraries(kavo-bench-station PRIVATE kavo_gui_driver)
  add_dependencies(kavo-bench-station kavo-station)
endif()

# The station window end to end: four simulated boards on COM1 to COM4.
if(WIN32)
  add_executable(kavo-gui-station-test gui/station_test.cpp)
  target_link_libraries(kavo-gui-station-test PRIVATE kavo_gui_driver)
  target_include_directories(kavo-gui-station-test SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/json-include)
  add_dependencies(kavo-gui-station-test kavo-station)
  add_test(NAME kavo-gui-station-test
    COMMAND ${KAVO_WITH_XVFB} -- ${KAVO_TESTS_DIR}/with-sim.sh --sim ${KAVO_SIM} --wine --boards 4 --
      ${KAVO_TESTS_DIR}/wine.sh $<TARGET_FILE:kavo-gui-station-test> $<TARGET_FILE:kavo-station>)
  set_tests_properties(kavo-gui-station-test PROPERTIES RESOURCE_LOCK "com1;kavo-gui" TIMEOUT 300)
endif()
