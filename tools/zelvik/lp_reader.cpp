// CPLEX LP reader, bounded by reader_support.h: any input ends in a Problem or an error that
// names the line. It lexes the text as it is decoded, holding no more than a token of it.
//
// Sections: Minimize/Maximize (an optional "name:" and a linear expression, which may hold a
// constant), Subject To ("[name:] expression <=|>=|= number"), Bounds, General, Binary, End.
// Section words count only at the start of a line, as in the format's other readers.
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelvik/reader_support.h"
#include "zelvik/readers.h"

namespace orvane::zelvik {

namespace {

// kOther covers '[', ']', '*', '/' and '^', bytes the reader gives no meaning except to word the
// refusal of a quadratic term. kEnd is repeated for as long as tokens are asked for, and kError
// carries its message in place of the word.
enum class TokenKind { kName, kNumber, kSign, kRelation, kColon, kOther, kEnd, kError };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;  // for kRelation one of "<", ">", "="; for kError the message
  std::size_t line = 0;
  bool line_start = false;  // the first token on its line
};

// Leaves out '\n' on purpose: Lex counts lines at each newline, so a run of blanks must stop
// before one.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Each byte listed here has its own branch in Lex, ahead of the name branch. A byte added here
// without such a branch would reach the name branch, match nothing there and give empty names
// without moving on.
bool EndsName(char c) {
  return IsSpace(c) || c == '\n' || c == '\\' || c == '+' || c == '-' || c == '*' || c == '/' ||
         c == '^' || c == '<' || c == '>' || c == '=' || c == ':' || c == '[' || c == ']';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Turns the cursor's bytes into tokens on demand. Tokens looked at but not yet taken wait in
// ahead_, so the parser can look several tokens ahead without the text being read twice.
class Lexer {
 public:
  explicit Lexer(TextCursor& in) : in_(in) {}

  // The reference stays good through further Peek calls, since push_back on a deque leaves the
  // existing elements in place. Next destroys the front token, so a caller that needs it after
  // that must hold a copy.
  const Token& Peek(std::size_t k = 0) {
    while (ahead_.size() <= k) ahead_.push_back(Lex());
    return ahead_[k];
  }
  Token Next() {
    // Fills ahead_ when it is empty, so that front() has a token to give.
    Peek();
    Token t = std::move(ahead_.front());
    ahead_.pop_front();
    return t;
  }

 private:
  // A token's text is kept up to one byte past the longest allowed, enough to refuse it.
  static constexpr std::size_t kKept = kMaxNameLength + 1;

  bool DigitAt(std::size_t k) {
    int c = in_.Peek(k);
    return c >= 0 && IsDigit(static_cast<char>(c));
  }

  // Moves past one byte, keeping it in the token's text.
  void Take(Token& t) {
    // Text past kKept is dropped but the byte is still skipped; Lex counts the full length apart
    // from the text.
    if (t.text.size() < kKept) t.text += static_cast<char>(in_.Peek());
    in_.Skip();
  }

  Token Lex() {
    while (true) {
      int c = in_.Peek();
      if (c == '\n') {
        ++line_;
        line_start_ = true;
        in_.Skip();
      } else if (c >= 0 && IsSpace(static_cast<char>(c))) {
        in_.SkipWhile(IsSpace);
      } else if (c == '\\') {
        // Stops before the newline, so the branch above still counts the line and marks the next
        // token as the first on its line.
        in_.SkipWhile([](char d) { return d != '\n'; });
      } else {
        break;
      }
    }
    Token t;
    t.line = line_;
    t.line_start = line_start_;
    line_start_ = false;
    int c = in_.Peek();
    // Nothing is consumed at the end, so each later call gives kEnd again. Looking one or two
    // tokens past the last one therefore needs no special case.
    if (c < 0) return t;
    std::size_t length = 1;
    // A dot starts a number only when a digit follows, as in ".5". Any other dot falls through to
    // the name branch, where it may also stand inside a word, which keeps "s.t." in one piece.
    if (IsDigit(static_cast<char>(c)) || (c == '.' && DigitAt(1))) {
      auto keep = [](char d) { return IsDigit(d); };
      length = in_.SkipWhile(keep, &t.text, kKept);
      if (in_.Peek() == '.') {
        Take(t);
        ++length;
      }
      length += in_.SkipWhile(keep, &t.text, kKept);
      // An exponent only when digits follow: "2e" starts a name after the number 2.
      int e = in_.Peek();
      if (e == 'e' || e == 'E') {
        std::size_t k = 1;
        int sign = in_.Peek(1);
        if (sign == '+' || sign == '-') k = 2;
        // Up to here the exponent has only been peeked at, so "2e+y" can still be split into 2, e,
        // + and y. With digits the exponent wins: "2e5" is the number 200000, not 2 times a
        // variable e5.
        if (DigitAt(k)) {
          for (std::size_t i = 0; i < k; ++i) Take(t);
          // The length adds up over the parts: "12.5e-3" counts 2 for "12", 1 for the dot, 1 for
          // "5", then 2 for "e-" and 1 for "3", 7 in all.
          length += k + in_.SkipWhile(keep, &t.text, kKept);
        }
      }
      t.kind = TokenKind::kNumber;
    } else if (c == '<' || c == '>' || c == '=') {
      in_.Skip();
      char relation = static_cast<char>(c);
      int d = in_.Peek();
      // "<", "<=" and "=<" all become "<", and likewise for ">", so the parser has three relations
      // to tell apart. A strict sign thus means the same as the one with "=".
      if ((c == '<' || c == '>') && d == '=') {
        in_.Skip();
      } else if (c == '=' && (d == '<' || d == '>')) {
        relation = static_cast<char>(d);
        in_.Skip();
      }
      t.kind = TokenKind::kRelation;
      t.text = relation == '<' ? "<" : relation == '>' ? ">" : "=";
      return t;
    } else if (c == '+' || c == '-') {
      Take(t);
      t.kind = TokenKind::kSign;
    } else if (c == ':') {
      Take(t);
      t.kind = TokenKind::kColon;
    } else if (c == '[' || c == ']' || c == '*' || c == '/' || c == '^') {
      Take(t);
      t.kind = TokenKind::kOther;
    } else {
      length = in_.SkipWhile([](char d) { return !EndsName(d); }, &t.text, kKept);
      t.kind = TokenKind::kName;
    }
    // Tests the counted length, as the text was cut at kKept. Numbers fall under the same limit as
    // names, and the message takes the place of the cut text.
    if (length > kMaxNameLength) {
      t.kind = TokenKind::kError;
      t.text = "word longer than 255 bytes";
    }
    return t;
  }

  TextCursor& in_;
  std::size_t line_ = 1;
  bool line_start_ = true;
  // A deque rather than a vector, because callers hold references to peeked tokens while more are
  // appended.
  std::deque<Token> ahead_;
};

enum class Keyword { kNone, kMinimize, kMaximize, kSubjectTo, kBounds, kGeneral, kBinary, kEnd };

// Recursive descent over the lexer's tokens, filling problem_ as it goes. Each section reader
// starts after its section word and returns with the next one still unread, which ReadSections
// then dispatches on.
class LpReader {
 public:
  explicit LpReader(TextSource& text) : in_(text), lex_(in_) {}

  Result<Problem> Read() {
    Result<void> r = ReadSections();
    // Where the text failed, whatever the parsing made of its end is beside the point.
    if (const std::optional<orvane::Error>& e = in_.error()) {
      // An error of the source itself is passed on unchanged; only faults in the text's content
      // are reported as malformed LP data.
      if (IsSourceError(*e)) return Fail(*e);
      return Fail("Malformed LP data: " + e->text());
    }
    if (!r) {
      return Fail("Malformed LP data: line " + std::to_string(error_line_) + ": " +
                  r.error().text());
    }
    // Columns come into being by being named, so "Minimize", "3", "End" parses without an error
    // and is refused only here.
    if (problem_.columns.empty()) return Fail("Malformed LP data: no variables");
    // Moves the result out of the member, so a reader serves for one Read.
    return std::move(problem_);
  }

 private:
  // The section word that token t starts (next is the token after it), and how many tokens
  // it takes ("Subject To" two).
  static std::pair<Keyword, std::size_t> KeywordOf(const Token& t, const Token& next) {
    // Away from the start of a line these words are ordinary names: in "x + bin" the second term
    // is a variable called bin.
    if (t.kind != TokenKind::kName || !t.line_start) return {Keyword::kNone, 0};
    std::string w = Lower(t.text);
    if (w == "minimize" || w == "minimise" || w == "minimum" || w == "min") {
      return {Keyword::kMinimize, 1};
    }
    if (w == "maximize" || w == "maximise" || w == "maximum" || w == "max") {
      return {Keyword::kMaximize, 1};
    }
    if (w == "st" || w == "s.t." || w == "st.") return {Keyword::kSubjectTo, 1};
    if (w == "subject" || w == "such") {
      std::string second = next.kind == TokenKind::kName ? Lower(next.text) : "";
      // Both words must stand on one line. "subject" with "to" on the line below is not a section
      // word.
      if (!next.line_start && second == (w == "subject" ? "to" : "that")) {
        return {Keyword::kSubjectTo, 2};
      }
    }
    if (w == "bounds" || w == "bound") return {Keyword::kBounds, 1};
    if (w == "general" || w == "generals" || w == "gen" || w == "integer" || w == "integers") {
      return {Keyword::kGeneral, 1};
    }
    if (w == "binary" || w == "binaries" || w == "bin") return {Keyword::kBinary, 1};
    if (w == "end") return {Keyword::kEnd, 1};
    return {Keyword::kNone, 0};
  }

  std::pair<Keyword, std::size_t> KeywordAt() { return KeywordOf(lex_.Peek(), lex_.Peek(1)); }

  // Sections of the format that this solver cannot honour.
  static bool IsUnsupportedSection(const Token& t) {
    // Since '-' ends a name, "Semi-Continuous" arrives as the word "semi" followed by a sign.
    if (t.kind != TokenKind::kName || !t.line_start) return false;
    std::string w = Lower(t.text);
    return w == "semi" || w == "semis" || w == "semi-continuous" || w == "sos";
  }

  // The end of the data or the start of the next section.
  bool AtSectionEnd() {
    // Unsupported sections end the current one too, so that ReadSections can refuse them by name
    // instead of having their word read as a variable.
    return lex_.Peek().kind == TokenKind::kEnd || KeywordAt().first != Keyword::kNone ||
           IsUnsupportedSection(lex_.Peek());
  }

  // Every parsing failure passes through here or Take, which record the line; callers further up
  // hand the error on with plain Fail and so keep the line of the place where it arose.
  Unexpected<orvane::Error> Error(const Token& at, std::string text) {
    error_line_ = at.line;
    return Fail(std::move(text));
  }

  // Fails at a lexer error; otherwise the next token.
  Result<Token> Take() {
    Token t = lex_.Next();
    if (t.kind == TokenKind::kError) {
      error_line_ = t.line;
      return Fail(std::string(t.text));
    }
    return t;
  }

  Result<void> ReadSections() {
    auto [first, first_size] = KeywordAt();
    if (first != Keyword::kMinimize && first != Keyword::kMaximize) {
      return Error(lex_.Peek(), "the data must start with Minimize or Maximize");
    }
    problem_.sense = first == Keyword::kMaximize ? ObjSense::kMaximize : ObjSense::kMinimize;
    lex_.Next();
    if (auto r = ReadObjective(); !r) return r;
    // Apart from the objective, sections may come in any order and more than once, and take effect
    // in the order of the text.
    while (true) {
      auto [keyword, size] = KeywordAt();
      Token at = lex_.Peek();  // a copy: the tokens it names are taken below
      if (keyword == Keyword::kNone) {
        if (at.kind == TokenKind::kEnd) return Error(at, "no End line (the data ends early)");
        if (IsUnsupportedSection(at)) {
          return Error(at, "section " + Quoted(at.text) + " is not supported");
        }
        if (at.kind == TokenKind::kError) return Error(at, std::string(at.text));
        // The objective's expression can stop at a relation or a label, which no section starts
        // with: "Minimize x >= 2" is refused at the ">".
        return Error(at, "unexpected " + Describe(at));
      }
      for (std::size_t i = 0; i < size; ++i) lex_.Next();
      Result<void> r;
      switch (keyword) {
        case Keyword::kSubjectTo:
          r = ReadConstraints();
          break;
        case Keyword::kBounds:
          r = ReadBounds();
          break;
        case Keyword::kGeneral:
        case Keyword::kBinary:
          r = ReadIntegers(keyword == Keyword::kBinary);
          break;
        case Keyword::kEnd:
          if (lex_.Peek().kind != TokenKind::kEnd) {
            return Error(lex_.Peek(), "text after the End line");
          }
          return {};
        case Keyword::kMinimize:
        case Keyword::kMaximize:
          return Error(at, "second objective");
        case Keyword::kNone:
          break;
      }
      if (!r) return r;
    }
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case TokenKind::kEnd:
        return "end of data";
      case TokenKind::kError:
        return std::string(t.text);
      default:
        return Quoted(t.text);
    }
  }

  // "name:" at the current place: the label, else empty.
  std::string Label() {
    // A section word at the start of a line stays one even with a colon after it, so it cannot
    // serve as a label there.
    if (KeywordAt().first != Keyword::kNone) return {};
    if (lex_.Peek().kind == TokenKind::kName && lex_.Peek(1).kind == TokenKind::kColon) {
      std::string name = lex_.Next().text;
      lex_.Next();
      return name;
    }
    return {};
  }

  // Finds a variable by its exact, case-sensitive name or adds it, so columns are numbered by
  // first mention in whatever section that falls. A failure here sets no line; the caller must
  // wrap it with Error.
  Result<std::int32_t> ColumnIndex(const Token& at) {
    auto it = column_index_.find(std::string(at.text));
    if (it != column_index_.end()) return it->second;
    if (problem_.columns.size() >= kMaxItems) return Fail("too many variables");
    auto index = static_cast<std::int32_t>(problem_.columns.size());
    column_index_.emplace(std::string(at.text), index);
    Column c;
    c.name = at.text;
    problem_.columns.push_back(std::move(c));
    return index;
  }

  struct Expression {
    std::vector<std::pair<std::int32_t, double>> terms;  // each column once
    double constant = 0;
  };

  // A linear expression up to a relation, a section word or the end. A variable named twice
  // adds up, as the format says.
  Result<Expression> ReadExpression() {
    Expression e;
    // Maps a column to its place in e.terms, so a repeated variable is found without a search.
    std::unordered_map<std::int32_t, std::size_t> position;
    bool first = true;
    while (true) {
      const Token& at = lex_.Peek();
      if (at.kind == TokenKind::kRelation || AtSectionEnd()) break;
      // A label starts the next constraint.
      if (!first && at.kind == TokenKind::kName && lex_.Peek(1).kind == TokenKind::kColon) break;
      double sign = 1;
      // A sign is optional before the first term and required before the others, which is how "x
      // y" is caught.
      if (at.kind == TokenKind::kSign) {
        sign = lex_.Next().text == "-" ? -1 : 1;
      } else if (!first) {
        return Error(at, "expected + or - before " + Describe(at));
      }
      auto t = Take();
      if (!t) return Fail(t.error());
      if (t->kind == TokenKind::kOther && t->text == "[") {
        return Error(*t, "quadratic terms are not supported");
      }
      double coefficient = 1;
      bool has_number = t->kind == TokenKind::kNumber;
      if (has_number) {
        auto v = ParseFinite(t->text);
        if (!v) return Error(*t, v.error().text());
        coefficient = *v;
        // "3 x" is a term; "3" before a label, a section word or a sign is a constant.
        const Token& next = lex_.Peek();
        bool variable_follows = next.kind == TokenKind::kName &&
                                lex_.Peek(1).kind != TokenKind::kColon &&
                                KeywordOf(next, lex_.Peek(1)).first == Keyword::kNone;
        // The constant may stand anywhere: "x + 3 - 5" ends with the constant -2.
        if (!variable_follows) {
          e.constant += sign * coefficient;
          first = false;
          continue;
        }
        t = Take();
        if (!t) return Fail(t.error());
      }
      if (t->kind != TokenKind::kName) return Error(*t, "expected a term, found " + Describe(*t));
      auto column = ColumnIndex(*t);
      if (!column) return Error(*t, column.error().text());
      auto [it, added] = position.emplace(*column, e.terms.size());
      if (added) {
        e.terms.push_back({*column, sign * coefficient});
      } else {
        // With x as column 0 and y as column 1, "2 x + y - 5 x" gives the terms {0, -3} and {1,
        // 1}, in order of first mention.
        e.terms[it->second].second += sign * coefficient;
      }
      first = false;
    }
    return e;
  }

  Result<void> ReadObjective() {
    // Skips the objective's name, which is not kept.
    Label();
    auto e = ReadExpression();
    if (!e) return Fail(e.error());
    for (const auto& [column, value] : e->terms) problem_.columns[column].objective = value;
    // The constant is the objective's own, in either sense; MPS and JSON agree.
    problem_.objective_offset = e->constant;
    return {};
  }

  // [-] number; or, where infinities are allowed, [-] inf.
  Result<double> ReadValue(bool bound) {
    auto t = Take();
    if (!t) return Fail(t.error());
    std::string text;
    if (t->kind == TokenKind::kSign) {
      text = t->text;
      t = Take();
      if (!t) return Fail(t.error());
    }
    if (t->kind != TokenKind::kNumber && !(bound && t->kind == TokenKind::kName)) {
      return Error(*t, "expected a number, found " + Describe(*t));
    }
    text += t->text;
    auto v = bound ? ParseBound(text) : ParseFinite(text);
    if (!v) return Error(*t, v.error().text());
    return *v;
  }

  Result<void> ReadConstraints() {
    while (true) {
      if (AtSectionEnd()) return {};
      // A copy, because the label and the terms are taken before the checks below report the line
      // where the constraint began.
      Token start = lex_.Peek();
      std::string label = Label();
      auto e = ReadExpression();
      if (!e) return Fail(e.error());
      auto relation = Take();
      if (!relation) return Fail(relation.error());
      // Reached also when the expression stopped at a section word, a label or the end of the
      // data.
      if (relation->kind != TokenKind::kRelation) {
        return Error(*relation, "expected <=, >= or =, found " + Describe(*relation));
      }
      if (e->terms.empty()) return Error(start, "constraint without variables");
      auto rhs = ReadValue(false);
      if (!rhs) return Fail(rhs.error());
      if (problem_.rows.size() >= kMaxItems) return Error(start, "too many constraints");
      auto index = static_cast<std::int32_t>(problem_.rows.size());
      Row row;
      if (label.empty()) {
        // The number is the row's index from 0, counting labelled rows: after two of those, an
        // unlabelled one is called c2.
        row.name = "c" + std::to_string(index);
      } else {
        if (!row_names_.emplace(label).second) {
          return Error(start, "duplicate constraint name " + Quoted(label));
        }
        row.name = label;
      }
      // Constants on the left move to the right: "x + 3 <= 10" gives the upper limit 7. For "<" or
      // ">" the other side of the row keeps its default, while "=" sets both.
      double value = *rhs - e->constant;
      if (relation->text != ">") row.upper = value;
      if (relation->text != "<") row.lower = value;
      problem_.rows.push_back(std::move(row));
      for (const auto& [column, coefficient] : e->terms) {
        // Terms that cancel leave no entry: "x - x >= 1" keeps its row and the column x, but
        // nothing links the two.
        if (coefficient != 0) problem_.entries.push_back({index, column, coefficient});
      }
    }
  }

  static bool IsInfinityWord(const Token& t) {
    if (t.kind != TokenKind::kName) return false;
    std::string w = Lower(t.text);
    return w == "inf" || w == "infinity";
  }

  // Here the relation reads with the variable on its left. "=" passes through both parts, so an
  // infinite value is refused by one of them. A later bound on the same side replaces the earlier
  // one.
  Result<void> SetBound(std::int32_t column, std::string_view relation, double value,
                        const Token& at) {
    Column& c = problem_.columns[column];
    if (relation != "<") {
      if (value == kInf) return Error(at, "lower bound +infinity on " + Quoted(c.name));
      c.lower = value;
    }
    if (relation != ">") {
      if (value == -kInf) return Error(at, "upper bound -infinity on " + Quoted(c.name));
      c.upper = value;
    }
    return {};
  }

  // "x <= 4", "-inf <= x <= 4", "2 >= x", "x = 1", "x free".
  Result<void> ReadBounds() {
    while (true) {
      const Token& at = lex_.Peek();
      if (AtSectionEnd()) return {};
      Token start = at;
      // A leading inf is a value only when a relation and a name follow: "inf >= x" bounds x,
      // while "inf <= 4" bounds a variable called inf. "-inf <= x" starts with a sign and so goes
      // to the value branch anyway.
      bool variable_first = at.kind == TokenKind::kName &&
                            !(IsInfinityWord(at) && lex_.Peek(1).kind == TokenKind::kRelation &&
                              lex_.Peek(2).kind == TokenKind::kName);
      if (variable_first) {
        auto column = ColumnIndex(at);
        if (!column) return Error(at, column.error().text());
        lex_.Next();
        const Token& next = lex_.Peek();
        // The word must stand on the variable's own line, in any case of letters.
        if (next.kind == TokenKind::kName && !next.line_start && Lower(next.text) == "free") {
          lex_.Next();
          problem_.columns[*column].lower = -kInf;
          problem_.columns[*column].upper = kInf;
          continue;
        }
        auto relation = Take();
        if (!relation) return Fail(relation.error());
        if (relation->kind != TokenKind::kRelation) {
          return Error(*relation, "expected <=, >=, = or free, found " + Describe(*relation));
        }
        auto value = ReadValue(true);
        if (!value) return Fail(value.error());
        if (auto r = SetBound(*column, relation->text, *value, start); !r) return r;
        continue;
      }
      auto value = ReadValue(true);
      if (!value) return Fail(value.error());
      auto relation = Take();
      if (!relation) return Fail(relation.error());
      if (relation->kind != TokenKind::kRelation) {
        return Error(*relation, "expected <=, >= or =, found " + Describe(*relation));
      }
      auto name = Take();
      if (!name) return Fail(name.error());
      if (name->kind != TokenKind::kName) {
        return Error(*name, "expected a variable, found " + Describe(*name));
      }
      auto column = ColumnIndex(*name);
      if (!column) return Error(*name, column.error().text());
      // "2 <= x" bounds x from below.
      std::string_view mirrored = relation->text == "<" ? ">" : relation->text == ">" ? "<" : "=";
      if (auto r = SetBound(*column, mirrored, *value, start); !r) return r;
      // In "-inf <= x <= 4" the first relation was mirrored to set the lower bound; this one
      // already has x on its left and is used as written, setting the upper bound to 4.
      if (lex_.Peek().kind == TokenKind::kRelation) {
        auto second = lex_.Next();
        auto upper = ReadValue(true);
        if (!upper) return Fail(upper.error());
        if (auto r = SetBound(*column, second.text, *upper, start); !r) return r;
      }
    }
  }

  Result<void> ReadIntegers(bool binary) {
    while (true) {
      if (AtSectionEnd()) return {};
      auto t = Take();
      if (!t) return Fail(t.error());
      if (t->kind != TokenKind::kName) {
        return Error(*t, "expected a variable, found " + Describe(*t));
      }
      auto column = ColumnIndex(*t);
      if (!column) return Error(*t, column.error().text());
      Column& c = problem_.columns[*column];
      c.type = VarType::kInteger;
      if (binary) {
        // Replaces bounds set by an earlier Bounds section, and a later one can change these in
        // turn. General leaves the bounds alone.
        c.lower = 0;
        c.upper = 1;
      }
    }
  }

  // Declared before lex_, which keeps a reference to it and must be destroyed first. For the same
  // reason a copied reader would have a lexer still reading through the old cursor.
  TextCursor in_;
  Lexer lex_;
  Problem problem_;
  std::unordered_map<std::string, std::int32_t> column_index_;
  std::unordered_set<std::string> row_names_;
  std::size_t error_line_ = 0;
};

}  // namespace

Result<Problem> ReadLp(TextSource& text) { return LpReader(text).Read(); }

}  // namespace orvane::zelvik
