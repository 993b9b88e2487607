#pragma once
// The framework's updater plugin ("updater"): the page's own update calls, on the same updater,
// guards and installer as the program's update commands.
//
//   plugin:updater|check {headers?, timeout?, proxy?, target?, allowDowngrades?}
//       an update of the configured endpoints: {rid, currentVersion, version, date, body,
//       rawJson}, held under rid, or null
//   plugin:updater|download {rid, onEvent, headers?, timeout?}
//       the package, with "Started" / "Progress" / "Finished" messages on onEvent: the rid of the
//       downloaded (and verified) package
//   plugin:updater|install {updateRid, bytesRid}      that package installed: null
//   plugin:updater|download_and_install {rid, onEvent, headers?, timeout?}      both: null
//
// The plugin is only registered when the build is not air-gapped and not in Flatpak; every
// command refuses while the air-gap flag is set. An install does not end the process: the next
// restart starts the new version.
#include <memory>

#include "framework/plugin.hpp"
#include "updates/update_commands.hpp"

namespace orvik::updates {

std::unique_ptr<framework::Plugin> updater_plugin(UpdateHooks hooks);

}  // namespace orvik::updates
