// The tests of a program share one process, so a test must leave process-wide
// state as it found it: what one test leaves behind changes what the next one
// sees, in whatever order they run. The test programs' main checks that around
// every test and fails a test that changed something and did not restore it.
//
// A probe reads one kind of state as named texts; the main compares the texts
// before and after each test. The environment, the umask and the current
// directory are always probed; a program that links a higher layer registers
// that layer's probes (its settings, its singletons) at static
// initialisation.
#pragma once

#include <functional>
#include <map>
#include <string>

using StateSnapshot = std::map<std::string, std::string>;
using StateProbe = std::function<void(StateSnapshot*)>;

// Returns true, so that a file can register from a static initialiser.
bool RegisterStateProbe(StateProbe probe);
