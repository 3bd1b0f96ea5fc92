# cmake --install: the shared library, the public headers and a package config,
# so that a consumer's find_package(vyruntime) gives vyruntime::vyruntime.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VY_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vyruntime)

install(TARGETS vyruntime EXPORT vyruntimeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vyruntime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vyruntime
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT vyruntime FILES_MATCHING PATTERN "*.h")
install(EXPORT vyruntimeTargets NAMESPACE vyruntime::
  DESTINATION ${VY_INSTALL_CMAKEDIR} COMPONENT vyruntime)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vyruntimeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vyruntimeConfig.cmake
  INSTALL_DESTINATION ${VY_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vyruntimeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vyruntimeConfig.cmake ${PROJECT_BINARY_DIR}/vyruntimeConfigVersion.cmake
  DESTINATION ${VY_INSTALL_CMAKEDIR} COMPONENT vyruntime)
