#include "configuration/commands.h"

namespace orvane::configuration {

// Libraries linked into the server binary, in order of module path.
const char* const kDependencyReport = R"(

github.com/SOCI/soci

  - github.com/SOCI/soci
  - 4.0.3
  - [BSL-1.0](https://github.com/SOCI/soci/blob/master/LICENSE_1_0.txt)


github.com/facebook/zstd

  - github.com/facebook/zstd
  - 1.5.4
  - [BSD-3-Clause](https://github.com/facebook/zstd/blob/dev/LICENSE)


github.com/madler/zlib

  - github.com/madler/zlib
  - 1.2.13
  - [Zlib](https://github.com/madler/zlib/blob/master/LICENSE)


github.com/mariadb-corporation/mariadb-connector-c

  - github.com/mariadb-corporation/mariadb-connector-c
  - 3.3 (MariaDB 10.11)
  - [LGPL-2.1](https://github.com/mariadb-corporation/mariadb-connector-c/blob/3.3/COPYING.LIB)


github.com/marzer/tomlplusplus

  - github.com/marzer/tomlplusplus
  - 3.3.0
  - [MIT](https://github.com/marzer/tomlplusplus/blob/master/LICENSE)


github.com/nlohmann/json

  - github.com/nlohmann/json
  - 3.11.2
  - [MIT](https://github.com/nlohmann/json/blob/develop/LICENSE.MIT)


github.com/openssl/openssl

  - github.com/openssl/openssl
  - 3.0
  - [Apache-2.0](https://www.openssl.org/source/license.html)


postgresql.org/libpq

  - postgresql.org/libpq
  - 15
  - [PostgreSQL](https://www.postgresql.org/about/licence/)


sqlite.org/sqlite

  - sqlite.org/sqlite
  - 3.40.1
  - [blessing](https://www.sqlite.org/copyright.html)


www.boost.org/boost

  - www.boost.org/boost
  - 1.74.0
  - [BSL-1.0](https://www.boost.org/LICENSE_1_0.txt)
)";

}  // namespace orvane::configuration
