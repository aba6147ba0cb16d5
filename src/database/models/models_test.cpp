#include "database/models/models.h"

#include <gtest/gtest.h>

#include "database/models/testing/engines.h"

namespace orvane::models {
namespace {
}  // namespace
}  // namespace orvane::models
