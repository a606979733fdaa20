// An HTTP client that starts nothing on the wire: it records each request and
// answers it when the test says so, on the test's thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/http/http_client.h"

class FakeHttpExchange final : public HttpClientConnection {
public:
    FakeHttpExchange(HttpRequest sent, HttpReplyHandler handler)
        : request(std::move(sent)), onReply(std::move(handler)) {}
    void Close() override {
        closed = true;
        onReply = nullptr;
    }

    HttpRequest request;
    HttpReplyHandler onReply;
    bool closed = false;
};

class FakeHttpClient final : public HttpClient {
public:
    std::shared_ptr<HttpClientConnection> StartRequest(HttpRequest request,
                                                       HttpReplyHandler on_reply) override {
        if (!accepting) return nullptr;
        auto exchange = std::make_shared<FakeHttpExchange>(std::move(request), std::move(on_reply));
        exchanges.push_back(exchange);
        return exchange;
    }

    // Answers exchange `index` unless it was closed; false when it was.
    bool Answer(size_t index, int32_t status, const std::string& body) {
        // Held here, as a real client holds it, while the handler runs.
        std::shared_ptr<FakeHttpExchange> exchange = exchanges.at(index);
        if (!exchange->onReply) return false;
        exchange->response.status = status;
        exchange->response.body = ByteVector(body.data(), body.size());
        HttpReplyHandler handler = exchange->onReply;
        handler(exchange.get());
        return true;
    }
    bool AnswerLast(int32_t status, const std::string& body) {
        return Answer(exchanges.size() - 1, status, body);
    }

    std::vector<std::shared_ptr<FakeHttpExchange>> exchanges;
    bool accepting = true;
};
