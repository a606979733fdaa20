// Reading the XML bodies of the cloud services' replies. A body is parsed
// only when it is of a sane size and nesting (the parser recurses once per
// level); a body that is not well formed, or that lacks an element a reply
// must have, is a CloudXmlError, which the reply readers turn into a failed
// reply. Elements are found by their local name, so the default namespace of
// a reply, or a prefix, makes no difference.
//
// Threads: a document belongs to one thread.
#pragma once

#include <cstddef>
#include <rapidxml/rapidxml.hpp>
#include <stdexcept>
#include <string>
#include <vector>

class CloudXmlError : public std::runtime_error {
public:
    explicit CloudXmlError(const std::string& what) : std::runtime_error(what) {}
};

using CloudXmlNode = rapidxml::xml_node<char>;

class CloudXmlDocument {
public:
    // Bodies beyond these bounds are refused before parsing.
    static constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;
    static constexpr int kMaxDepth = 32;

    // Parses a copy of the body; throws CloudXmlError when it is refused or
    // not well formed.
    explicit CloudXmlDocument(const std::string& body);
    CloudXmlDocument(const CloudXmlDocument&) = delete;
    CloudXmlDocument& operator=(const CloudXmlDocument&) = delete;

    // The root element of that name; throws when it is not the root.
    const CloudXmlNode& Root(const char* name) const;

    // The first child element of that name, or null.
    static const CloudXmlNode* Child(const CloudXmlNode& parent, const char* name);
    // The same, but the element must be there (else CloudXmlError).
    static const CloudXmlNode& Required(const CloudXmlNode& parent, const char* name);
    // The next sibling element of the same name, or null.
    static const CloudXmlNode* Next(const CloudXmlNode& node);
    // The element's character data; "" when it has none.
    static std::string Text(const CloudXmlNode& node);

private:
    std::vector<char> buffer_;
    rapidxml::xml_document<char> document_;
};
