/*
 * Builds the program's static configuration from constexpr tables and hands it out through four
 * read-only accessors. The small arrays are defined first because the configuration holds only
 * spans and string views onto them. All of them have static storage, so the references, pointers
 * and spans returned stay valid for the whole run and callers need no set-up call.
 */
#include "config/app_config.hpp"

#include <string_view>

namespace vl::config {
namespace {

// Fields not named here take the defaults of WindowDefinition, so this window is created at start,
// visible and resizable. Designated initialisers must keep the order in which the struct declares
// its fields.
constexpr WindowDefinition kWindows[] = {{
    .label = "main",
    .page = "index.html",
    .title = kProductName,
    .width = 1100.0,
    .height = 700.0,
#ifdef NDEBUG
    .developer_tools = false,
#else
    .developer_tools = true,
#endif
}};

// Directives in the order the policy lists them; "script-src" is added per page by the shell.
constexpr CspDirective kPolicy[] = {
    {"connect-src",
     "'self' http://localhost:11434 http://localhost:5167 https://ollama.com https://api.vantiro.app"},
    {"default-src", "'self'"},
    {"img-src", "'self' asset: https://asset.localhost data:"},
    {"style-src", "'self' 'unsafe-inline'"},
};

constexpr std::string_view kIcons[] = {"icons/icon.png", "icons/app_icon.icns", "icons/app_icon.ico"};
constexpr std::string_view kExternalPrograms[] = {"binaries/llama-helper", "binaries/ffmpeg"};
constexpr std::string_view kUpdateEndpoints[] = {
    "https://updates.vantiro.app/latest.json",
    "https://code.vantiro.app/vantiro/vantiro-log/releases/latest/download/latest.json",
};

constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUM4OTlBOEMzMTVGMDM1OApSV1JZQTE4eGpKcUpYSUpjWHp5TlVLZ1JSZnNROU"
    "5XeEd0cFpvL0NNM0RrM3dveHNKaEdvcEtPZQo=";

constexpr ApplicationConfiguration kConfiguration{
    .product_name = kProductName,
    .version = kVersion,
    .identifier = kIdentifier,
    .windows = kWindows,
    .security =
        {
            .content_security_policy = kPolicy,
            .asset_protocol_scope = {},
        },
    .dev_url = "http://localhost:3118/",
    .frontend_dist = "../out",
    .bundle_icons = kIcons,
    .external_programs = kExternalPrograms,
    .updater = {.endpoints = kUpdateEndpoints, .pubkey = kUpdaterPubkey},
};

// The numeric version is written out separately from kVersion: "0.23.1" and {0, 23, 1} have to be
// changed together.
constexpr PackageDetails kPackage{
    .name = kProductName,
    .version_text = kVersion,
    .version = {0, 23, 1},
    .authors = "vantiro",
    .description = "vantiro log - AI Meeting Assistant",
    .package_name = "vantiro-log",
};

// A light ring on a deep blue square, drawn at compile time so the pixels live in read-only data.
constexpr auto kIcon = [] {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      // Doubled coordinates keep the centre, which lies between pixels 15 and 16, on whole
      // numbers: x = 15 gives -1 and x = 16 gives 1.
      const int dx = 2 * x + 1 - kIconSide;
      const int dy = 2 * y + 1 - kIconSide;
      const int r2 = dx * dx + dy * dy;  // squared distance from the centre, in half pixels
      // The ring spans 8 to 12 pixels from the centre. Pixel (25, 16) has dx = 19 and dy = 1, so
      // r2 = 362 lies between 256 and 576 and is light.
      const bool ring = r2 >= 16 * 16 && r2 <= 24 * 24;
      std::uint8_t* p = &px[static_cast<std::size_t>((y * kIconSide + x) * 4)];
      p[0] = ring ? 0xe8 : 0x1d;
      p[1] = ring ? 0xf0 : 0x3d;
      p[2] = ring ? 0xff : 0x8f;
      p[3] = 0xff;
    }
  }
  return px;
}();

}  // namespace

const ApplicationConfiguration& app_configuration() { return kConfiguration; }
const PackageDetails& package_details() { return kPackage; }

// The label must match exactly, including case. The pointer refers to the static table, so the
// caller must not free it.
const WindowDefinition* find_window(std::string_view label) {
  for (const WindowDefinition& w : kConfiguration.windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::span<const std::uint8_t, kIconSide * kIconSide * 4> default_window_icon() { return kIcon; }

}  // namespace vl::config
