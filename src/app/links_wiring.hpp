#pragma once
// Where link imports and retranscription meet the services they use: the decoder, the speech
// detection, the engines, the downloader's configuration and the file import.
#include <memory>

#include "link_import/link_imports.hpp"
#include "retranscription/retranscription_runner.hpp"

namespace vl::import {
class ImportService;
}

namespace vl::app {

struct Assembly;

// Names a release server to fetch the link downloader from, and the SHA-256 it must have; without
// them the system's yt-dlp is used.
inline constexpr const char* kDownloaderReleaseVariable = "VANTIRO_YTDLP_RELEASE_URL";
inline constexpr const char* kDownloaderChecksumVariable = "VANTIRO_YTDLP_SHA256";

link_import::DownloaderOptions downloader_options_from_environment();

// The runner over the assembly's engines, speech detection and batch model release.
std::shared_ptr<retranscription::RetranscriptionRunner> make_retranscription_runner(const Assembly& assembly);

// The link imports over the downloader, sharing the file import's slot and handing it their file.
std::shared_ptr<link_import::LinkImports> make_link_imports(std::shared_ptr<import::ImportService> file_import);

}  // namespace vl::app
