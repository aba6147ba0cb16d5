// The progress line of a streaming solve: the solver's latest figures (elapsed time, nodes,
// incumbent, bound, gap) from its values callbacks, kept on one line of standard error that is
// rewritten in place while the solver log scrolls above it.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

#include "client/multiplex.h"

namespace orvane::client {

// The figures of a solve as its "cb-info" and "cb-intsol" messages report them.
class SolveFigures {
 public:
  // Takes the values of a callback message; false when it is not one that carries figures.
  // Values that do not parse as numbers leave the figure as it was.
  bool Update(const MessageHead& head);

  // "12.3 s  nodes 1520  incumbent 3089  bound 3070.5  gap 0.61%"; "-" stands for a value not
  // known yet (no incumbent, no finite bound).
  std::string Text() const;

 private:
  static constexpr double kNone = std::numeric_limits<double>::infinity();

  double seconds_ = 0;
  std::int64_t nodes_ = 0;
  double incumbent_ = kNone;
  double bound_ = kNone;
};

// One line of a stream that is rewritten in place with "\r". Other output to the stream goes
// between Suspend and Resume, so that it neither runs into the line nor is overwritten by it.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& out) : out_(out) {}
  ~ProgressLine() { Suspend(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Replaces the line's text; it is drawn at once unless the line is suspended.
  void Show(std::string text);
  // Blanks the line and leaves the cursor at its start, for other output.
  void Suspend();
  // The other output ended at the start of a line: the line is drawn again there.
  void Resume();

 private:
  void Draw();

  std::ostream& out_;
  std::string text_;
  bool suspended_ = false;
  size_t drawn_ = 0;  // characters of the line on the screen now
};

}  // namespace orvane::client
