#include "client/progress.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "logging/format.h"

namespace orvane::client {
namespace {

// Sets into to the header's value when it is a number, whole or not as T asks.
template <class T>
void TakeNumber(const MessageHead& head, std::string_view key, T& into) {
  std::optional<std::string> v = head.Find(key);
  if (!v) return;
  T parsed{};
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), parsed);
  if (ec == std::errc() && end == v->data() + v->size()) into = parsed;
}

std::string Number(double v) { return std::isfinite(v) ? logging::Sprintf("%.7g", v) : "-"; }

// The relative gap between incumbent and bound, or "-" when it is not known.
std::string GapText(double incumbent, double bound) {
  if (!std::isfinite(incumbent) || !std::isfinite(bound)) return "-";
  const double diff = std::fabs(incumbent - bound);
  if (diff == 0) return "0%";
  if (incumbent == 0) return "-";
  return logging::Sprintf("%.2f%%", 100 * diff / std::fabs(incumbent));
}

}  // namespace

bool SolveFigures::Update(const MessageHead& head) {
  double seconds = seconds_;
  if (head.title == "cb-info") {
    TakeNumber(head, "time", seconds);
    TakeNumber(head, "nodes", nodes_);
    TakeNumber(head, "primal-bound", incumbent_);
    TakeNumber(head, "dual-bound", bound_);
  } else if (head.title == "cb-intsol") {
    TakeNumber(head, "time", seconds);
    TakeNumber(head, "objective", incumbent_);
  } else {
    return false;
  }
  // A message that was on its way while a later one was sent must not turn the clock back.
  seconds_ = std::max(seconds_, seconds);
  return true;
}

std::string SolveFigures::Text() const {
  return logging::Sprintf("%.1f s  nodes %d  incumbent %s  bound %s  gap %s", seconds_, nodes_,
                          Number(incumbent_), Number(bound_), GapText(incumbent_, bound_));
}

void ProgressLine::Show(std::string text) {
  text_ = std::move(text);
  if (!suspended_) Draw();
}

void ProgressLine::Suspend() {
  suspended_ = true;
  if (drawn_ == 0) return;
  out_ << '\r' << std::string(drawn_, ' ') << '\r' << std::flush;
  drawn_ = 0;
}

void ProgressLine::Resume() {
  suspended_ = false;
  if (!text_.empty()) Draw();
}

void ProgressLine::Draw() {
  std::string line = "\r" + text_;
  // A shorter text leaves no end of the longer one behind.
  if (text_.size() < drawn_) line.append(drawn_ - text_.size(), ' ');
  out_ << line << std::flush;
  drawn_ = text_.size();
}

}  // namespace orvane::client
