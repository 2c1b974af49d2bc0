# Included by kiv_add_layers with ${t} = kiv_base.
target_compile_definitions(${t} PUBLIC KIV_VERSION="${PROJECT_VERSION}")
target_link_libraries(${t} PUBLIC nlohmann_json::nlohmann_json fmt::fmt-header-only kiv::sodium kiv::icuuc Threads::Threads)
