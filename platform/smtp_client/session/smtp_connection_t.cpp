/*
 * Ties the dialer, the handshake and the session of one connection together. open() has the dialer
 * connect, then hands its easy handle and socket to the session as a channel. quit() and close()
 * finish the session first and release the dialer last, because the channel works on the dialer's
 * handle and socket.
 */
#include "smtp_connection_t.h"

#include "smtp_transcript_tap_t.h"
#include "tls_session_cache_t.h"

QString (*&smtp_connection_t::machineName)() = smtp_ehlo_name_t::machineName;

smtp_connection_t::smtp_connection_t(config_t config)
    : cfg_(std::move(config)),
      tap_(cfg_.transcript ? std::make_unique<smtp_transcript_tap_t>(cfg_.transcript, &secrets_, cfg_.host,
                                 cfg_.caStore ? cfg_.caStore->source() : QString())
                           : nullptr),
      handshake_(cfg_, &secrets_, tap_.get(),
          cfg_.tls != tls_t::none && cfg_.tlsSessions ? cfg_.tlsSessions->share(cfg_.caStore) : nullptr),
      dialer_(cfg_, &handshake_), session_(cfg_, &secrets_, &handshake_) {}

smtp_connection_t::~smtp_connection_t() { close(); }

bool smtp_connection_t::open(time_point deadline, failure_t* failure) {
    close();
    bool const ok = dialer_.open(deadline, failure);
    // The state decides, not ok: a failed open() can leave the connection up for the goodbye.
    if (dialer_.state() == smtp_dialer_t::state_t::open) {
        auto channel = std::make_unique<smtp_channel_t>(dialer_.easy(), dialer_.socket(), &secrets_);
        channel->setTap(tap_.get());
        session_.begin(std::move(channel));
    }
    return ok;
}

void smtp_connection_t::quit() {
    session_.quit();
    dialer_.release();
}

void smtp_connection_t::close() {
    session_.end();
    dialer_.release();
}
