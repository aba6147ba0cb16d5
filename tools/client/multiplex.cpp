/*
 * Turns a byte stream into calls on a sink, in two layers that keep their state between calls.
 * Feed strips the frame headers and passes payload bytes to MessageBytes, which collects them
 * while the head is incomplete and afterwards hands them straight to the sink. ParseHeadLines
 * consumes complete lines until EndHead reports the head, and MessageEnd closes the message after
 * its last frame. The first error is stored, and every later Feed or Finish returns it.
 */
#include "client/multiplex.h"

#include <algorithm>

namespace orvane::client {
namespace {

// A final "fail" carries its header lines and then the message text with no empty line
// between them. Header keys are short lower-case words, so a line that does not start with
// one begins the text.
bool IsPlainSetting(std::string_view line) {
  // "res:X" passes, while "Error: cannot read" does not because of its capital letter.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::all_of(line.begin(), line.begin() + colon, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::optional<std::string> MessageHead::Find(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Result<void> MultiplexDecoder::Stop(Result<void> r) {
  if (!r) failed_ = r.error();
  return r;
}

Result<void> MultiplexDecoder::Feed(std::string_view bytes) {
  if (failed_) return Fail(*failed_);
  while (!bytes.empty()) {
    if (!in_frame_) {
      // The two header bytes may arrive in different calls, so hdr_have_ carries the count over.
      while (hdr_have_ < sizeof hdr_ && !bytes.empty()) {
        hdr_[hdr_have_++] = static_cast<uint8_t>(bytes.front());
        bytes.remove_prefix(1);
      }
      if (hdr_have_ < sizeof hdr_) break;
      hdr_have_ = 0;
      last_frame_ = (hdr_[0] & 0x80) != 0;
      frame_left_ = (static_cast<size_t>(hdr_[0] & 0x7f) << 8) | hdr_[1];
      in_frame_ = true;
      if (!in_message_) {
        in_message_ = true;
        in_head_ = true;
        has_title_ = false;
        head_ = MessageHead();
        head_buf_.clear();
        head_used_ = 0;
      }
    } else {
      size_t n = std::min(frame_left_, bytes.size());
      if (Result<void> r = MessageBytes(bytes.substr(0, n)); !r) return Stop(r);
      bytes.remove_prefix(n);
      frame_left_ -= n;
    }
    // Also reached right after a frame header, so that an empty last frame ends its message
    // without waiting for more input.
    if (in_frame_ && frame_left_ == 0) {
      in_frame_ = false;
      if (last_frame_) {
        if (Result<void> r = MessageEnd(); !r) return Stop(r);
      }
    }
  }
  return {};
}

Result<void> MultiplexDecoder::Finish() {
  if (failed_) return Fail(*failed_);
  // A single header byte counts as a cut too, even between two messages.
  if (in_message_ || hdr_have_ > 0) {
    return Stop(Fail("the reply stream ended in the middle of a message"));
  }
  return {};
}

Result<void> MultiplexDecoder::MessageBytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (!in_head_) return sink_->OnPayload(bytes);
  head_buf_.append(bytes);
  return ParseHeadLines(false);
}

Result<void> MultiplexDecoder::MessageEnd() {
  in_message_ = false;
  if (in_head_) {
    if (Result<void> r = ParseHeadLines(true); !r) return r;
    // The lines just parsed may have ended the head already; only a head without its empty line is
    // still open here.
    if (in_head_) {
      if (Result<void> r = EndHead(""); !r) return r;
    }
  }
  return sink_->OnEnd();
}

// Consumes the complete lines in head_buf_. With at_end set, a remainder without a line end counts
// as a line as well.
Result<void> MultiplexDecoder::ParseHeadLines(bool at_end) {
  size_t start = 0;
  while (start < head_buf_.size()) {
    size_t nl = head_buf_.find('\n', start);
    if (nl == std::string::npos && !at_end) break;
    size_t next = nl == std::string::npos ? head_buf_.size() : nl + 1;
    std::string_view line(head_buf_.data() + start, next - start);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!has_title_) {
      head_.title = std::string(line);
      has_title_ = true;
    } else if (line.empty()) {
      return EndHead(std::string_view(head_buf_).substr(next));
    } else if (head_.title == "fail" && !IsPlainSetting(line)) {
      // Passes on from start, not next: this line is already part of the text, whereas an empty
      // separator line is dropped.
      return EndHead(std::string_view(head_buf_).substr(start));
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      head_.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    start = next;
  }
  head_buf_.erase(0, start);
  // Parsed lines still count, so many short lines reach the limit just as one long line does.
  head_used_ += start;
  if (head_used_ + head_buf_.size() > kMaxHeadSize) {
    return Fail("a message of the reply stream has header lines longer than " +
                std::to_string(kMaxHeadSize) + " bytes");
  }
  return {};
}

Result<void> MultiplexDecoder::EndHead(std::string_view payload) {
  in_head_ = false;
  // Copied first, because payload points into head_buf_, which is cleared next.
  std::string rest(payload);
  head_buf_.clear();
  if (Result<void> r = sink_->OnHead(head_); !r) return r;
  if (!rest.empty()) return sink_->OnPayload(rest);
  return {};
}

}  // namespace orvane::client
