# The hub's compiled-in permission manifests and the resolved grant of the window "main".
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH hub_permissions_include_dir)
add_library(hub_permissions STATIC ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp)
target_include_directories(hub_permissions PUBLIC ${hub_permissions_include_dir})
target_link_libraries(hub_permissions PUBLIC framework_acl)
