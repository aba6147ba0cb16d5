// Names derived from media types and settings: problem files, converter outputs, the solver's
// arguments and its "start" message.
#include <chrono>
#include <cmath>
#include <string>

#include "solverproto/vocabulary.h"
#include "taskman/taskman.h"
#include "utils/text.h"

namespace orvane::taskman {
namespace {

namespace sp = solverproto;

// Both members are views that own nothing; the tables below fill them from string literals, which
// live as long as the program.
struct Pair {
  std::string_view key;
  std::string_view value;
};

// Keys are bare subtypes, matched exactly and with case, so "X-ZELVIK-TASK" finds nothing. Two
// keys may share an extension, as the json and jtask entries do.
constexpr Pair kFormatExt[] = {
    {"x-zelvik-b", ".b"},        {"x-zelvik-lp", ".lp"},     {"x-zelvik-opf", ".opf"},
    {"x-zelvik-ptf", ".ptf"},    {"x-zelvik-cbf", ".cbf"},   {"x-zelvik-mps", ".mps"},
    {"x-zelvik-json", ".jtask"}, {"x-zelvik-task", ".task"}, {"x-zelvik-jtask", ".jtask"},
};

// An empty name (no "+", or nothing after it) means no compression.
constexpr Pair kCompressionExt[] = {{"", ""}, {"gzip", ".gz"}, {"zstd", ".zst"}};

// Returns a pointer into the table rather than the value, because an empty value is a valid hit:
// the key "" yields a pointer to "", while an unknown key yields null.
template <size_t N>
const std::string_view* Find(const Pair (&table)[N], std::string_view key) {
  for (const Pair& p : table) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}

// Seconds, rounded to the nearest whole number with halves away from zero.
std::int64_t RoundSeconds(Duration d) {
  return std::llround(std::chrono::duration<double>(d).count());
}

}  // namespace

// Splits the type at the first '/' and the first '+', then looks up both parts:
// "application/x-zelvik-task+zstd" gives "x-zelvik-task" and "zstd", hence "problem.task.zst".
Result<std::string> ProblemFileName(std::string_view contentType) {
  // Without a '/', find returns npos, and npos + 1 wraps to 0, so the whole string is taken as the
  // subtype.
  std::string_view sub = contentType.substr(contentType.find('/') + 1);
  std::string_view compression;
  if (size_t plus = sub.find('+'); plus != std::string_view::npos) {
    compression = sub.substr(plus + 1);
    sub = sub.substr(0, plus);
  }
  const std::string_view* fext = Find(kFormatExt, sub);
  const std::string_view* cext = Find(kCompressionExt, compression);
  if (fext == nullptr || cext == nullptr) {
    return Fail(InvalidContentType, "Invalid content type: " + std::string(contentType));
  }
  return "problem" + std::string(*fext) + std::string(*cext);
}

Result<std::string> ConverterOutputName(std::string_view fmt) {
  utils::MediaType t = utils::SplitFmt(fmt);
  // Decided before the compression lookup, so "text/plain+gzip" still gives "-.txt".
  if (t.major == "text" && t.minor == "plain") return std::string("-.txt");
  if (t.major != "application") return Fail(MakeError(InvalidSolutionFormatRequested));
  // Looked up before the subtype is examined, so an unknown compression is refused for every
  // application subtype.
  const std::string_view* cext = Find(kCompressionExt, t.ext);
  if (cext == nullptr) return Fail(MakeError(InvalidSolutionFormatRequested));
  if (t.minor == "json" || t.minor == "x-zelvik-json" || t.minor == "x-zelvik-jtask") {
    return "-.jtask" + std::string(*cext);
  }
  if (t.minor == "x-zelvik-task") return "-.task" + std::string(*cext);
  if (t.minor == "x-zelvik-b") return "-.b" + std::string(*cext);
  // Application subtypes not matched above end here; "application/x-zelvik-lp" gives "-.task".
  return std::string("-.task");
}

std::vector<std::string> SolverArgs(const configuration::TasksSettings& tasks) {
  std::vector<std::string> args;
  auto add = [&](const char* flag, std::int64_t value) {
    // Zero or a negative value means no limit: flag and value are both left out, so the list stays
    // in pairs.
    if (value <= 0) return;
    args.emplace_back(flag);
    args.push_back(std::to_string(value));
  };
  // The upload limit holds for what the solver reads too, so a small compressed bomb cannot
  // expand without bound.
  add(sp::kOptLimitSize, tasks.TaskSizeLimit);
  add(sp::kOptLimitItems, tasks.ItemLimit);
  add(sp::kOptLimitNonzeros, tasks.NonzeroLimit);
  add(sp::kOptLimitMem, tasks.MemoryLimit);
  // The value is passed in whole seconds: 2500ms becomes "3".
  if (tasks.TimeLimit.count() > 0) add(sp::kOptLimitTime, RoundSeconds(tasks.TimeLimit));
  if (tasks.CPUTimeLimit.count() > 0) {
    add(sp::kOptLimitCpuTime, RoundSeconds(tasks.CPUTimeLimit));
  }
  return args;
}

std::string StartMessage(std::int64_t solverThreads, CallbackFlags cbflags) {
  std::string m = "start\n";
  if (solverThreads > 0) m += "thread-limit:" + std::to_string(solverThreads) + "\n";
  // Sent whatever the flags are, so CBFlag_LOG_STREAM adds no line of its own.
  m += "callback:STATS\nstream:LOG\n";
  if (cbflags & CBFlag_MSG_STREAM) m += "stream:MSG\n";
  if (cbflags & CBFlag_WRN_STREAM) m += "stream:WRN\n";
  if (cbflags & CBFlag_ERR_STREAM) m += "stream:ERR\n";
  if (cbflags & CBFlag_CB_SIMPLE) m += "callback:SIMPLE\n";
  if (cbflags & CBFlag_CB_VALUES) m += "callback:VALUES\n";
  if (cbflags & CBFlag_RESPONSE) m += "warning:YES\n";
  // The empty line closes the message, also when no optional line was added.
  m += "\n";
  return m;
}

}  // namespace orvane::taskman
