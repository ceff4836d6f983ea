# The library as a package: `cmake --install` puts the static libraries, the public headers
# and a CMake package config under the prefix, so that another project can write
#   find_package(Quorvane CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE Quorvane::peer)
# Included once every library target exists.
include(CMakePackageConfigHelpers)

# Libraries of the package, lowest layer first (whichever of them this tree has). The update
# server's own library is part of the server program, not of the package.
set(QV_PACKAGE_LIBRARIES platform serialize secure reliability patch peer filetransfer autopatcher)

# The public API: the headers a program that drives a peer includes, and every header they
# include. None of them may include a header that is not listed: scripts/test compiles each
# one on its own against an install. The file-transfer and autopatcher headers are not
# listed yet: they include the platform's containers (FileList.h, FileListTransfer.h) and the
# patch worker's threads (AutopatcherClientCallback.h), which are no part of the API.
set(QV_PUBLIC_HEADERS
    peer/NetPeerInterface.h
    peer/PluginInterface.h
    peer/InboundPacket.h
    peer/MessageIdentifiers.h
    peer/PacketPriority.h
    peer/SocketBinding.h
    reliability/PacketPriority.h
    reliability/PartProgress.h
    reliability/ConnectionStats.h
    reliability/PacingKind.h
    serialize/BitBuffer.h
    serialize/SystemAddress.h
    serialize/NetworkIDManager.h
    platform/Clock.h
    platform/MemoryHooks.h)

# Outside packages that the libraries link, and the package that provides each target; the
# config finds them again in the program that uses the install.
set(QV_PACKAGE_DEPENDENCIES "Threads::Threads=Threads" "BZip2::BZip2=BZip2" "Divsufsort::divsufsort=Divsufsort")

set(QV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvane)

set(packageTargets)
set(packageFindDependencies)
foreach(lib ${QV_PACKAGE_LIBRARIES})
  if(NOT TARGET qv_${lib})
    continue()
  endif()
  list(APPEND packageTargets qv_${lib})
  # A static library hands its private dependencies on to whoever links it.
  get_target_property(linked qv_${lib} LINK_LIBRARIES)
  if(NOT linked)
    continue()
  endif()
  foreach(dependency ${linked})
    if(dependency MATCHES "^qv_")
      continue()
    endif()
    set(package "")
    foreach(pair ${QV_PACKAGE_DEPENDENCIES})
      string(REPLACE "=" ";" pair "${pair}")
      list(GET pair 0 target)
      if(dependency STREQUAL target)
        list(GET pair 1 package)
      endif()
    endforeach()
    if(package STREQUAL "")
      message(FATAL_ERROR "qv_${lib} links '${dependency}', which the installed package could not find again: "
                          "add its CMake target and package to QV_PACKAGE_DEPENDENCIES in cmake/QvInstall.cmake")
    endif()
    list(APPEND packageFindDependencies ${package})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES packageFindDependencies)
set(QV_PACKAGE_FIND_DEPENDENCIES "")
foreach(package ${packageFindDependencies})
  string(APPEND QV_PACKAGE_FIND_DEPENDENCIES "find_dependency(${package})\n")
endforeach()

install(TARGETS ${packageTargets} EXPORT QuorvaneTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(header ${QV_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${QV_INSTALL_INCLUDEDIR}/${folder})
endforeach()
install(EXPORT QuorvaneTargets NAMESPACE Quorvane:: FILE QuorvaneTargets.cmake DESTINATION ${QV_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvaneConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuorvaneConfig.cmake
                              INSTALL_DESTINATION ${QV_INSTALL_CMAKEDIR})
# 0.x releases promise nothing across minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorvaneConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorvaneConfig.cmake ${PROJECT_BINARY_DIR}/QuorvaneConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/FindDivsufsort.cmake
        DESTINATION ${QV_INSTALL_CMAKEDIR})
