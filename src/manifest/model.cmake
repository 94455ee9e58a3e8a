# Catalogue record types and their JSON forms (included from src/CMakeLists.txt).
add_library(hub_manifest_model STATIC ${CMAKE_CURRENT_LIST_DIR}/model.cpp)
target_include_directories(hub_manifest_model PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(hub_manifest_model PUBLIC strict_json)
