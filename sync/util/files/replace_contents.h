// Replaces a small file's contents in one step: the text goes to a new file
// beside it (made with a name no other writer can have chosen) and is renamed
// over it, so a reader sees the old text or the new one, never half of it,
// and a link at the path is replaced, not followed.
//
// Threads: any; two writers of one path leave one of the two texts.
#pragma once

#include <string>
#include <string_view>

// False (the path unchanged) when any step fails.
bool ReplaceFileContents(const std::string& path, std::string_view text);
