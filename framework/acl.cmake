# The permission authority: manifests, resolved permission data and the per-request check.
add_library(framework_acl STATIC ${CMAKE_CURRENT_LIST_DIR}/src/acl.cpp)
target_include_directories(framework_acl PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(framework_acl PUBLIC nlohmann_json::nlohmann_json)
