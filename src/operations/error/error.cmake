# The operations' error vocabulary: the operation error, the error payload and the stage,
# action and outcome enumerations (included from src/CMakeLists.txt).
add_library(hub_operations_error STATIC ${CMAKE_CURRENT_LIST_DIR}/error.cpp)
target_include_directories(hub_operations_error PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(hub_operations_error PUBLIC hub_state_schema strict_json nlohmann_json::nlohmann_json PRIVATE fmt::fmt)
