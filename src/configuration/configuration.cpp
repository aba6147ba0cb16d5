/*
 * Holds one process-wide configuration record, built with defaults on first use.
 */
#include "configuration/configuration.h"

namespace orvane::configuration {

Configuration& GetConfig() {
  static Configuration config;
  return config;
}

}  // namespace orvane::configuration
