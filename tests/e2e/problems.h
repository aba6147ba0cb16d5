// Test problems for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace orvane::e2e {

// The bytes of a file.
std::string ReadFile(const std::string& path);
// A file of the shared test data ("netlib/afiro.mps").
std::string TestData(const std::string& name);
// A market-split problem (CPLEX LP) that the bundled solver cannot finish quickly: it runs
// until stopped.
std::string MarketSplit(int rows, int cols, unsigned seed);

// The messages of a framed stream (a streamed solve's body): 2-byte headers (bit 15 marks a
// message's last frame), then payloads. A cut-off last message is left out.
std::vector<std::string> Messages(const std::string& body);

}  // namespace orvane::e2e
