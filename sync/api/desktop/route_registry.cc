/*
 * Turns rows of method, path template and handler into trees of path segments and finds a
 * request's handler by walking them. Insert, Receive and MakeNode build a tree; Dispatch and Match
 * search it. Both sides cut paths with Split and compare with Takes, so they must keep to one
 * rule: a node that ends a row carries the row's method, an inner node kRouteAnyMethod.
 * DispatchRoute offers a path to the tables in registration order until one gives a non-zero
 * result. Registry and table point at each other, and whichever goes first clears the link.
 */
#include "sync/api/desktop/route_registry.h"

#include <algorithm>
#include <cstring>

namespace {

// The text up to the first "/" or "?"; the rest is what follows a "/", and
// nothing after a "?" or at the end.
void Split(const std::string& text, std::string* segment, std::string* rest) {
    const size_t at = text.find_first_of("/?");
    if (at == std::string::npos) {
        *segment = text;
        rest->clear();
        return;
    }
    *segment = text.substr(0, at);
    // "folders/7?x=1" gives "folders" and "7?x=1". A trailing slash leaves the rest empty, so
    // "folders/" ends at the same node as "folders".
    if (text[at] == '/')
        *rest = text.substr(at + 1);
    else
        rest->clear();
}

// The node a new segment makes: a leaf for the last segment of the row,
// otherwise an inner node that takes the rest.
RouteNode MakeNode(const std::string& segment, const std::string& rest, const RouteDefinition& row);

// Adds the rest of a row below the node, sharing nodes that exist: "/a/b" and "/a/c" get one "a"
// with two children. It and MakeNode call each other, one segment deeper each time.
void Receive(RouteNode& node, const std::string& rest, const RouteDefinition& row) {
    std::string segment, further;
    Split(rest, &segment, &further);
    // Because the method differs, "/a" and "/a/b" make two sibling nodes named "a", a leaf and an
    // inner one.
    const int32_t method = further.empty() ? row.method : kRouteAnyMethod;
    for (RouteNode& child : node.children) {
        if (child.Takes(segment, method, false)) {
            // The same route again adds nothing matching can reach.
            if (!further.empty()) Receive(child, further, row);
            return;
        }
    }
    node.children.push_back(MakeNode(segment, further, row));
}

RouteNode MakeNode(const std::string& segment, const std::string& rest,
                   const RouteDefinition& row) {
    RouteNode node;
    node.segment = segment;
    if (rest.empty()) {
        node.method = row.method;
        node.handler = row.handler;
        node.context = row.context;
        return node;
    }
    node.method = kRouteAnyMethod;
    Receive(node, rest, row);
    return node;
}

}  // namespace

const char* MethodName(int32_t method) {
    switch (method) {
        case 0:
            return "GET";
        case 1:
            return "HEAD";
        case 3:
            return "DELETE";
        case 4:
            return "POST";
        case 5:
            return "PUT";
        case 6:
            return "PATCH";
        case 7:
            return "ANY";
        default:
            return "";
    }
}

bool RouteNode::IsTemplate() const {
    // At least one character must stand between the braces, so "{}" is plain text and the name cut
    // out in Match is not empty.
    return segment.size() >= 3 && segment.front() == '{' && segment.back() == '}';
}

bool RouteNode::Takes(const std::string& text, int32_t method_code, bool matching) const {
    if (method != method_code) return false;
    return (matching && IsTemplate()) || segment == text;
}

// The text begins at this node's own segment. A child is first tested with Takes and then given
// the whole rest, which it splits again for itself.
const RouteNode* RouteNode::Match(const std::string& text, int32_t method_code,
                                  BencodedDict& params) const {
    std::string piece, rest;
    Split(text, &piece, &rest);
    if (!Takes(piece, rest.empty() ? method_code : kRouteAnyMethod, true)) return nullptr;
    const RouteNode* leaf = nullptr;
    if (rest.empty()) {
        leaf = this;
    } else {
        std::string next, further;
        Split(rest, &next, &further);
        const int32_t wanted = further.empty() ? method_code : kRouteAnyMethod;
        // Row order matters here: if "{id}" stands before "list" with the same method, the text
        // "list" goes to "{id}". A dead end below the chosen child is not retried with a later
        // one.
        for (const RouteNode& child : children) {
            if (!child.Takes(next, wanted, true)) continue;
            // Only the first child that takes the segment is tried.
            leaf = child.Match(rest, method_code, params);
            break;
        }
    }
    // Runs on the way back from the leaf, so a failed match writes nothing. For "{id}" and the
    // text "42/files" it sets "#id" to "42", replacing an entry of that key from the request.
    if (leaf != nullptr && IsTemplate()) {
        std::string key(1, '#');
        key.append(segment, 1, segment.size() - 2);
        params.Erase(key.c_str());
        params.SetString(key, piece.data(), piece.size());
    }
    return leaf;
}

