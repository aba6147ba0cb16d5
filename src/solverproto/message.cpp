/*
 * Reads and writes messages made of a title line, "key:value" header lines, an empty line and a
 * payload. MessageReader pulls bytes from a source through one buffer: fill refills it, readLine
 * cuts lines from it, and CopyRest hands on what remains. Title, headers and rest must be read in
 * that order, because they share a single read position. ReadMessage does so and gathers the parts
 * into a Message.
 */
#include "solverproto/message.h"

#include <algorithm>
#include <cstring>

namespace orvane::solverproto {

HeaderLine ParseHeaderLine(std::string line) {
  HeaderLine h;
  // Only the first colon splits: "a:b:c" gives key "a" and value "b:c". A line with no colon, or
  // starting with one, has no setting but keeps its text.
  size_t colon = line.find(':');
  if (colon != std::string::npos && colon > 0) {
    h.setting.emplace(line.substr(0, colon), line.substr(colon + 1));
  }
  h.line = std::move(line);
  return h;
}

Result<bool> MessageReader::fill() {
  // Refills only once every buffered byte is consumed, so no unread data is overwritten. A read of
  // zero bytes sets at_end_, and the source isn't asked again.
  if (begin_ < end_) return true;
  if (at_end_) return false;
  begin_ = end_ = 0;
  Result<size_t> got = in_.Read(buf_, sizeof buf_);
  if (!got) return Fail(got.error());
  end_ = *got;
  if (end_ == 0) at_end_ = true;
  return end_ > 0;
}

// A line may span several buffers: "ab" followed by "c\r\n" yields "abc". When the input ends
// early, Cutoff::kFails makes it an error; otherwise the partial line is returned, or nullopt if
// no byte was left.
Result<std::optional<std::string>> MessageReader::readLine() {
  std::string line;
  bool any = false;
  while (true) {
    auto more = fill();
    if (!more) return Fail(more.error());
    if (!*more) {
      if (cutoff_ == Cutoff::kFails) return Fail("Unexpected end of message");
      head_ended_ = true;
      if (!any) return std::optional<std::string>();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    any = true;
    const char* start = buf_ + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - begin_;
    // head_ keeps the bytes as received, line endings included, while line loses them.
    head_.append(start, take + (nl ? 1 : 0));
    line.append(start, take);
    begin_ += take;
    if (nl) {
      ++begin_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Bounds the memory that input without a newline can take up.
    if (line.size() > kMaxLine) return Fail("Header line too long");
  }
}

Result<std::string> MessageReader::ReadTitle() {
  auto line = readLine();
  if (!line) return Fail(line.error());
  return line->value_or("");
}

Result<void> MessageReader::ReadHeaders(const std::function<void(const HeaderLine&)>& fn) {
  while (!head_ended_) {
    auto line = readLine();
    if (!line) return Fail(line.error());
    if (!*line) break;
    if ((*line)->empty()) {
      // The empty line is already consumed, so the next read starts at the payload.
      head_ended_ = true;
      break;
    }
    fn(ParseHeaderLine(std::move(**line)));
  }
  return {};
}

Result<void> MessageReader::CopyRest(const std::function<Result<void>(const char*, size_t)>& out) {
  while (true) {
    auto more = fill();
    if (!more) return Fail(more.error());
    if (!*more) return {};
    auto w = out(buf_ + begin_, end_ - begin_);
    // The chunk counts as consumed even when out fails.
    begin_ = end_;
    if (!w) return w;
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

std::string Message::Header(std::string_view key) const {
  // With repeated keys the first one wins, and a missing key looks the same as an empty value.
  // HasHeader, in contrast, checks every repetition.
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

bool Message::HasHeader(std::string_view key, std::string_view value) const {
  for (const auto& [k, v] : headers) {
    if (k == key && v == value) return true;
  }
  return false;
}

Result<Message> ReadMessage(msgio::Source& in, Cutoff cutoff) {
  MessageReader mr(in, cutoff);
  Message m;
  auto title = mr.ReadTitle();
  if (!title) return Fail(title.error());
  m.title = std::move(*title);
  auto h = mr.ReadHeaders([&](const HeaderLine& l) {
    if (l.setting) m.headers.push_back(*l.setting);
  });
  if (!h) return Fail(h.error());
  auto payload = mr.ReadRest();
  if (!payload) return Fail(payload.error());
  m.payload = std::move(*payload);
  return m;
}

Result<Message> ParseMessage(std::string_view body) {
  TextSource in(body);
  // Text that stops within the header is accepted: "title" alone gives a message without headers
  // or payload.
  return ReadMessage(in, Cutoff::kEndsHeader);
}

Result<size_t> TextSource::Read(void* buf, size_t n) {
  size_t k = std::min(n, rest_.size());
  if (k > 0) std::memcpy(buf, rest_.data(), k);
  rest_.remove_prefix(k);
  return k;
}

std::string FormatMessage(std::string_view title,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view payload) {
  std::string out(title);
  out += '\n';
  for (const auto& [k, v] : headers) {
    out += k;
    out += ':';
    out += v;
    out += '\n';
  }
  // Written even without headers or payload, since this line ends the header. Nothing is escaped,
  // so title, keys and values must not contain newlines.
  out += '\n';
  out += payload;
  return out;
}

}  // namespace orvane::solverproto
