// The descriptor table of the configuration record: one node per section or key, in
// declaration order, with its kind, documentation text, path marker and storage. Both the
// reading walk and the help/writer walks are driven by it.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "configuration/configuration.h"

namespace orvane::configuration {

enum class Kind { kBool, kInt32, kInt, kInt64, kDuration, kSize, kText, kTextList, kSection };

using Storage = std::variant<std::monostate, bool*, std::int32_t*, std::int64_t*, Duration*,
                             std::string*, std::vector<std::string>*>;

struct FieldNode {
  std::string name;
  Kind kind;
  std::string doc;
  bool path = false;
  Storage storage;
  std::vector<FieldNode> children;  // sections only
};

// The nodes of the whole record, pointing into c.
std::vector<FieldNode> DescribeFields(Configuration& c);

}  // namespace orvane::configuration
