// The command line as named options introduced by "--". Filled once at start-up
// and afterwards only read; lookups mark records used without a lock, so a
// parser is not meant to be shared between threads while it is searched.
#pragma once

#include <cstdint>
#include <deque>

struct CommandLineOption {
    // Not copied: the vector given to Parse must outlive the parser.
    char** arguments = nullptr;
    // arguments[first] .. arguments[first + count - 1]: for a named option the
    // option itself and then its values; the unnamed record holds plain
    // arguments only.
    int32_t first = 0;
    int32_t count = 0;
    const char* name = "";
    CommandLineOption* next = nullptr;
    int32_t named = 0;
    bool used = false;

    int32_t ValueCount() const { return named ? count - 1 : count; }
    // The i-th value (0-based); null when there is none.
    const char* Value(int32_t index) const;
};

// One row of an option table kept for the usage text. Owns none of its texts.
struct CommandLineOptionDef {
    CommandLineOptionDef(const char* option_name, const char* argument_text,
                         const char* description_text, int32_t is_shown)
        : name(option_name),
          argument(argument_text),
          description(description_text),
          shown(is_shown) {}
    CommandLineOptionDef(const char* option_name, const char* description_text, int32_t is_shown)
        : CommandLineOptionDef(option_name, "", description_text, is_shown) {}

    const char* name;
    const char* argument;
    const char* description;
    int32_t shown;
};

class CommandLineArgs {
public:
    CommandLineArgs() = default;
    ~CommandLineArgs() { Clear(); }
    CommandLineArgs(const CommandLineArgs&) = delete;
    CommandLineArgs& operator=(const CommandLineArgs&) = delete;

    // Every option is accepted; never fails.
    bool Parse(int argc, char** argv);
    // The last occurrence of the option (name compared without regard to case),
    // marked used; null when absent.
    CommandLineOption* Find(const char* name);
    // Every occurrence in command-line order, each marked used.
    std::deque<CommandLineOption*> FindAll(const char* name);
    void Clear();

    int32_t GetOptionCount() const { return option_count_; }

private:
    CommandLineOption* options_ = nullptr;  // newest first
    int32_t option_count_ = 0;
};