int RouteNode::Invoke(int authenticated, BencodedDict& params, std::string& content_type,
                      std::string& reply, ApiConnection* connection) const {
    if (handler == nullptr) return 0;
    return handler(context, authenticated, params, content_type, reply, connection);
}

// The prefix starts as the first row's whole path. That row is also compared with itself, which
// cuts the prefix before its first template.
RouteTable::RouteTable(const RouteDefinition* rows, size_t count) {
    if (count == 0) return;
    prefix_ = rows[0].path;
    for (size_t i = 0; i < count; ++i) {
        Insert(rows[i]);
        ShortenPrefix(rows[i].path);
    }
}

RouteTable::~RouteTable() {
    Unregister();
}

void RouteTable::Insert(const RouteDefinition& row) {
    std::string path = row.path;
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    std::string segment, rest;
    Split(path, &segment, &rest);
    const int32_t method = rest.empty() ? row.method : kRouteAnyMethod;
    for (RouteNode& root : roots_) {
        if (root.Takes(segment, method, false)) {
            if (!rest.empty()) Receive(root, rest, row);
            return;
        }
    }
    roots_.push_back(MakeNode(segment, rest, row));
}

// Cuts the prefix back to the last slash it shares with the path: "/api/v2/folders" against
// "/api/v2/files" differs at index 9, the last common slash is at 7, and 8 characters remain,
// "/api/v2/".
void RouteTable::ShortenPrefix(const char* path) {
    size_t last_slash = 0;
    size_t i = 0;
    for (; i < prefix_.size(); ++i) {
        if (path[i] == '\0' || path[i] == '{' || path[i] != prefix_[i]) break;
        if (prefix_[i] == '/') last_slash = i;
    }
    if (i == prefix_.size()) return;
    prefix_.resize(std::min(prefix_.size(), last_slash + 1));
}

// Clearing registry_ makes a second call, such as the destructor's, do nothing.
bool RouteTable::Unregister() {
    if (registry_ == nullptr) return false;
    const bool removed = registry_->Remove(this);
    registry_ = nullptr;
    return removed;
}

bool RouteTable::Matches(const std::string& path) const {
    return path.compare(0, prefix_.size(), prefix_) == 0 && path.size() >= prefix_.size();
}

int RouteTable::Dispatch(const std::string& path, int32_t method, int authenticated,
                         BencodedDict& params, std::string& content_type, std::string& reply,
                         ApiConnection* connection) const {
    std::string relative;
    // After a "//" only what follows the last one is looked up: "/a//b/c" is matched as "b/c".
    const size_t doubled = path.rfind("//");
    if (doubled != std::string::npos)
        relative = path.substr(doubled + 2);
    else if (!path.empty() && path.front() == '/')
        relative = path.substr(1);
    else
        relative = path;
    // Unlike children, roots are tried in turn until one yields a leaf. That leaf's result is
    // final for this table, even when it is 0.
    for (const RouteNode& root : roots_) {
        const RouteNode* leaf = root.Match(relative, method, params);
        if (leaf != nullptr)
            return leaf->Invoke(authenticated, params, content_type, reply, connection);
    }
    return 0;
}

RouteRegistry::~RouteRegistry() {
    // Tables that outlive the registry must not reach back into it.
    for (RouteTable* table : tables_) table->registry_ = nullptr;
}

// The registry keeps a plain pointer and the caller owns the table; destroying the table takes it
// off the list.
std::unique_ptr<RouteTable> RouteRegistry::Register(const RouteDefinition* rows, size_t count) {
    auto table = std::make_unique<RouteTable>(rows, count);
    table->registry_ = this;
    tables_.push_back(table.get());
    return table;
}

bool RouteRegistry::Remove(RouteTable* table) {
    const auto at = std::find(tables_.begin(), tables_.end(), table);
    if (at == tables_.end()) return false;
    tables_.erase(at);
    return true;
}

bool RouteRegistry::IsRoutePath(const std::string& path) const {
    for (const RouteTable* table : tables_)
        if (table->Matches(path)) return true;
    return false;
}

int RouteRegistry::DispatchRoute(const std::string& target, int32_t method, int authenticated,
                                 BencodedDict& params, std::string& content_type,
                                 std::string& reply, ApiConnection* connection) const {
    const std::string path = target.substr(0, target.find('?'));
    // Entries of these names that came with the request are dropped, so handlers see the values
    // set here.
    params.Erase("##PATH");
    params.Erase("##METHOD");
    params.SetString("##PATH", path.data(), path.size());
    params.SetText("##METHOD", MethodName(method));
    for (const RouteTable* table : tables_) {
        if (!table->Matches(path)) continue;
        const int result =
            table->Dispatch(path, method, authenticated, params, content_type, reply, connection);
        // kRouteDeferred is non-zero too, so a deferred answer also ends the search. After a 0 the
        // next table gets the same dictionary, with what the earlier one wrote.
        if (result != 0) return result;
    }
    return 0;
}
