// Test problems for the end-to-end tests.
#pragma once

#include <string>

namespace orvane::e2e {

// The bytes of a file.
std::string ReadFile(const std::string& path);
// A file of the shared test data ("netlib/afiro.mps").
std::string TestData(const std::string& name);
// A market-split problem (CPLEX LP) that the bundled solver cannot finish quickly: it runs
// until stopped.
std::string MarketSplit(int rows, int cols, unsigned seed);

}  // namespace orvane::e2e
