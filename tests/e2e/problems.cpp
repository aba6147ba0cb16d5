/*
 * Supplies the end-to-end tests with input files and a generated integer program, and splits
 * framed stream bodies into messages. No function keeps state between calls, so equal arguments
 * give equal problem text.
 */
#include "problems.h"

#include <fstream>
#include <sstream>

namespace orvane::e2e {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TestData(const std::string& name) {
  return ReadFile(std::string(TESTDATA_DIR) + "/" + name);
}

std::string MarketSplit(int rows, int cols, unsigned seed) {
  std::string lp = "Minimize\n obj: 0 x1\nSubject To\n";
  unsigned s = seed;
  for (int i = 0; i < rows; ++i) {
    long sum = 0;
    std::string row = " c" + std::to_string(i) + ":";
    for (int j = 0; j < cols; ++j) {
      // Unsigned arithmetic wraps, so a seed gives the same problem on each run. The coefficient
      // comes from bit 16 up because the low bits of such a generator repeat quickly.
      s = s * 1103515245 + 12345;
      int a = static_cast<int>((s >> 16) % 100);
      sum += a;
      row += " + " + std::to_string(a) + " x" + std::to_string(j + 1);
    }
    // Half the row's sum, rounded down: coefficients 3, 4 and 8 give 7.
    lp += row + " = " + std::to_string(sum / 2) + "\n";
  }
  lp += "Binaries\n";
  for (int j = 0; j < cols; ++j) lp += " x" + std::to_string(j + 1) + "\n";
  return lp + "End\n";
}

std::vector<std::string> Messages(const std::string& body) {
  std::vector<std::string> out;
  std::string current;
  size_t p = 0;
  while (p + 2 <= body.size()) {
    auto b0 = static_cast<unsigned char>(body[p]), b1 = static_cast<unsigned char>(body[p + 1]);
    // The header bytes 0x81 0x02 mean a last frame of 258 payload bytes.
    size_t len = ((b0 & 0x7f) << 8) | b1;
    p += 2;
    if (p + len > body.size()) break;
    current.append(body, p, len);
    p += len;
    if (b0 & 0x80) out.push_back(std::move(current)), current.clear();
  }
  return out;
}

}  // namespace orvane::e2e
