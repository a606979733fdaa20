// Ends the application on the front end's side with an exit code and a reason
// (exit code 4 asks for a restart). The front end installs its handler; until
// one exists the request is logged and recorded for the main loop to read.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

void TerminateApplication(int32_t exitCode, const std::string& reason);
void SetTerminateApplicationHandler(std::function<void(int32_t, const std::string&)> handler);
