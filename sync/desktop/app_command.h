// Application commands posted to the main loop (for example 262, "settings
// applied"). Until the window-message loop runs here, a post is recorded for
// the front end and acted on by no one; commands without a handler have no
// effect either way. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct PostedAppCommand {
    uint32_t command;
    void* argument;
};

void PostAppCommand(uint32_t command, void* argument);

// While the main loop runs it takes the posts here instead of the record;
// an empty sink brings the record back.
void SetAppCommandSink(std::function<void(uint32_t, void*)> sink);

// The commands posted since the last call, oldest first; the record is emptied.
std::vector<PostedAppCommand> TakePostedAppCommands();
