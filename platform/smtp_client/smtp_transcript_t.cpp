#include "smtp_transcript_t.h"

#include "smtp_runtime_t.h"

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
    smtp_runtime_t::instance().installTranscript(std::move(observer));
}

std::shared_ptr<smtp_transcript_t> smtp_transcript_t::installed() {
    return smtp_runtime_t::instance().installedTranscript();
}
