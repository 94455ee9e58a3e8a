# Detection of installed application bundles and the probe of a known path (included from
# src/CMakeLists.txt).
add_library(hub_detection STATIC
  ${CMAKE_CURRENT_LIST_DIR}/detection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/macos.cpp)
target_include_directories(hub_detection PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(hub_detection
  PUBLIC hub_manifest_model hub_state_schema semver
  PRIVATE host trace strict_json PkgConfig::PLIST)
