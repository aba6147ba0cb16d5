// docs/openapi.yaml against the route table: the router that the server builds registers exactly
// the operations that the document lists, under every combination of the settings that add
// routes. Each operation names the settings it needs in "x-orvane-requires"; the router matches
// exact paths, so a documented path must equal a registered one character for character.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/router.h"
#include "configuration/configuration.h"
#include "database/connection.h"
#include "database/models/migration.h"
#include "metrics/server_metrics.h"
#include "taskman/taskman.h"
#include "utils/text.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Method (lower case, as OpenAPI writes it) and path.
using Operation = std::pair<std::string, std::string>;

// The settings that add routes, under the names the document uses.
struct Settings {
  bool user_api = false;
  bool v0_api = false;
  bool profile = false;
  bool metrics = false;

  bool Holds(const std::string& name) const {
    if (name == "user-api") return user_api;
    if (name == "v0-api") return v0_api;
    if (name == "profile") return profile;
    if (name == "metrics") return metrics;
    ADD_FAILURE() << "x-orvane-requires names an unknown setting: " << name;
    return false;
  }
  std::string Text() const {
    return std::string("user-api=") + (user_api ? "on" : "off") +
           " v0-api=" + (v0_api ? "on" : "off") + " profile=" + (profile ? "on" : "off") +
           " metrics=" + (metrics ? "on" : "off");
  }
};

struct DocumentedOperation {
  Operation op;
  std::vector<std::string> requires_settings;
};

std::vector<DocumentedOperation> ReadDocument(const std::string& file) {
  static const std::set<std::string> kMethods = {"get",     "put",  "post",  "delete",
                                                 "options", "head", "patch", "trace"};
  const YAML::Node doc = YAML::LoadFile(file);
  std::vector<DocumentedOperation> out;
  for (const auto& path : doc["paths"]) {
    for (const auto& entry : path.second) {
      const std::string key = entry.first.as<std::string>();
      if (!kMethods.contains(key)) continue;  // summary, parameters, ... of the path item
      DocumentedOperation d{{key, path.first.as<std::string>()}, {}};
      if (const YAML::Node requires_node = entry.second["x-orvane-requires"]) {
        d.requires_settings = requires_node.as<std::vector<std::string>>();
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::string Join(const std::set<Operation>& ops) {
  std::string out;
  for (const auto& [method, path] : ops) out += "\n  " + method + " " + path;
  return out;
}

class OpenApiTest : public ::testing::Test {
 protected:
  // The router reads the anonymous user from the database while it is built.
  static void SetUpTestSuite() {
    std::string dir = (fs::temp_directory_path() / "orvane-openapi-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    database::DatabaseSettings settings;
    settings.Driver = "sqlite";
    settings.Sqlite.Path = (fs::path(dir_) / "orvane.db").string();
    auto conn = database::Open(settings, database::SqlLogMode::kErrorsButNotFound);
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = std::move(*conn);
    ASSERT_TRUE(models::MigrateModels(*conn_));
    ASSERT_TRUE(models::InitializeUsers(*conn_));
  }

  static void TearDownTestSuite() {
    conn_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // What the server's router registers under these settings (as src/main.cpp builds it). The
  // task manager only has to exist: building the routes starts no job.
  static std::set<Operation> Registered(const Settings& s) {
    configuration::Configuration config;
    config.API.EnableV0API = s.v0_api;
    config.Profile = s.profile;
    config.Http.EnableMetrics = s.metrics;
    api::RouterOptions options = api::RouterOptionsFrom(config);
    options.enable_users = s.user_api;  // the server also needs TLS or --unsafe for these
    metrics::ServerMetrics server_metrics({}, {});
    options.metrics = &server_metrics;
    taskman::TaskManager task_manager(*conn_, config);
    auto router = api::SetupRouter(config.Http, options, *conn_, task_manager, "key");
    EXPECT_TRUE(router) << router.error().text();
    std::set<Operation> out;
    if (!router) return out;
    for (const auto& [method, path] : (*router)->Engine().Routes()) {
      out.emplace(utils::ToLower(method), path);
    }
    return out;
  }

  inline static std::string dir_;
  inline static std::unique_ptr<database::Connection> conn_;
};

TEST_F(OpenApiTest, DocumentListsExactlyTheRegisteredRoutes) {
  const std::vector<DocumentedOperation> doc = ReadDocument(OPENAPI_DOC);
  ASSERT_FALSE(doc.empty());
  for (int bits = 0; bits < 16; ++bits) {
    const Settings s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    SCOPED_TRACE(s.Text());
    std::set<Operation> documented;
    for (const DocumentedOperation& d : doc) {
      bool holds = true;
      for (const std::string& name : d.requires_settings) holds = s.Holds(name) && holds;
      if (holds) documented.insert(d.op);
    }
    const std::set<Operation> registered = Registered(s);
    std::set<Operation> undocumented, unregistered;
    for (const Operation& op : registered) {
      if (!documented.contains(op)) undocumented.insert(op);
    }
    for (const Operation& op : documented) {
      if (!registered.contains(op)) unregistered.insert(op);
    }
    EXPECT_TRUE(undocumented.empty()) << "registered, not in the document:" << Join(undocumented);
    EXPECT_TRUE(unregistered.empty()) << "in the document, not registered:" << Join(unregistered);
  }
}

}  // namespace
}  // namespace orvane
