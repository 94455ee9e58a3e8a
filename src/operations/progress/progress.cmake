# Install progress messages and the sending of them on a request's channel (included from
# src/CMakeLists.txt).
add_library(hub_operations_progress STATIC
  ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit.cpp)
target_include_directories(hub_operations_progress PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(hub_operations_progress PUBLIC hub_operations_error strict_json framework PRIVATE trace)
