# Included by kiv_add_layers with ${t} = kiv_runtime. RE2 compiles the
# adapters' hint patterns (linear time on outside input). toml++ is compiled
# into kiv_base (base/toml_source.cpp) from its headers alone: its CMake
# target would link the shared library.
kiv_static_lib(kiv::re2 NAMES libre2.a re2 DEPS "Threads::Threads")
target_link_libraries(${t} PUBLIC kiv::re2)
