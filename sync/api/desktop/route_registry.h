// The REST versions of the local API describe their routes as tables of rows
// (method, path template with {name} segments, handler). A RouteTable turns
// one such table into a tree of path segments; the RouteRegistry keeps the
// registered tables of one core, tells whether a request path belongs to a
// REST version at all, and finds and calls the handler of a request, passing
// the template's segments to it in the request's parameter dictionary under
// "#" followed by the template's name.
//
// Threads: tables are registered and removed only while no request is being
// checked or dispatched (core start and shutdown); IsRoutePath runs on the
// network thread, DispatchRoute on the core message thread. Matching writes
// only into the request's own dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/benc_entity.h"

class ApiConnection;

// Method codes beside those of the request reader: inner tree nodes carry
// kRouteAnyMethod, which no request does.
constexpr int32_t kRouteAnyMethod = 7;
// A handler's answer that says it has taken the connection and answers later.
constexpr int kRouteDeferred = static_cast<int>(0xFFFFFF00u);

// The HTTP status to answer with, 0 when the route did not answer, or
// kRouteDeferred. `connection` may be null (a handler that needs it says so).
using RouteHandler = int (*)(uintptr_t context, int authenticated, BencodedDict& params,
                             std::string& content_type, std::string& reply,
                             ApiConnection* connection);

struct RouteDefinition {
    int32_t method;
    // Begins with "/".
    const char* path;
    RouteHandler handler;
    uintptr_t context;
};

struct RouteNode {
    std::string segment;
    RouteHandler handler = nullptr;
    int32_t method = kRouteAnyMethod;
    uintptr_t context = 0;
    std::vector<RouteNode> children;

    bool IsTemplate() const;
    // Whether the node takes `segment` for method `method`: while matching a
    // template takes any segment; otherwise the text must be the same.
    bool Takes(const std::string& text, int32_t method_code, bool matching) const;
    // The leaf that the path `text` reaches from this node, or null; path
    // parameters are written into `params` only on a match.
    const RouteNode* Match(const std::string& text, int32_t method_code,
                           BencodedDict& params) const;
    int Invoke(int authenticated, BencodedDict& params, std::string& content_type,
               std::string& reply, ApiConnection* connection) const;
};

// The method's name as "##METHOD" carries it: "GET", "HEAD", "" (OPTIONS),
// "DELETE", "POST", "PUT", "PATCH", "ANY"; "" for any other code.
const char* MethodName(int32_t method);

class RouteRegistry;

class RouteTable {
public:
    // Builds the tree and the prefix; registers nothing.
    RouteTable(const RouteDefinition* rows, size_t count);
    // Leaves the registry it was registered with, if any.
    ~RouteTable();
    RouteTable(const RouteTable&) = delete;
    RouteTable& operator=(const RouteTable&) = delete;

    // Leaves the registry; whether it was there.
    bool Unregister();
    // Whether the table's prefix begins `path`.
    bool Matches(const std::string& path) const;
    // The handler's result, or 0 when no route matches.
    int Dispatch(const std::string& path, int32_t method, int authenticated, BencodedDict& params,
                 std::string& content_type, std::string& reply, ApiConnection* connection) const;

    const std::string& prefix() const { return prefix_; }
    const std::vector<RouteNode>& roots() const { return roots_; }

private:
    friend class RouteRegistry;
    void Insert(const RouteDefinition& row);
    void ShortenPrefix(const char* path);

    std::vector<RouteNode> roots_;
    std::string prefix_;
    RouteRegistry* registry_ = nullptr;
};

// The registered route tables of one core, in registration order. The tables
// belong to whoever registered them.
class RouteRegistry {
public:
    RouteRegistry() = default;
    ~RouteRegistry();
    RouteRegistry(const RouteRegistry&) = delete;
    RouteRegistry& operator=(const RouteRegistry&) = delete;

    // Builds a table from the rows and registers it.
    std::unique_ptr<RouteTable> Register(const RouteDefinition* rows, size_t count);
    // Whether `path` (the request target) belongs to a registered table.
    bool IsRoutePath(const std::string& path) const;
    // Sets "##PATH" and "##METHOD", then answers the first non-zero result
    // of the tables whose prefix begins the path; 0 when there is none.
    int DispatchRoute(const std::string& target, int32_t method, int authenticated,
                      BencodedDict& params, std::string& content_type, std::string& reply,
                      ApiConnection* connection) const;
    size_t size() const { return tables_.size(); }

private:
    friend class RouteTable;
    bool Remove(RouteTable* table);

    std::vector<RouteTable*> tables_;
};
