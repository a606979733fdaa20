// Runs the scripts that transfer jobs name before, after and on completion of
// their work. One launcher serves every job of the core; jobs hold it shared.
// Only the handle the manager passes on exists so far: launching arrives with
// the script runner.
//
// Threads: shared by the jobs; the runner brings its own locking.
#pragma once

class ScriptLauncher {
public:
    ScriptLauncher() = default;
    ScriptLauncher(const ScriptLauncher&) = delete;
    ScriptLauncher& operator=(const ScriptLauncher&) = delete;
};
