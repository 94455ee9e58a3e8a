# Reconciliation of an install record with what detection found (included from
# src/CMakeLists.txt).
add_library(hub_reconcile STATIC ${CMAKE_CURRENT_LIST_DIR}/reconcile.cpp)
target_include_directories(hub_reconcile PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(hub_reconcile PUBLIC hub_detection hub_state_schema semver PRIVATE strict_json)
