// An object that writes its own form for the pages and the local API into a
// dictionary: the core hands the user's notifications to its listeners this
// way, without knowing their kinds.
#pragma once

class BencodedDict;

class ApiSerializable {
public:
    virtual ~ApiSerializable() = default;
    virtual void Serialize(BencodedDict& out) const = 0;
};
