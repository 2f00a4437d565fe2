#pragma once
// Imports of meetings from web links: the title lookup, the start that claims the import slot
// shared with file imports, and the job that downloads the audio on a thread of its own and hands
// the file to the file import. One per program; the composition root connects the file import.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link_import/downloader_tool.hpp"
#include "link_import/link_download.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::link_import {

// What a link import needs of the file import, connected by the composition root.
struct FileImportHooks {
  // Claims the single import slot (compare-and-swap) and clears its cancel request; false when an
  // import runs.
  std::function<bool()> try_claim;
  std::function<void()> release;
  std::function<bool()> cancel_requested;
  // Imports a local file as a new meeting and sends its own final event ("import-complete" or
  // "import-error"); gives its error text on failure. Arguments: the file, the title, language,
  // model and provider.
  std::function<Status(shell::App&, const std::filesystem::path&, const std::string&, const std::optional<std::string>&,
                       const std::optional<std::string>&, const std::optional<std::string>&)>
      run_import_job;
};

struct LinkImportOptions {
  DownloadLimits limits{};
  std::chrono::milliseconds title_wait{30'000};
  // The downloader's ffmpeg; none leaves the option out.
  std::function<std::optional<std::filesystem::path>()> ffmpeg;
};

struct LinkImportArgs {
  std::string url;
  std::optional<std::string> title{}, language{}, model{}, provider{};
};

class LinkImports {
 public:
  LinkImports(std::shared_ptr<LinkDownloader> downloader, FileImportHooks hooks, LinkImportOptions options = {});
  ~LinkImports();
  LinkImports(const LinkImports&) = delete;
  LinkImports& operator=(const LinkImports&) = delete;

  // Validates the link, claims the slot and starts the job; answers at once. Errors: the link's
  // validation text, "Import already in progress", "The application is closing".
  Status start(shell::App& app, LinkImportArgs args);

  // The title the link's media has, or none; only the data folder's error is an error. Blocks for
  // up to the title wait (and for a first provisioning); run it off the command threads.
  Result<std::optional<std::string>> fetch_title(std::string_view url);

  // Ends a running job (its downloader is stopped) and joins it; later starts are refused.
  void shutdown();

  const FileImportHooks& hooks() const { return hooks_; }
  std::shared_ptr<LinkDownloader> downloader() const { return downloader_; }

 private:
  void run(shell::App& app, const ValidatedLink& link, const LinkImportArgs& args, std::stop_token stop);

  const std::shared_ptr<LinkDownloader> downloader_;
  const FileImportHooks hooks_;
  const LinkImportOptions options_;
  rt::CancelToken closing_;
  rt::ThreadGroup jobs_;
};

}  // namespace vl::link_import
