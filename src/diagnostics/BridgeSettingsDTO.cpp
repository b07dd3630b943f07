#include "diagnostics/BridgeSettingsDTO.hpp"
