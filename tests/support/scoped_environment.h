// An environment variable put back as it was, set or not, when the scope
// ends: the tests of a program share one process and its environment.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

class ScopedEnvironmentVariable {
public:
    explicit ScopedEnvironmentVariable(const char* name) : name_(name) {
        if (const char* value = getenv(name)) saved_ = value;
    }
    ScopedEnvironmentVariable(const char* name, const std::string& value)
        : ScopedEnvironmentVariable(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironmentVariable() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};
