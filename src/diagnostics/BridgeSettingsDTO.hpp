#pragma once

namespace orv::diagnostics {

// The bridge's own settings as the settings endpoints show them.
struct BridgeSettingsDTO {};

}  // namespace orv::diagnostics
