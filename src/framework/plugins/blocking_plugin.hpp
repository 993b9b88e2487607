#pragma once
// A plugin whose commands are functions run on the blocking pool: the file system, the desktop's
// services and the like may wait (for a disk, a dialog, the user).
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framework/plugin.hpp"

namespace orvik::framework::plugins {

using BlockingCommand = std::function<void(Invocation&)>;
using BlockingCommands = std::map<std::string, BlockingCommand, std::less<>>;

std::unique_ptr<Plugin> blocking_plugin(std::string name, BlockingCommands commands);

}  // namespace orvik::framework::plugins
