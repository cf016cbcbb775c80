#include "smtp_transcript_t.h"

#include <mutex>

namespace {
std::mutex installedMutex;
std::shared_ptr<smtp_transcript_t>& installedObserver() {
    static auto* const observer = new std::shared_ptr<smtp_transcript_t>();  // used until the end
    return *observer;
}
} // namespace

constexpr char smtp_transcript_t::credentialsHidden[];

smtp_transcript_t::~smtp_transcript_t() = default;
void smtp_transcript_t::connected(QString const&, int) {}
void smtp_transcript_t::sent(QByteArray const&) {}
void smtp_transcript_t::received(int, QByteArray const&, bool) {}
void smtp_transcript_t::dataSent(qint64, qint64) {}
void smtp_transcript_t::tls(tls_t const&) {}
void smtp_transcript_t::authenticated(QString const&, int) {}
void smtp_transcript_t::connecting(QString const&, int) {}
void smtp_transcript_t::waitingForRate(qint64) {}

void smtp_transcript_t::install(std::shared_ptr<smtp_transcript_t> observer) {
    std::lock_guard<std::mutex> lock(installedMutex);
    installedObserver() = std::move(observer);
}

std::shared_ptr<smtp_transcript_t> smtp_transcript_t::installed() {
    std::lock_guard<std::mutex> lock(installedMutex);
    return installedObserver();
}
