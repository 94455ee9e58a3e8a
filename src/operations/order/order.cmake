# The application list in display order (manifest::get_apps) and the command that stores the
# custom order (operations::order::set_app_order); both read apps.json, so they sit above the
# install-state store, which itself depends on the catalogue (included from src/CMakeLists.txt).
add_library(hub_order STATIC
  ${CMAKE_CURRENT_LIST_DIR}/order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../manifest/app_list.cpp)
target_include_directories(hub_order PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(hub_order
  PUBLIC hub_manifest hub_state hub_manifest_model hub_state_schema
  PRIVATE host trace)
