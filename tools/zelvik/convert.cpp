/*
 * Turns an output name into a form and renders a stored solution in that form. ParseOutputName
 * supplies the kind and compression that ConvertStored acts on. Each conversion starts by decoding
 * the stored record, so damage is found even when binary output is wanted.
 */
#include "zelvik/convert.h"

#include "zelvik/solution.h"

namespace orvane::zelvik {

Result<OutputForm> ParseOutputName(std::string_view name) {
  std::string_view rest = name;
  if (rest.substr(0, 2) != "-.") return Fail("Output name must start with '-.'");
  rest.remove_prefix(2);
  if (rest == "txt") return OutputForm{OutputKind::kText, Compression::kNone};
  OutputForm form{OutputKind::kBinary, Compression::kNone};
  // Splits at the first dot: "b.gz" gives b and gz, while "b.gz.zst" leaves "gz.zst" and is
  // refused. "txt.gz" fails further down, as txt is matched only whole, above.
  if (auto dot = rest.find('.'); dot != std::string_view::npos) {
    std::string_view comp = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
    if (comp == "gz") {
      form.compression = Compression::kGzip;
    } else if (comp == "zst") {
      form.compression = Compression::kZstd;
    } else {
      return Fail("Unknown output form '" + std::string(name) + "'");
    }
  }
  if (rest == "jtask") {
    form.kind = OutputKind::kJson;
  } else if (rest == "task") {
    form.kind = OutputKind::kTask;
  } else if (rest == "b") {
    form.kind = OutputKind::kBinary;
  } else {
    return Fail("Unknown output form '" + std::string(name) + "'");
  }
  return form;
}

Result<std::string> ConvertStored(std::string_view stored, const OutputForm& form,
                                  const std::optional<SolutionCheck>& check) {
  auto solution = DecodeStored(stored);
  if (!solution) return Fail(solution.error());
  switch (form.kind) {
    case OutputKind::kText:
      return FormatText(*solution, check);
    case OutputKind::kJson:
      return Compress(FormatJson(*solution, check), form.compression);
    case OutputKind::kTask:
    case OutputKind::kBinary:
      break;
  }
  // The task and plain binary kinds produce the same bytes.
  return Compress(EncodeBinary(*solution), form.compression);
}

}  // namespace orvane::zelvik
