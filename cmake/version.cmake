# The version every program and package reports: the project's version, plus "+g<commit>" and
# "-dirty" when built from a git checkout. A source archive has no .git and reports the plain
# version. Worked out at configure time, which the top-level Makefile runs on every build.
set(KAVO_VERSION ${PROJECT_VERSION})
# Only this tree's own .git: an unpacked archive may sit inside someone else's checkout.
if(EXISTS ${CMAKE_SOURCE_DIR}/.git)
  find_package(Git QUIET)
  if(GIT_FOUND)
    # --exclude=* ignores tags, so the result is always the bare commit.
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} describe --always --dirty --abbrev=7 --exclude=*
      OUTPUT_VARIABLE kavo_commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kavo_git_status ERROR_QUIET)
    if(kavo_git_status EQUAL 0 AND kavo_commit)
      string(REGEX REPLACE "^([0-9a-f]+)" "+g\\1" kavo_suffix "${kavo_commit}")
      string(APPEND KAVO_VERSION "${kavo_suffix}")
    endif()
  endif()
endif()
message(STATUS "kavo-loader version ${KAVO_VERSION}")
