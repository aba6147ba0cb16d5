#include "zelvik/readers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <CoinError.hpp>
#include <CoinFinite.hpp>
#include <CoinLpIO.hpp>
#include <CoinMessageHandler.hpp>
#include <CoinMpsIO.hpp>
#include <CoinPackedMatrix.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

namespace orvane::zelvik {

namespace {

// The COIN-OR readers only read named files, so the data goes through a private temporary
// file whose name ends in the extension the reader insists on.
class TempFile {
 public:
  static Result<TempFile> Create(std::string_view data, const char* suffix) {
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                       "/zelvik-problem-XXXXXX" + suffix;
    int fd = mkstemps(path.data(), static_cast<int>(std::strlen(suffix)));
    if (fd < 0) return Fail(std::string("Cannot create temporary file: ") + strerror(errno));
    TempFile f(path);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fd);
        return Fail(std::string("Cannot write temporary file: ") + strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) return Fail(std::string("Cannot write temporary file: ") + strerror(errno));
    return f;
  }
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Collects the reader's messages so that a failure can say what was wrong.
class CollectingHandler : public CoinMessageHandler {
 public:
  CollectingHandler() { setLogLevel(1); }
  CoinMessageHandler* clone() const override { return new CollectingHandler(*this); }
  int print() override {
    // Only warnings and errors (numbered from 3000) say what is wrong.
    if (currentMessage().externalNumber() >= 3000 && text_.size() < 4000) {
      text_ += messageBuffer();
      text_ += '\n';
    }
    return 0;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

double FromCoin(double v) {
  if (v >= COIN_DBL_MAX) return kInf;
  if (v <= -COIN_DBL_MAX) return -kInf;
  return v;
}

// CoinMpsIO and CoinLpIO offer the same read-side interface.
template <class Reader>
Problem Extract(const Reader& r, double offset) {
  Problem p;
  const char* name = r.getProblemName();
  p.name = name != nullptr ? name : "";
  p.objective_offset = offset;
  int ncols = r.getNumCols();
  int nrows = r.getNumRows();
  p.columns.resize(ncols);
  for (int j = 0; j < ncols; ++j) {
    Column& c = p.columns[j];
    c.name = r.columnName(j);
    c.lower = FromCoin(r.getColLower()[j]);
    c.upper = FromCoin(r.getColUpper()[j]);
    c.objective = r.getObjCoefficients()[j];
    c.type = r.isInteger(j) ? VarType::kInteger : VarType::kContinuous;
  }
  p.rows.resize(nrows);
  for (int i = 0; i < nrows; ++i) {
    p.rows[i].name = r.rowName(i);
    p.rows[i].lower = FromCoin(r.getRowLower()[i]);
    p.rows[i].upper = FromCoin(r.getRowUpper()[i]);
  }
  const CoinPackedMatrix* m = r.getMatrixByCol();
  p.entries.reserve(m->getNumElements());
  for (int j = 0; j < m->getMajorDim(); ++j) {
    CoinBigIndex start = m->getVectorStarts()[j];
    for (int k = 0; k < m->getVectorLengths()[j]; ++k) {
      p.entries.push_back({m->getIndices()[start + k], j, m->getElements()[start + k]});
    }
  }
  return p;
}

// The MPS reader ignores the OBJSENSE section (and misreads its one-line form), so the section
// is taken out here: either "OBJSENSE MAX" on one line or "OBJSENSE" with the sense on the
// next line. Returns the sense; `data` loses the section's lines.
ObjSense TakeMpsSense(std::string& data) {
  auto upper = [](std::string w) {
    for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return w;
  };
  ObjSense sense = ObjSense::kMinimize;
  size_t pos = 0;
  size_t section_start = std::string::npos;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    end = end == std::string::npos ? data.size() : end + 1;
    std::istringstream words(data.substr(pos, end - pos));
    std::string first, second;
    words >> first >> second;
    first = upper(first);
    if (first.empty() || first[0] == '*') {
      pos = end;
      continue;
    }
    if (section_start != std::string::npos) {
      // The line after "OBJSENSE" holds the sense.
      sense = first.rfind("MAX", 0) == 0 ? ObjSense::kMaximize : ObjSense::kMinimize;
      data.erase(section_start, end - section_start);
      break;
    }
    if (first == "OBJSENSE") {
      if (!second.empty()) {
        sense = upper(second).rfind("MAX", 0) == 0 ? ObjSense::kMaximize : ObjSense::kMinimize;
        data.erase(pos, end - pos);
        break;
      }
      section_start = pos;
    } else if (first == "ROWS" || first == "COLUMNS") {
      break;
    }
    pos = end;
  }
  return sense;
}

// Marks the data as free MPS ("FREE" after the name on the NAME line), or nullopt when there is
// no NAME line to mark.
std::optional<std::string> MarkedFree(const std::string& data) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    if (data.compare(pos, 4, "NAME") == 0) {
      size_t text_end = end;
      while (text_end > pos && (data[text_end - 1] == '\r' || data[text_end - 1] == ' ')) {
        --text_end;
      }
      std::string out = data;
      out.insert(text_end, text_end - pos == 4 ? " PROBLEM FREE" : " FREE");
      return out;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

Result<Problem> ReadMpsOnce(const std::string& data, ObjSense sense) {
  auto file = TempFile::Create(data, ".mps");
  if (!file) return Fail(file.error());
  CollectingHandler handler;
  CoinMpsIO mps;
  mps.passInMessageHandler(&handler);
  mps.setInfinity(COIN_DBL_MAX);
  // "" keeps the reader from appending an extension of its own.
  int errors = mps.readMps(file->path().c_str(), "");
  if (errors != 0 || mps.getNumCols() == 0) {
    return Fail("Malformed MPS data: " +
                (handler.text().empty() ? std::string("no columns") : handler.text()));
  }
  Problem p = Extract(mps, -mps.objectiveOffset());
  p.sense = sense;
  return p;
}

Result<Problem> ReadMps(std::string_view original) {
  std::string data(original);
  ObjSense sense = TakeMpsSense(data);
  // The reader takes lines that fit the fixed columns as fixed format, which misreads some
  // free-format files; those read correctly once marked as free.
  auto fixed = ReadMpsOnce(data, sense);
  if (fixed) return fixed;
  if (auto marked = MarkedFree(data)) {
    auto free = ReadMpsOnce(*marked, sense);
    if (free) return free;
  }
  return fixed;
}

// The LP reader overruns a buffer when the data ends inside an expression; a file that ends
// with its "End" line never reaches that state.
bool EndsWithEndLine(std::string_view data) {
  while (!data.empty()) {
    auto nl = data.find_last_of('\n', data.size() - 1);
    std::string_view line = nl == std::string_view::npos ? data : data.substr(nl + 1);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(0, nl);
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '\\') continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    return line.size() == 3 && std::tolower(static_cast<unsigned char>(line[0])) == 'e' &&
           std::tolower(static_cast<unsigned char>(line[1])) == 'n' &&
           std::tolower(static_cast<unsigned char>(line[2])) == 'd';
  }
  return false;
}

Result<Problem> ReadLp(std::string_view data) {
  if (!EndsWithEndLine(data)) return Fail("Malformed LP data: the last line must be \"End\"");
  auto file = TempFile::Create(data, ".lp");
  if (!file) return Fail(file.error());
  CollectingHandler handler;
  CoinLpIO lp;
  lp.passInMessageHandler(&handler);
  lp.setInfinity(COIN_DBL_MAX);
  lp.readLp(file->path().c_str());
  if (lp.getNumCols() == 0) {
    return Fail("Malformed LP data: " +
                (handler.text().empty() ? std::string("no columns") : handler.text()));
  }
  Problem p = Extract(lp, -lp.objectiveOffset());
  if (lp.wasMaximization()) {
    // The reader negates a maximised objective; keep the model as written.
    p.sense = ObjSense::kMaximize;
    for (Column& c : p.columns) c.objective = -c.objective;
    p.objective_offset = -p.objective_offset;
  }
  return p;
}

}  // namespace

Result<Problem> ReadProblem(std::string_view data, ProblemFormat format) {
  // The COIN-OR readers throw CoinError, which is no std::exception, and in one place a
  // plain string.
  try {
    switch (format) {
      case ProblemFormat::kMps:
        return ReadMps(data);
      case ProblemFormat::kLp:
        return ReadLp(data);
      case ProblemFormat::kJson:
        return ReadJsonProblem(data);
    }
    return Fail("Unsupported problem format");
  } catch (CoinError& e) {
    return Fail("Malformed problem data: " + e.message());
  } catch (const char* e) {
    return Fail(std::string("Malformed problem data: ") + e);
  } catch (std::exception& e) {
    return Fail(std::string("Malformed problem data: ") + e.what());
  } catch (...) {
    return Fail("Malformed problem data");
  }
}

Result<Problem> ReadProblem(std::string_view data, const ContentType& type) {
  auto plain = Decompress(data, type.compression);
  if (!plain) return Fail(plain.error());
  return ReadProblem(*plain, type.format);
}

}  // namespace orvane::zelvik
