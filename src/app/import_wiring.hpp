#pragma once
// The file import in this build: its service on the model executor, registered with the App, and
// its commands.
#include <memory>

#include "app/command_table.hpp"
#include "support/result.hpp"

namespace vl {
class OnnxRuntime;
}
namespace vl::rt {
class TaskPool;
}
namespace vl::shell {
class App;
}
namespace vl::import {
class ImportService;
class MediaDecoder;
}

namespace vl::app {

// Makes the import service (its jobs run on `model_work`, the voice-activity model on `onnx`, files
// are read through `media`),
// registers it with `app` and binds the import commands.
Result<std::shared_ptr<import::ImportService>> wire_imports(shell::App& app, CommandTable& commands,
                                                            std::shared_ptr<rt::TaskPool> model_work,
                                                            std::shared_ptr<OnnxRuntime> onnx,
                                                            std::shared_ptr<import::MediaDecoder> media);

}  // namespace vl::app
