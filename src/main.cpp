/*
 * Hands the command line to BridgeApplication::runMain and returns its result as the exit code.
 */
#include "app/BridgeApplication.hpp"

int main(int argc, char** argv) { return orv::app::BridgeApplication::runMain(argc, argv); }
