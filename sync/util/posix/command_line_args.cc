/*
 * Splits the argument vector into a linked list of records, each covering one option and the
 * values up to the next option. Records point into the caller's vector, and lookups walk the list
 * and mark what they return.
 */
#include "sync/util/posix/command_line_args.h"

#include <strings.h>

#include <cstring>

namespace {
bool IsOption(const char* argument) {
    // A bare "--" is too short to be an option and counts as a value.
    return argument && strlen(argument) >= 3 && argument[0] == '-' && argument[1] == '-';
}
}  // namespace

const char* CommandLineOption::Value(int32_t index) const {
    if (index < 0 || index >= ValueCount()) return nullptr;
    // Skips the option itself: for "--size 3 4" at first = 1, Value(1) is arguments[3].
    return arguments[first + (named ? 1 : 0) + index];
}

bool CommandLineArgs::Parse(int argc, char** argv) {
    Clear();
    int i = 0;
    while (i < argc) {
        if (!IsOption(argv[i])) {
            // Arguments ahead of the first option, the program name among them, are dropped if an
            // option follows.
            ++i;
            continue;
        }
        int end = i + 1;
        while (end < argc && !IsOption(argv[end])) ++end;
        auto* option = new CommandLineOption;
        option->arguments = argv;
        option->first = i;
        option->count = end - i;
        option->name = argv[i] + 2;
        option->named = 1;
        // Prepending is what makes Find meet the last occurrence first.
        option->next = options_;
        options_ = option;
        ++option_count_;
        i = end;
    }
    if (argc >= 2 && option_count_ == 0) {
        // Without options, everything after the program name goes into one record whose name stays
        // empty.
        auto* plain = new CommandLineOption;
        plain->arguments = argv;
        plain->first = 1;
        plain->count = argc - 1;
        options_ = plain;
        option_count_ = 1;
    }
    return true;
}

CommandLineOption* CommandLineArgs::Find(const char* name) {
    for (CommandLineOption* option = options_; option; option = option->next) {
        if (strcasecmp(option->name, name) == 0) {
            option->used = true;
            return option;
        }
    }
    return nullptr;
}

std::deque<CommandLineOption*> CommandLineArgs::FindAll(const char* name) {
    std::deque<CommandLineOption*> found;
    for (CommandLineOption* option = options_; option; option = option->next) {
        if (strcasecmp(option->name, name) == 0) {
            option->used = true;
            found.push_front(option);  // the list runs newest first
        }
    }
    return found;
}

// Frees the records, so pointers obtained from Find or FindAll end here, also when Parse runs
// again.
void CommandLineArgs::Clear() {
    while (options_) {
        CommandLineOption* next = options_->next;
        delete options_;
        options_ = next;
    }
    option_count_ = 0;
}
