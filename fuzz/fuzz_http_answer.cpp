// http_t against hostile answers: an in-process server on 127.0.0.1 writes
// the input as the whole raw answer (status line, headers, body) to each
// request and closes the connection.
// Properties: nothing crashes or hangs; success means a 2xx status, no
// error text, a body within the limit and getData() equal to the body read
// as JSON; any failure carries an error text and neither body nor data.
#include "fuzz_support.h"
#include "http_t.h"
#include "json_prescan_t.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr qint64 maxBody = 4096;

class answer_server_t {
public:
    answer_server_t() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_REQUIRE(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 16) == 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();  // lives as long as the fuzzer process
    }
    int port() const { return port_; }
    void setAnswer(QByteArray const& answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = answer;
    }

private:
    void serve() {
        for (;;) {
            int const c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) continue;
            timeval tv{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            QByteArray request;
            char buf[4096];
            while (!request.contains("\r\n\r\n")) {
                ssize_t const n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<int>(n));
            }
            QByteArray answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                answer = answer_;
            }
            for (qint64 off = 0; off < answer.size();) {
                ssize_t const n = ::send(c, answer.constData() + off, answer.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += n;
            }
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
    }
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    QByteArray answer_;
};

answer_server_t* server;
http_t* http;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_logs();
    server = new answer_server_t;
    http = new http_t(QStringLiteral("http://127.0.0.1:%1/").arg(server->port()), false);
    http->setTimeouts(1000, 2000);
    http->setMaxBodyBytes(maxBody);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    server->setAnswer(QByteArray(reinterpret_cast<char const*>(data), static_cast<int>(size)));
    httpresponse_t const r = http->get(QStringLiteral("config"));
    if (r.getError() == httpresponse_t::NoError) {
        FUZZ_REQUIRE(r.getStatus() >= 200 && r.getStatus() <= 299);
        FUZZ_REQUIRE(r.getErrorText().isEmpty());
        FUZZ_REQUIRE(r.getBody().size() <= maxBody);
        QByteArray const wrapped = "[" + r.getBody() + "]";
        if (json_prescan_t::refusedAt(wrapped, json_prescan_t::maxDepth + 1) >= 0) {
            FUZZ_REQUIRE(r.getData().isUndefined());
            return 0;
        }
        QJsonDocument const asArray = QJsonDocument::fromJson(wrapped);
        if (asArray.isArray() && asArray.array().size() == 1)
            FUZZ_REQUIRE(r.getData() == asArray.array().at(0));
        else
            FUZZ_REQUIRE(r.getData().isUndefined());
    } else {
        FUZZ_REQUIRE(!r.getErrorText().isEmpty());
        FUZZ_REQUIRE(r.getBody().isEmpty());
        FUZZ_REQUIRE(r.getData().isUndefined());
    }
    return 0;
}
