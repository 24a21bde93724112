# Installation: the library, its platform stand-ins, the preload (libymalloc_preload.so, target
# ymalloc::ymalloc_preload, pkg-config ymalloc_preload, whose variable "preload" is the path to put
# in LD_PRELOAD), the public headers (the C interface, the header-only C++ layer over it, the
# runtime's yruntime.h, which declares ythread_state, and ymalloc_preload.h), a CMake package
# (find_package(ymalloc CONFIG), target
# ymalloc::ymalloc) and a pkg-config file.
include(CMakePackageConfigHelpers)

get_property(platform_targets GLOBAL PROPERTY YMALLOC_PLATFORM_TARGETS)
install(TARGETS ymalloc ymalloc_report ymalloc_preload ${platform_targets}
  EXPORT ymallocTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/infra/ymalloc/include/ymalloc.h
  ${PROJECT_SOURCE_DIR}/infra/ymalloc/include/ymalloc.hpp
  ${PROJECT_SOURCE_DIR}/infra/ymalloc/platform/yruntime.h
  ${PROJECT_SOURCE_DIR}/infra/ymalloc_report/include/ymalloc_report.h
  ${PROJECT_SOURCE_DIR}/infra/ymalloc_preload/include/ymalloc_preload.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ymallocTargets
  NAMESPACE ymalloc::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ymalloc)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ymallocConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ymallocConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ymalloc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ymallocConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ymallocConfig.cmake ${PROJECT_BINARY_DIR}/ymallocConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ymalloc)

file(RELATIVE_PATH YMALLOC_PC_PREFIX_REL "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ymalloc.pc.in ${PROJECT_BINARY_DIR}/ymalloc.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/ymalloc_report.pc.in ${PROJECT_BINARY_DIR}/ymalloc_report.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/ymalloc_preload.pc.in ${PROJECT_BINARY_DIR}/ymalloc_preload.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ymalloc.pc ${PROJECT_BINARY_DIR}/ymalloc_report.pc ${PROJECT_BINARY_DIR}/ymalloc_preload.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
