# Install-state and journal records with their JSON forms (included from src/CMakeLists.txt).
add_library(hub_state_schema STATIC ${CMAKE_CURRENT_LIST_DIR}/schema.cpp)
target_include_directories(hub_state_schema PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(hub_state_schema PUBLIC strict_json)
