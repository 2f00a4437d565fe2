// What a module page hands over in a drain, as the program reads it: the drained record, each
// call's value as the apps report or a meeting for notes, and the page title's unread count. A
// meeting read back from its own JSON is the same meeting.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "modules/bridge.hpp"
#include "modules/catalogue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (vl::fuzz::quiet_log(), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size < 65536 ? size : 65536);
  (void)vl::modules::title_unread_count(text);
  for (auto m : vl::modules::kModules) {
    if (auto page = vl::modules::module_url_for_path(m, text); page && !page->starts_with(vl::modules::web_app_base()))
      std::abort();
  }
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto drained = vl::modules::Drained::from_json(value);
  if (!drained) return 0;
  for (const auto& call : drained->calls) {
    const auto call_data = nlohmann::json::parse(call.data, nullptr, false);
    if (call_data.is_discarded()) std::abort();  // the reader keeps the value as valid JSON
    (void)vl::modules::AccountApps::from_json(call_data);
    if (auto notes = vl::modules::StartNotesRequest::from_json(call_data)) {
      auto again = vl::modules::StartNotesRequest::from_json(nlohmann::json::parse(notes->to_json().dump()));
      if (!again || !(*again == *notes)) std::abort();
    }
  }
  return 0;
}
