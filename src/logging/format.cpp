/*
 * Expands printf-style format strings over a list of typed arguments. FormatArgs scans the format,
 * parses each directive into a Directive and hands it to FormatOne with the next argument.
 * FormatOne chooses by verb and argument kind: numbers mostly go through CFormat to snprintf, text
 * through Pad. Mismatched, missing or surplus arguments do not stop the formatting but show up in
 * the output as "%!" markers.
 */
#include "logging/format.h"

#include <cstdio>

namespace orvane::logging {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text passes
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// A width or precision of -1 means not given, which differs from 0: "%.0f" prints 2.0 as "2", "%f"
// as "2.000000".
struct Directive {
  std::string flags;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Width counts bytes and is a minimum, so longer text is never cut. Filling is always with blanks,
// even under the '0' flag: "ab" with width 5 gets three.
std::string Pad(std::string s, const Directive& dir) {
  if (dir.width < 0 || static_cast<int>(s.size()) >= dir.width) return s;
  size_t n = dir.width - s.size();
  if (dir.flags.find('-') != std::string::npos) return s + std::string(n, ' ');
  return std::string(n, ' ') + s;
}

// Formats one number with the C library, keeping flags, width and precision.
template <class T>
std::string CFormat(const Directive& dir, const char* length, char verb, T value) {
  // Rebuilds the directive for snprintf; length and verb must match the type of value. "%05d" with
  // 42 becomes "%05lld" and gives "00042".
  std::string f = "%" + dir.flags;
  if (dir.width >= 0) f += std::to_string(dir.width);
  if (dir.precision >= 0) f += "." + std::to_string(dir.precision);
  f += length;
  f += verb;
  // The first call only measures. The second writes n characters plus a terminator, which lands on
  // the string's own final null.
  int n = std::snprintf(nullptr, 0, f.c_str(), value);
  std::string out(n, '\0');
  std::snprintf(out.data(), n + 1, f.c_str(), value);
  return out;
}

std::string FormatOne(const Directive& dir, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (dir.verb) {
    case 'd':
      if (a.kind == K::kSigned) return CFormat(dir, "ll", 'd', a.i);
      if (a.kind == K::kUnsigned) return CFormat(dir, "ll", 'u', a.u);
      // The cast drops the fraction, so 2.9 prints as 2.
      if (a.kind == K::kFloat) return CFormat(dir, "ll", 'd', static_cast<long long>(a.f));
      break;
    case 'x':
    case 'X':
      if (a.kind == K::kSigned) return CFormat(dir, "ll", dir.verb, a.i);
      if (a.kind == K::kUnsigned) return CFormat(dir, "ll", dir.verb, a.u);
      // Text is dumped as two digits per byte: "Hi" gives "4869".
      if (a.kind == K::kText) {
        std::string out;
        const char* digits = dir.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        for (unsigned char c : a.text) {
          out += digits[c >> 4];
          out += digits[c & 15];
        }
        return Pad(out, dir);
      }
      break;
    case 'f':
    case 'g':
    case 'e':
      if (a.kind == K::kFloat) return CFormat(dir, "", dir.verb, a.f);
      if (a.kind == K::kSigned) return CFormat(dir, "", dir.verb, static_cast<double>(a.i));
      if (a.kind == K::kUnsigned) return CFormat(dir, "", dir.verb, static_cast<double>(a.u));
      break;
    case 'q':
      return Pad(Quote(a.text), dir);
    case 'c':
      if (a.kind == K::kSigned || a.kind == K::kUnsigned || a.kind == K::kText)
        return Pad(a.kind == K::kText ? a.text : std::string(1, static_cast<char>(a.i | a.u)),
                   dir);
      break;
    case 's':
    case 'v': {
      std::string s = a.text;
      // Precision limits %s to that many bytes before padding, so "%5.2s" with "abc" gives three
      // blanks and "ab". %v ignores it.
      if (dir.verb == 's' && dir.precision >= 0 && static_cast<int>(s.size()) > dir.precision)
        s.resize(dir.precision);
      return Pad(s, dir);
    }
    default:
      break;
  }
  // Reached when the verb is unknown or does not suit the kind; %d with the text "abc" gives
  // "%!d(abc)".
  return std::string("%!") + dir.verb + "(" + a.text + ")";
}

}  // namespace

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive dir;
    size_t j = i + 1;
    // A leading 0 is consumed here as a flag, so "%05d" has flag '0' and width 5.
    while (j < fmt.size() && std::string_view("-+ 0#").find(fmt[j]) != std::string_view::npos)
      dir.flags += fmt[j++];
    // The first digit replaces the -1 marker and later ones shift it: "12" goes from -1 to 1 to
    // 12.
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9')
      dir.width = (dir.width < 0 ? 0 : dir.width * 10) + (fmt[j++] - '0');
    if (j < fmt.size() && fmt[j] == '.') {
      dir.precision = 0;
      ++j;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9')
        dir.precision = dir.precision * 10 + (fmt[j++] - '0');
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    dir.verb = fmt[j];
    // Moves to the verb, so the loop's increment resumes just after it.
    i = j;
    // A literal percent sign uses up no argument.
    if (dir.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + dir.verb + "(MISSING)";
      continue;
    }
    out += FormatOne(dir, args[next++]);
  }
  // Also runs after a NOVERB break, so arguments left unused by a cut-off format are still listed.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].text;
    }
    out += ")";
  }
  return out;
}

}  // namespace orvane::logging
