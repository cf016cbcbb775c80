# Sanitizers apply to every target below the top level (libraries, tests,
# helpers, tools, fuzzers): one instrumented process must not load an
# uninstrumented library of ours. LIBSMTP_SANITIZE_FLAGS is what an outside
# build (the consumer test) needs to link against these libraries.
if(LIBSMTP_ASAN AND LIBSMTP_TSAN)
  message(FATAL_ERROR "LIBSMTP_ASAN and LIBSMTP_TSAN cannot be combined")
endif()
set(LIBSMTP_SANITIZE_FLAGS "")
if(LIBSMTP_ASAN)
  set(LIBSMTP_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(LIBSMTP_TSAN)
  set(LIBSMTP_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(LIBSMTP_SANITIZE_FLAGS)
  add_compile_options(${LIBSMTP_SANITIZE_FLAGS})
  add_link_options(${LIBSMTP_SANITIZE_FLAGS})
endif()

# A fuzzing build instruments every library for coverage; only the fuzz
# targets link the libFuzzer driver (fuzz/CMakeLists.txt).
if(LIBSMTP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LIBSMTP_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Shared settings for every target of the project.
function(libsmtp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # 32-bit ARM: GCC notes that GCC 7.1 changed how some arguments are passed;
  # everything here is built by one compiler, so the note concerns nothing.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_compile_options(${target} PRIVATE -Wno-psabi)
  endif()
endfunction()

# libsmtp_install_runpath(<target>)
# The installed tree finds its own libraries wherever the prefix is moved to,
# without LD_LIBRARY_PATH: a library looks next to itself ($ORIGIN), a program
# in the library folder relative to its own (bin -> ../lib with GNUInstallDirs).
# The build tree keeps CMake's absolute build RUNPATH. Android loads from the
# app's library folder and Apple uses @loader_path, so neither gets one.
function(libsmtp_install_runpath target)
  if(APPLE OR ANDROID OR NOT UNIX)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
      set(runpath "${CMAKE_INSTALL_FULL_LIBDIR}")
    else()
      file(RELATIVE_PATH rel "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
      set(runpath "$ORIGIN/${rel}")
    endif()
  else()
    set(runpath "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
endfunction()

# libsmtp_library(<name> EXPORT_MACRO_HEADER <h> SOURCES ... HEADERS ...)
# A shared library libsmtp_<name> with hidden visibility, a SOVERSION, the
# alias libsmtp::<name>, and its public headers installed flat in include/libsmtp.
function(libsmtp_library name)
  cmake_parse_arguments(L "" "OUTPUT_NAME" "SOURCES;HEADERS" ${ARGN})
  add_library(${name} SHARED ${L_SOURCES} ${L_HEADERS})
  add_library(libsmtp::${name} ALIAS ${name})
  if(NOT L_OUTPUT_NAME)
    set(L_OUTPUT_NAME smtp_${name})
  endif()
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${L_OUTPUT_NAME}
    EXPORT_NAME ${name}
    AUTOMOC ON)
  # Android packs and loads only lib<name>.so: a versioned soname there would
  # be a DT_NEEDED entry that no app can satisfy.
  if(NOT ANDROID)
    set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/libsmtp>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  libsmtp_warnings(${name})
  libsmtp_install_runpath(${name})
  install(TARGETS ${name} EXPORT libsmtpTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libsmtp)
endfunction()

# libsmtp_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK lock])
# A GoogleTest executable whose cases each run in their own process under ctest.
function(libsmtp_gtest name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest Qt5::Core Qt5::Test Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    LIBSMTP_TEST_DIR="${LIBSMTP_TEST_DIR}"
    LIBSMTP_TEST_PYTHON="${LIBSMTP_TEST_PYTHON}"
    LIBSMTP_BINARY_DIR="${PROJECT_BINARY_DIR}")
  libsmtp_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
