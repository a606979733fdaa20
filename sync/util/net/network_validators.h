// Text checks of the network-related global settings: 0 accepted, 4 not one of
// the allowed words. Safe on any thread.
#pragma once

#include <string>

// "wan", "const", "cubic" or "linear", compared exactly.
int ValidateCongestionName(const std::string& text);
// "lb" (load balancing) or "ha" (high availability), compared exactly.
int ValidateTrackerMode(const std::string& text);
