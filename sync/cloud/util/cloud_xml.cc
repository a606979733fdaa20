/*
 * Parses a store's XML reply and finds elements in it by local name, so a namespace prefix makes
 * no difference. The constructor checks size and nesting before the recursive parser runs, then
 * parses a private copy of the body. Readers start at Root, go down with Child or Required, step
 * through repeated elements with Next and take contents with Text. Nodes point into the document's
 * buffer, so they must not outlive it. Refused bodies and missing required elements throw
 * CloudXmlError.
 */
#include "sync/cloud/util/cloud_xml.h"

#include <cstring>

namespace {

// The local part of a qualified name.
const char* LocalName(const CloudXmlNode& node, size_t* length) {
    const char* name = node.name();
    size_t size = node.name_size();
    // Searching from the end finds the last colon: "s3:Key" gives "Key" with length 3.
    for (size_t i = size; i > 0; --i) {
        if (name[i - 1] == ':') {
            *length = size - i;
            return name + i;
        }
    }
    *length = size;
    return name;
}

bool Named(const CloudXmlNode& node, const char* name) {
    // Text, comments and other nodes that are not elements never match.
    if (node.type() != rapidxml::node_element) return false;
    size_t length = 0;
    const char* local = LocalName(node, &length);
    return strlen(name) == length && memcmp(local, name, length) == 0;
}

// The deepest nesting of elements, counted over the raw text the way the
// parser reads it: a body that goes deeper than the parser may recurse is
// refused before it is parsed. Quoted attribute values may hold '>' and "/>";
// comments, sections and instructions do not nest.
int NestingDepth(const std::string& text, int limit) {
    // Returns 2 for "<a><b><c/></b></a>", since a self-closing tag adds no level. Broken markup is
    // not reported here; the parser judges it afterwards.
    int depth = 0;
    int deepest = 0;
    size_t i = 0;
    auto skip_past = [&](const char* end) {
        const size_t found = text.find(end, i);
        // Without the end mark the rest of the text is skipped, which ends the scan.
        i = found == std::string::npos ? text.size() : found + strlen(end);
    };
    while (i < text.size()) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        // Comments and CDATA are tested before the general "<!" case, which would match them too
        // and stop at the first '>' inside them.
        if (text.compare(i, 4, "<!--") == 0) {
            skip_past("-->");
        } else if (text.compare(i, 9, "<![CDATA[") == 0) {
            skip_past("]]>");
        } else if (text.compare(i, 2, "<?") == 0) {
            skip_past("?>");
        } else if (text.compare(i, 2, "<!") == 0 || text.compare(i, 2, "</") == 0) {
            // Stray end tags cannot push the depth below zero and so hide later nesting.
            if (text.compare(i, 2, "</") == 0 && depth > 0) --depth;
            skip_past(">");
        } else {
            // A start tag: to its '>', stepping over quoted values.
            char quote = 0;
            size_t j = i + 1;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // The tag never closes, so nothing after it can be counted.
            if (j >= text.size()) break;
            if (text[j - 1] != '/') {
                ++depth;
                if (depth > deepest) deepest = depth;
                // One level over the limit is enough for the caller's test, so the rest need not
                // be read.
                if (deepest > limit) return deepest;
            }
            i = j + 1;
        }
    }
    return deepest;
}

}  // namespace

CloudXmlDocument::CloudXmlDocument(const std::string& body) {
    // Checked first, so an oversized body is neither scanned nor copied.
    if (body.size() > kMaxBodyBytes) throw CloudXmlError("XML reply too large");
    if (NestingDepth(body, kMaxDepth) > kMaxDepth) throw CloudXmlError("XML reply nested too deep");
    // The parser works in place and writes into its input, so it gets a copy that lives as long as
    // the nodes; it also needs the closing zero byte.
    buffer_.assign(body.begin(), body.end());
    buffer_.push_back('\0');
    try {
        document_.parse<rapidxml::parse_default>(buffer_.data());
    } catch (const rapidxml::parse_error& error) {
        throw CloudXmlError(std::string("XML reply not well formed: ") + error.what());
    }
}

const CloudXmlNode& CloudXmlDocument::Root(const char* name) const {
    // A well-formed reply with another root element is refused here.
    const CloudXmlNode* root = Child(document_, name);
    if (root == nullptr) throw CloudXmlError(std::string("XML reply without ") + name);
    return *root;
}

// Looks at direct children only, in document order; null when none has the name.
const CloudXmlNode* CloudXmlDocument::Child(const CloudXmlNode& parent, const char* name) {
    for (const CloudXmlNode* child = parent.first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (Named(*child, name)) return child;
    }
    return nullptr;
}

const CloudXmlNode& CloudXmlDocument::Required(const CloudXmlNode& parent, const char* name) {
    const CloudXmlNode* child = Child(parent, name);
    if (child == nullptr) throw CloudXmlError(std::string("XML reply without ") + name);
    return *child;
}

const CloudXmlNode* CloudXmlDocument::Next(const CloudXmlNode& node) {
    size_t length = 0;
    const char* local = LocalName(node, &length);
    // Named needs zero-terminated text, so the local name is copied out.
    const std::string name(local, length);
    for (const CloudXmlNode* sibling = node.next_sibling(); sibling != nullptr;
         sibling = sibling->next_sibling()) {
        // Siblings of other names in between are passed over, so a repeated element need not be
        // contiguous.
        if (Named(*sibling, name.c_str())) return sibling;
    }
    return nullptr;
}

// An element without text gives an empty string, not an error.
std::string CloudXmlDocument::Text(const CloudXmlNode& node) {
    return std::string(node.value(), node.value_size());
}
