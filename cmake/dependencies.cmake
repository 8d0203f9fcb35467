# All dependencies come from Debian packages (see scripts/setup.sh).
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(OpenSSL REQUIRED)  # libcrypto's SHA-256 for the stage cache keys
find_package(LibXml2 REQUIRED)  # the JUnit report of the tests in a booted image
find_package(Threads REQUIRED)  # recipes load on all cores when listed
find_package(PkgConfig REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)  # checksums of the stage cache's archives
if(NOT TARGET yaml-cpp AND TARGET yaml-cpp::yaml-cpp)
  add_library(yaml-cpp ALIAS yaml-cpp::yaml-cpp)
endif()
