// An incremental decoder of the multiplexed solve reply: framed messages, each a title line,
// header lines "key:value", an empty line and a payload. Bytes are fed as they arrive from
// the network, cut anywhere; payload pieces are handed on at once, so that a log can be shown
// while the solve runs.
//
// Frame: a 2-byte header (bit 7 of byte 0 marks the message's last frame; the other 15 bits
// are the payload length, big-endian), then the payload. A message is the concatenation of its
// frames' payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace orvane::client {

struct MessageHead {
  std::string title;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The value of the first header line with this key.
  std::optional<std::string> Find(std::string_view key) const;
};

// Receives the decoded messages. An error from any call stops the decoder.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // The title and the header lines are complete; the payload follows.
  virtual Result<void> OnHead(const MessageHead& head) = 0;
  // The next piece of the payload (never empty).
  virtual Result<void> OnPayload(std::string_view piece) = 0;
  // The message is complete.
  virtual Result<void> OnEnd() = 0;
};

class MultiplexDecoder {
 public:
  // A title and header lines longer than this are refused: they are never large, and an
  // endless one must not grow without bound.
  static constexpr size_t kMaxHeadSize = 64 * 1024;

  explicit MultiplexDecoder(MessageSink& sink) : sink_(&sink) {}

  // The next bytes of the stream.
  Result<void> Feed(std::string_view bytes);
  // The stream ended: fails when it ended inside a message or a frame header.
  Result<void> Finish();

 private:
  Result<void> MessageBytes(std::string_view bytes);
  Result<void> MessageEnd();
  Result<void> ParseHeadLines(bool at_end);
  Result<void> EndHead(std::string_view payload);
  Result<void> Stop(Result<void> r);

  MessageSink* sink_;
  std::optional<Error> failed_;  // the first error; the decoder is stopped

  // Frame level.
  uint8_t hdr_[2] = {0, 0};
  size_t hdr_have_ = 0;    // header bytes of the next frame received so far
  bool in_frame_ = false;  // a frame header was read; its payload is being received
  size_t frame_left_ = 0;  // payload bytes of the current frame not yet received
  bool last_frame_ = false;
  bool in_message_ = false;

  // Message level.
  bool in_head_ = false;  // the title and header lines are not complete yet
  bool has_title_ = false;
  std::string head_buf_;  // unparsed head bytes (no complete line)
  size_t head_used_ = 0;  // head bytes parsed so far
  MessageHead head_;
};

}  // namespace orvane::client
