# The install coordinator: per-application locks and the one installer slot (included from
# src/CMakeLists.txt).
add_library(hub_coordinator STATIC ${CMAKE_CURRENT_LIST_DIR}/coordinator.cpp)
target_include_directories(hub_coordinator PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(hub_coordinator PUBLIC hub_operations_error Threads::Threads)
