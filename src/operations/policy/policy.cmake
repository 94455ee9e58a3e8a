# The install policy: pure decisions of the install action (included from src/CMakeLists.txt).
add_library(hub_policy STATIC ${CMAKE_CURRENT_LIST_DIR}/policy.cpp)
target_include_directories(hub_policy PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(hub_policy PUBLIC hub_operations_error hub_detection semver)
