# Third-party libraries of the chosen stack, gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(zstd CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(simdjson CONFIG REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(GUI REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

# Public roots embedded in the executable; the system store is never read at run time.
set(LAUNCHER_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle of public roots to embed")

# BLAKE3 from its official C sources, with the x86-64 SIMD units.
file(GLOB _blake3_dirs "/usr/share/cargo/registry/blake3-*/c")
list(SORT _blake3_dirs)
list(POP_BACK _blake3_dirs BLAKE3_DIR)
if(NOT BLAKE3_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
add_library(blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(launcher_deps INTERFACE)
# Asio picks aligned_alloc/free or operator new/delete for its recycled memory by what the standard
# headers included before it declared; one fixed choice keeps every unit on the same pair.
target_compile_definitions(launcher_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(launcher_deps INTERFACE
  Threads::Threads CURL::libcurl OpenSSL::SSL OpenSSL::Crypto zstd::libzstd_shared
  nlohmann_json::nlohmann_json simdjson::simdjson tomlplusplus::tomlplusplus spdlog::spdlog
  PkgConfig::SODIUM PkgConfig::STB PkgConfig::GUI blake3)
