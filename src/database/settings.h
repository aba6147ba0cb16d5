// Where the records live: the engine and the settings each engine needs to be reached. Part of
// the server's configuration (configuration.h holds one), kept here without dependencies so
// that persistence reads its settings without the rest of the configuration.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::database {

struct SqliteSettings {
  std::string Path = "../../var/zelvik/orvane/orvane.db";
};

struct PostgresSettings {
  std::string DatabaseName = "orvane";
  std::string Address = "localhost";
  std::string User = "orvuser";
  std::string Password;
  std::int64_t Port = 5432;
  bool SslMode = false;
};

struct MySqlSettings {
  std::string DatabaseName;
  std::string Address;  // tcp(host:port) or unix(socketpath)
  std::string User;
  std::string Password;
};

struct DatabaseSettings {
  std::string Driver = "Sqlite";
  SqliteSettings Sqlite;
  PostgresSettings Postgres;
  MySqlSettings MySql;
};

}  // namespace orvane::database
