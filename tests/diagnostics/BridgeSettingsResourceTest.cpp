#include <gtest/gtest.h>

#include "diagnostics/BridgeSettingsDTO.hpp"

TEST(BridgeSettingsDTO, Builds) { orv::diagnostics::BridgeSettingsDTO dto; (void)dto; }
