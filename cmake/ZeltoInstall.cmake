# cmake --install: headers, libzeltosdk.so with its soname links, a CMake
# package (find_package(zeltosdk) -> zeltosdk::zeltosdk) and zeltosdk.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZELTO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zeltosdk)

install(TARGETS zeltosdk EXPORT zeltosdkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zeltosdk
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(FILES ${ZELTO_GENERATED_INCLUDE}/zeltosdk/zeltosdk_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zeltosdk)
install(EXPORT zeltosdkTargets NAMESPACE zeltosdk:: DESTINATION ${ZELTO_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zeltosdkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/zeltosdkConfig.cmake
  INSTALL_DESTINATION ${ZELTO_CMAKE_DIR})
# The soname carries major.minor, so only those have to match.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/zeltosdkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/zeltosdkConfig.cmake
              ${CMAKE_BINARY_DIR}/package/zeltosdkConfigVersion.cmake
  DESTINATION ${ZELTO_CMAKE_DIR})

# The .pc file finds the prefix relative to itself: the tree may be installed
# with --prefix elsewhere than configured, or moved.
file(RELATIVE_PATH ZELTO_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" ZELTO_PC_TO_PREFIX "${ZELTO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zeltosdk.pc.in
  ${CMAKE_BINARY_DIR}/package/zeltosdk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/zeltosdk.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The command-line tools, when they are part of this build.
foreach(_tool zelto-cli zelto-devserver)
  if(TARGET ${_tool})
    # Installed next to the library: find it relative to the binary.
    set_target_properties(${_tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The Python package (bindings/python), in Debian's layout below the prefix.
# _installed.py tells it where the library is, relative to itself, so that a
# moved prefix still works.
set(ZELTO_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
    "Where cmake --install puts the Python package zeltosdk, relative to the prefix")
file(RELATIVE_PATH ZELTO_PY_TO_LIBDIR /p/${ZELTO_PYTHON_INSTALL_DIR}/zeltosdk /p/${CMAKE_INSTALL_LIBDIR})
set(ZELTO_SONAME libzeltosdk.so.${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/zeltosdk_installed.py.in
  ${CMAKE_BINARY_DIR}/package/python/_installed.py @ONLY)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/zeltosdk
  DESTINATION ${ZELTO_PYTHON_INSTALL_DIR}
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
install(FILES ${CMAKE_BINARY_DIR}/package/python/_installed.py
  DESTINATION ${ZELTO_PYTHON_INSTALL_DIR}/zeltosdk)
