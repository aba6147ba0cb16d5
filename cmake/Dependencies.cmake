# Every third-party library comes from a Debian package installed by scripts/install-deps.
# A missing one names the package to install.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

macro(orvane_require_pkg var module package)
  pkg_check_modules(${var} IMPORTED_TARGET ${module})
  if(NOT ${var}_FOUND)
    message(FATAL_ERROR "Missing library ${module}: install the Debian package ${package} "
                        "(scripts/install-deps does)")
  endif()
endmacro()

orvane_require_pkg(TOMLPP tomlplusplus libtomlplusplus-dev)
orvane_require_pkg(OPENSSL openssl libssl-dev)
orvane_require_pkg(ZSTD libzstd libzstd-dev)
orvane_require_pkg(ZLIB zlib zlib1g-dev)

find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  message(FATAL_ERROR "Missing library nlohmann-json: install the Debian package nlohmann-json3-dev")
endif()

if(ORVANE_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "Missing GoogleTest: install the Debian packages libgtest-dev libgmock-dev")
  endif()
endif()
