# The Windows build: kestrel.exe, kestrel-dump.exe and kestrel-make.exe, a zip of them with
# their documents, and their tests, run under wine by a host build of the
# test suite.

target_sources(kestrel_os PRIVATE
  os/windows_common.cpp
  os/sink_windows.cpp
  os/memory_windows.cpp
  os/source_windows.cpp
  os/mapped_read_windows.cpp
  os/utf16_windows.cpp
  os/parallel_windows.cpp
  os/memory_ahead_none.cpp
)

# mingw-w64 keeps the stack protector and the checked copies of the release
# flags in libssp, which every library of the tree needs after it on the link line.
target_link_libraries(kestrel_base INTERFACE ssp)

# The programs that go into the zip, each with its Windows entry.
set(KESTREL_WINDOWS_PROGRAMS kestrel kestrel-dump kestrel-make)
add_executable(kestrel app/main_windows.cpp)
add_executable(kestrel-dump dump/main_windows.cpp)
add_executable(kestrel-make make/main_windows.cpp)
target_link_libraries(kestrel PRIVATE kestrel_app)
target_link_libraries(kestrel-dump PRIVATE kestrel_dump_front_end)
target_link_libraries(kestrel-make PRIVATE kestrel_make)
foreach(program ${KESTREL_WINDOWS_PROGRAMS})
  # wmain takes the arguments in UTF-16; a static exe needs no DLL beside it.
  target_link_options(${program} PRIVATE -municode -static)
endforeach()

# The man pages, rendered to plain text on the build host for those without man.
string(TIMESTAMP KESTREL_DATE "%Y-%m-%d" UTC)
find_program(GROFF groff REQUIRED)
set(man_texts)
foreach(program ${KESTREL_WINDOWS_PROGRAMS})
  configure_file(doc/${program}.1.in ${program}.1 @ONLY)
  add_custom_command(
    OUTPUT ${program}.txt
    COMMAND ${GROFF} -man -Tascii -P-cbou ${program}.1 > ${program}.txt
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${program}.1
    COMMENT "Rendering the ${program} man page to text")
  list(APPEND man_texts ${CMAKE_CURRENT_BINARY_DIR}/${program}.txt)
endforeach()
add_custom_target(man_text ALL DEPENDS ${man_texts})

install(TARGETS ${KESTREL_WINDOWS_PROGRAMS} RUNTIME DESTINATION .)
install(FILES README.md ${man_texts} DESTINATION .)
# The README sends its reader to the guide and shows the page's pictures, by paths under doc/.
file(GLOB pictures ${CMAKE_CURRENT_SOURCE_DIR}/doc/*.png)
install(FILES doc/GUIDE.md ${pictures} DESTINATION doc)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
  install(FILES LICENSE DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VENDOR "kestrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "embed a file in a Palm OS database (PDB) file")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(KESTREL_BUILD_TESTS)
  enable_testing()
  include(ExternalProject)
  include(GoogleTest)
  # The suite and the Linux kestrel it compares against are built for the
  # build host, with its own compiler, beside the Windows build.
  set(host_dir ${CMAKE_CURRENT_BINARY_DIR}/host)
  set(wine_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)
  ExternalProject_Add(host_tests
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    BINARY_DIR ${host_dir}
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=Release
      -DKESTREL_WINDOWS_BINARY=$<TARGET_FILE:kestrel>
      -DKESTREL_WINDOWS_DUMP_BINARY=$<TARGET_FILE:kestrel-dump>
      -DKESTREL_WINE_PREFIX=${wine_prefix}
    BUILD_BYPRODUCTS ${host_dir}/kestrel_tests
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    DEPENDS kestrel kestrel-dump)
  add_executable(host_kestrel_tests IMPORTED)
  set_property(TARGET host_kestrel_tests PROPERTY IMPORTED_LOCATION ${host_dir}/kestrel_tests)
  # The suite is the build host's own program, which starts wine itself.
  set_property(TARGET host_kestrel_tests PROPERTY CROSSCOMPILING_EMULATOR "")

  # The first start of a wine prefix takes seconds: it is made once, before every other test.
  add_test(NAME wine_prefix COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine_prefix.sh ${wine_prefix})
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine SKIP_RETURN_CODE 77)
  # The platform layer's own tests as Windows code, run by the preset's emulator, wine.
  add_executable(os_tests tests/os_test.cpp)
  target_link_libraries(os_tests PRIVATE kestrel_os)
  target_include_directories(os_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_options(os_tests PRIVATE -static)
  add_test(NAME os_tests COMMAND os_tests)
  set_tests_properties(os_tests PROPERTIES
    FIXTURES_REQUIRED wine
    ENVIRONMENT "WINEPREFIX=${wine_prefix};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
  gtest_add_tests(TARGET host_kestrel_tests
    SOURCES tests/end_to_end_test.cpp tests/source_date_epoch_test.cpp tests/windows_test.cpp
    TEST_PREFIX windows.
    TEST_LIST windows_tests)
  set_tests_properties(${windows_tests} PROPERTIES
    FIXTURES_REQUIRED wine
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
