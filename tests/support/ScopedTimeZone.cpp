/*
 * The C library keeps its own copy of TZ, hence the tzset().
 */
#include "support/ScopedTimeZone.hpp"

#include <ctime>

namespace orv::test {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) : env_("TZ", tz) { ::tzset(); }

ScopedTimeZone::Retzset::~Retzset() { ::tzset(); }

}  // namespace orv::test
