# Compiler warnings and sanitizers shared by every target of the project.

set(QV_WARNING_FLAGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wcast-align -Wformat=2)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(QV_WARNING_FLAGS -Wall -Wextra -Wshadow-uncaptured-local -Wnon-virtual-dtor -Wformat=2)
endif()
if(QV_WERROR)
  list(APPEND QV_WARNING_FLAGS -Werror)
endif()

if(QV_SANITIZE)
  add_compile_options(-fsanitize=${QV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QV_SANITIZE})
endif()

if(QV_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QV_BUILD_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage instrumentation for the libraries; the harnesses link the fuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

include(GNUInstallDirs)
# Where the installed package keeps the headers, so that "peer/NetPeerInterface.h" reads the
# same inside this build and in a program built against the install.
set(QV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/quorvane)

# qv_library(name SOURCES ... PUBLIC_DEPS ... PRIVATE_DEPS ...)
# A static library for one src/ folder; its headers are included as "<folder>/Header.h".
# qv_peer is also Quorvane::peer, the name the installed package gives it, so code written
# against the package builds inside this tree unchanged.
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(qv::${name} ALIAS ${name})
  string(REGEX REPLACE "^qv_" "" exportName ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${exportName})
  add_library(Quorvane::${exportName} ALIAS ${name})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
                                            $<INSTALL_INTERFACE:${QV_INSTALL_INCLUDEDIR}>)
  # What the public headers need from a program that includes them.
  target_compile_features(${name} PUBLIC cxx_std_17)
  target_compile_options(${name} PRIVATE ${QV_WARNING_FLAGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# qv_program(name SOURCES ... DEPS ...): an executable of the project with the project's warnings.
function(qv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# qv_all_libraries(out): every library target of the project that exists, highest layer first,
# for harnesses and benchmarks that may use any of them.
function(qv_all_libraries out)
  set(libs)
  foreach(lib qv_server qv_autopatcher qv_release qv_filetransfer qv_peer qv_patch qv_reliability qv_secure qv_serialize qv_platform)
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
