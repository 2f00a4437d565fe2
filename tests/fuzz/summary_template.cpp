// The summary template reader on any text: parsing and validating, and for a template that reads,
// the prompts built from it and its file form, which must read back to the same template.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "summary/template.hpp"
#include "summary/template_prompt.hpp"

namespace {

bool same(const vl::summary::Template& a, const vl::summary::Template& b) {
  return vl::summary::template_to_json(a) == vl::summary::template_to_json(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vl::summary;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_template(text);
  if (!parsed) return 0;
  (void)build_markdown_skeleton(*parsed);
  (void)build_section_instructions(*parsed);
  (void)full_template_json("fuzz", *parsed, true).dump();
  (void)template_details_json("fuzz", *parsed).dump();
  auto again = parse_template(template_file_text(*parsed));
  if (!again || !same(*parsed, *again)) std::abort();  // the file form must read back as it was
  return 0;
}
