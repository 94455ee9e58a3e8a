# The process catalogue: compiled-in and remote catalogue, the process-wide cache, lookup
# (included from src/CMakeLists.txt).
add_library(hub_manifest STATIC
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_fetch.cpp)
target_include_directories(hub_manifest
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..
  PRIVATE ${CMAKE_BINARY_DIR}/src/generated)
target_link_libraries(hub_manifest
  PUBLIC hub_manifest_model strict_json trace
  PRIVATE http_client fmt::fmt)
