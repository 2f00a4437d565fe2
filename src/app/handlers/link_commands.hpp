#pragma once
// The commands of link imports, retranscription and the source check, bound to the services the
// assembly built.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/source_check/source_check.hpp"
#include "command/command.hpp"

namespace vl::link_import {
class LinkImports;
}
namespace vl::retranscription {
class RetranscriptionRunner;
}

namespace vl::app {

// "fetch_url_title_command" and "start_url_import_command".
std::vector<std::pair<std::string_view, CommandFn>> link_import_commands(std::shared_ptr<link_import::LinkImports> imports);

// "start_retranscription_command", "cancel_retranscription_command" and
// "is_retranscription_in_progress_command".
std::vector<std::pair<std::string_view, CommandFn>> retranscription_commands(
    std::shared_ptr<retranscription::RetranscriptionRunner> runner);

// "source_check_meeting": argument `meetingId`; answers the number of corrected labels.
CommandFn source_check_command(audio::DecodeOpenedMono16k decode);

}  // namespace vl::app
