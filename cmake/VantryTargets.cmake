# Helpers that turn a folder of sources into a target, so adding a file needs no
# build-file edit. Each subsystem is its own static library: a fault in one folder
# never stops another folder's targets from building.

# vantry_library(NAME DIR <dir> [EXCLUDE <file>...] DEPS <targets...>)
# Builds every .cpp directly in DIR into a static library NAME (an interface library
# while the folder has no sources yet).
function(vantry_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE;INCLUDES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${ARG_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    target_include_directories(${name} INTERFACE ${ARG_INCLUDES})
  endif()
endfunction()

# vantry_test(NAME DIR <dir> [SERIAL] [TIMEOUT <s>] DEPS <targets...>)
# Builds every .cpp in DIR into one GoogleTest executable NAME and registers its tests
# with CTest. SERIAL tests (timing-sensitive network measurements) never run alongside
# other tests. Tests run with the test folder's `fixtures/` path in VANTRY_FIXTURES.
function(vantry_test name)
  cmake_parse_arguments(ARG "SERIAL" "DIR;TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gmock_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VANTRY_FIXTURES="${ARG_DIR}/fixtures"
    VANTRY_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTRY_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  # No test reaches the session bus of whoever runs the suite (a companion started there
  # would put its name and tray icon on a real desktop); the tests that need one start
  # their own and name it.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial}
               ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vantry-tests-name-their-own-bus")
endfunction()
