// The fast sink (fast_sink_t.h) in a process of its own, so that a
// benchmark can put it on a CPU of its own (taskset):
//
//   bench_fast_sink_process [--tls CERT KEY] [--reply-per-write]
//
// Prints "PORT n", then answers on standard input: "count" with the number
// of messages received, "first" with the size of the first message and its
// bytes. Ends when standard input closes.

#include "fast_sink_t.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    std::string cert, key;
    bool perWrite = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            cert = argv[++i];
            key = argv[++i];
        } else if (std::strcmp(argv[i], "--reply-per-write") == 0) {
            perWrite = true;
        } else {
            std::fprintf(stderr, "usage: %s [--tls CERT KEY] [--reply-per-write]\n", argv[0]);
            return 2;
        }
    }
    std::unique_ptr<fast_sink_t> sink =
        cert.empty() ? std::make_unique<fast_sink_t>() : std::make_unique<fast_sink_t>(cert, key);
    if (!sink->ok()) {
        std::fprintf(stderr, "the sink did not start\n");
        return 1;
    }
    sink->setReplyPerWrite(perWrite);
    std::printf("PORT %d\n", sink->port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "count") {
            std::printf("%ld\n", sink->messages());
        } else if (line == "first") {
            std::string const first = sink->firstMessage();
            std::printf("%zu\n", first.size());
            std::fwrite(first.data(), 1, first.size(), stdout);
        }
        std::fflush(stdout);
    }
    return 0;
}
