# Included by kiv_add_layers with ${t} = kiv_store.
target_link_libraries(${t} PUBLIC kiv::sqlite3)
