// What the fuzz targets share: the input as text, split into lines or fields, and checks of
// properties that must hold for every input (a failed one is a crash that libFuzzer keeps).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of text between separators; an empty text gives one empty piece.
inline std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (true) {
    size_t at = text.find(separator);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Stops the run with a message when a property does not hold.
inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A descriptor that reads the text from its start, as a pipe whose writer wrote it all and
// closed would; the caller closes it.
inline int MemoryFile(std::string_view text) {
  int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  Check(fd >= 0, "memfd_create");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    Check(n > 0, "write to the memory file");
    done += static_cast<size_t>(n);
  }
  Check(::lseek(fd, 0, SEEK_SET) == 0, "lseek");
  return fd;
}

}  // namespace orvane::fuzz
