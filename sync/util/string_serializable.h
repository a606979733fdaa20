// Interface of every object that the formatter prints with "%O". On this
// platform the platform text and the UTF-8 text are the same std::string.
#pragma once

#include <string>

class StringSerializable {
public:
    virtual ~StringSerializable() = default;
    // The text in the platform string type, printed by "%O".
    virtual std::string ToTString() const = 0;
    // The same text as UTF-8.
    virtual std::string ToString() const { return ToTString(); }
};
