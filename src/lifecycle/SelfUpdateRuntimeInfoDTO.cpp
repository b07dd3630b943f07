/*
 * Builds the JSON object by plain assignment; Boost.JSON keeps insertion order, so the order of
 * these statements is the order of the members, and an empty optional gives no key rather than a
 * null.
 */
#include "lifecycle/SelfUpdateRuntimeInfoDTO.hpp"

namespace orv::lifecycle {

boost::json::object SelfUpdateRuntimeInfoDTO::toJson() const {
    boost::json::object o;
    o["launchMode"] = launchMode;
    if (restartStrategy) o["restartStrategy"] = *restartStrategy;
    o["canRestart"] = canRestart;
    o["pid"] = pid;
    o["platform"] = platform;
    if (executable) o["executable"] = *executable;
    if (commandLine) o["commandLine"] = *commandLine;
    if (restartCommand) o["restartCommand"] = *restartCommand;
    o["workingDirectory"] = workingDirectory;
    o["capturedAt"] = capturedAt;
    return o;
}

}  // namespace orv::lifecycle
