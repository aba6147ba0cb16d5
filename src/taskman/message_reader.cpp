/*
 * Serves one message from a single buffer, with begin_ and end_ marking the unread bytes. ReadLine
 * and CopyRest both draw on Fill, so payload bytes that arrive together with the headers stay
 * buffered for whoever reads next. ReadHeaders has to consume the empty line first; after that
 * ReadRest, Discard or CopyRest sees only payload.
 */
#include "taskman/message_reader.h"

#include <cstring>

namespace orvane::taskman {

HeaderLine ParseHeaderLine(std::string line) {
  HeaderLine h;
  // Only the first colon splits: "a:b:c" gives key "a" and value "b:c". Spaces are kept.
  size_t colon = line.find(':');
  if (colon != std::string::npos && colon > 0) {
    h.setting.emplace(line.substr(0, colon), line.substr(colon + 1));
  }
  h.line = std::move(line);
  return h;
}

Result<bool> MessageReader::Fill() {
  if (begin_ < end_) return true;
  if (at_end_) return false;
  begin_ = end_ = 0;
  msgio::IoResult r = m_.Read(buf_, sizeof buf_);
  end_ = r.n;
  // The last bytes may arrive together with the end. They are still handed out, and the next call
  // after they are used up returns false.
  if (r.eof()) {
    at_end_ = true;
  } else if (!r.ok()) {
    return Fail(*r.err);
  }
  return end_ > 0 || !at_end_;
}

Result<std::string> MessageReader::ReadLine() {
  std::string line;
  while (true) {
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) return Fail("Unexpected end of message");
    const char* start = buf_ + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - begin_;
    line.append(start, take);
    begin_ += take;
    if (nl) {
      ++begin_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked only after a piece without a newline, so a line may overshoot the limit by up to one
    // buffer.
    if (line.size() > kMaxLine) return Fail("Header line too long");
  }
}

Result<void> MessageReader::ReadHeaders(const std::function<void(const HeaderLine&)>& fn) {
  while (true) {
    auto line = ReadLine();
    if (!line) return Fail(line.error());
    if (line->empty()) return {};
    fn(ParseHeaderLine(std::move(*line)));
  }
}

Result<void> MessageReader::CopyRest(const std::function<Result<void>(const char*, size_t)>& out) {
  while (true) {
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) return {};
    if (begin_ < end_) {
      auto w = out(buf_ + begin_, end_ - begin_);
      // Marked as used before the error check, so a failed piece is not offered again.
      begin_ = end_;
      if (!w) return w;
    }
  }
}

Result<std::string> MessageReader::ReadRest() {
  std::string s;
  auto r = CopyRest([&](const char* p, size_t n) -> Result<void> {
    s.append(p, n);
    return {};
  });
  if (!r) return Fail(r.error());
  return s;
}

Result<void> MessageReader::Discard() {
  return CopyRest([](const char*, size_t) -> Result<void> { return {}; });
}

}  // namespace orvane::taskman
