// Interface of every object that the formatter prints with "%O".
#pragma once

#include <string>

class StringSerializable {
public:
    virtual ~StringSerializable() = default;
    virtual std::string ToTString() const = 0;
};
