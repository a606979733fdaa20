// A fixture for the HTTP client against real servers: a run context with a
// network thread, a connection pool and its own settings, a message loop that
// serves the client's connections, and a temporary folder for the servers'
// files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/http/http_client_pipe.h"
#include "sync/net/connection_pool.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_thread.h"
#include "sync/settings/transfer_settings.h"
#include "tests/http/http_test_servers.h"
#include "tests/net/message_loop.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest() {
        context_->worker_pool = loop_.pool();
        context_->connection_pool = std::make_shared<ConnectionPool>();
        context_->connection_pool->Enable(true);
        context_->network_thread = std::make_shared<NetworkThread>(std::make_shared<DnsResolver>());
        context_->network_thread->Start();
        httptest::Run("mkdir -p " + dir_.Path("www/gzip") + " " + dir_.Path("www/static"));
    }
    ~HttpClientTest() override {
        loop_.RunAndWait([&] {
            for (auto& pipe : pipes_) {
                if (pipe->phase() < HttpClientPipe::kClosed) pipe->CloseConnection();
            }
            pipes_.clear();
        });
        EXPECT_TRUE(gates::WaitUntil([&] { return context_->connection_pool->CheckReleased(); }));
        context_->connection_pool->StopCleanupThread();
        context_->network_thread->Stop();
    }

    std::shared_ptr<HttpClientPipe> NewPipe(bool keep_alive) {
        std::shared_ptr<HttpClientPipe> pipe = context_->connection_pool->MakeConnectionInt(
            new HttpClientPipe(context_, loop_.config, keep_alive));
        pipes_.push_back(pipe);
        return pipe;
    }

    // Sends on the loop and waits for the callback; a response with error -1
    // when none came in time.
    HttpClientResponse Exchange(const std::shared_ptr<HttpClientPipe>& pipe, HttpRequest request) {
        auto done = std::make_shared<std::promise<HttpClientResponse>>();
        std::future<HttpClientResponse> answer = done->get_future();
        loop_.RunAndWait([&] {
            pipe->Send(std::move(request), [done](HttpClientPipe* finished) {
                done->set_value(std::move(finished->response));
            });
        });
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return HttpClientResponse(-1);
        return answer.get();
    }
    HttpClientResponse Get(const std::string& url, bool keep_alive = false) {
        return Exchange(NewPipe(keep_alive), HttpRequest(HTTP_GET, url));
    }
    HttpClientPipe::Phase PhaseOf(const std::shared_ptr<HttpClientPipe>& pipe) {
        HttpClientPipe::Phase phase = HttpClientPipe::kNew;
        loop_.RunAndWait([&] { phase = pipe->phase(); });
        return phase;
    }
    static std::string Text(const ByteVector& bytes) {
        return std::string(bytes.begin(), bytes.end());
    }

    pipetest::MessageLoop loop_;
    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    TempFolder dir_{"vudi_http"};
    std::vector<std::shared_ptr<HttpClientPipe>> pipes_;
};
